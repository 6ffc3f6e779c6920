// The parts the PNG writer's two encoder instances share. Each instance is a
// private copy of stb_image_write with its own row-filter switch, which is
// fixed before the program's first thread starts and never written again:
// png_writer.cpp keeps the per-row filter choice, png_writer_paeth.cpp filters
// every row with paeth. Nothing outside the PNG writer calls these.
#ifndef PICTORAKE_PNG_WRITER_ROWS_H
#define PICTORAKE_PNG_WRITER_ROWS_H

// The encoders' deflate and CRC-32 (STBIW_ZLIB_COMPRESS, STBIW_CRC32): the
// project's engine with its image settings; the level the encoder passes is
// not used.
unsigned char *png_writer_zlib_compress(unsigned char *data, int data_len, int *out_len, int quality);
unsigned int png_writer_crc32(unsigned char *buffer, int len);

// stbi_write_png_to_mem of the paeth instance, for 8-bit RGBA rows.
unsigned char *png_writer_encode_paeth(const unsigned char *pixels, int stride, int width, int height, int *length);

#endif
