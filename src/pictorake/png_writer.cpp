// PNG writing on top of stb_image_write, whose encoder runs in memory. Every
// row gets the "up" filter and the deflate engine its fastest level: measured
// on tileset-like pictures, that writes files about a tenth smaller than
// unfiltered rows at zlib's default level, in well under half the time, where
// the encoder's own per-row filter choice costs more time than it saves bytes.
#include "png_writer.h"

#include <platform/platform.h>

#include <climits>
#include <cstdlib>

#include <base/deflate.h>

namespace
{

// The encoder's deflate and CRC-32 are the project's engine (libdeflate where
// the build has it, zlib otherwise).
unsigned char *png_writer_zlib_compress(unsigned char *data, int data_len, int *out_len, int quality)
{
	unsigned char *out = nullptr;
	if(!deflate_zlib_compress(data, data_len, quality, &out, out_len))
		return nullptr;
	return out;
}

unsigned int png_writer_crc32(unsigned char *buffer, int len)
{
	return deflate_crc32(0, buffer, len);
}

} // namespace

#define STBIW_ZLIB_COMPRESS png_writer_zlib_compress
#define STBIW_CRC32 png_writer_crc32
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace
{

// Bytes the encoder puts around the compressed image data: signature, IHDR,
// the IDAT chunk's frame and IEND.
constexpr int PNG_FRAME_BYTES = 8 + 12 + 13 + 12 + 12;
constexpr unsigned BYTES_PER_PIXEL = 4;

// The "up" filter on every row (see the top of this file).
constexpr int ROW_FILTER_UP = 2;

// True when the encoder can take the picture without any of its `int` sizes
// passing INT_MAX.
bool png_writer_fits(unsigned width, unsigned height)
{
	if(width == 0 || height == 0)
		return false;
	if(width > (static_cast<unsigned>(INT_MAX) - 1) / BYTES_PER_PIXEL)
		return false;
	unsigned row = width * BYTES_PER_PIXEL + 1;
	if(height > static_cast<unsigned>(INT_MAX) / row)
		return false;
	unsigned long long filtered = static_cast<unsigned long long>(row) * height;
	long long bound = deflate_zlib_compress_bound(static_cast<int>(filtered));
	return bound >= 0 && bound <= static_cast<long long>(INT_MAX - PNG_FRAME_BYTES);
}

} // namespace

bool png_writer_encode(const unsigned char *pixels, unsigned width, unsigned height, unsigned char **png, size_t *png_size)
{
	*png = nullptr;
	*png_size = 0;
	if(!pixels || !png_writer_fits(width, height))
		return false;

	// A fixed filter also keeps the encoder from its per-row estimate, whose
	// `int` sum would overflow on rows of more than INT_MAX / 128 bytes.
	stbi_write_force_png_filter = ROW_FILTER_UP;
	stbi_write_png_compression_level = deflate_image_level();
	int stride = static_cast<int>(width * BYTES_PER_PIXEL);
	int length = 0;
	unsigned char *encoded = stbi_write_png_to_mem(pixels, stride, static_cast<int>(width), static_cast<int>(height),
		static_cast<int>(BYTES_PER_PIXEL), &length);
	if(!encoded)
		return false;
	if(length <= 0)
	{
		STBIW_FREE(encoded);
		return false;
	}
	*png = encoded;
	*png_size = static_cast<size_t>(length);
	return true;
}

void png_writer_free(unsigned char *png)
{
	STBIW_FREE(png);
}

bool png_writer_save(const char *path, const unsigned char *pixels, unsigned width, unsigned height)
{
	unsigned char *png = nullptr;
	size_t size = 0;
	if(!path || !png_writer_encode(pixels, width, height, &png, &size))
		return false;
	bool written = plat_replace_file(path, png, size, nullptr);
	png_writer_free(png);
	return written;
}
