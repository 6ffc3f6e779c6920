// One private instance of stb_image_write, its deflate and CRC-32 hooked to the
// project's engine (png_writer_rows.h). Included once by each of the PNG
// writer's two encoder files, each of which thereby gets a copy of its own,
// with its own row-filter switch; nothing else includes it.
#ifndef PICTORAKE_PNG_WRITER_STB_H
#define PICTORAKE_PNG_WRITER_STB_H

#include "png_writer_rows.h"

#define STBIW_ZLIB_COMPRESS png_writer_zlib_compress
#define STBIW_CRC32 png_writer_crc32
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#endif
