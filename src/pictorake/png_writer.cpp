// PNG writing on top of stb_image_write, whose encoder runs in memory and picks
// a filter per row. Its own deflate and CRC-32 are replaced by zlib's.
#include "png_writer.h"

#include <platform/platform.h>

#include <climits>
#include <cstdlib>

#include <zlib.h>

namespace
{

// The one place that deflates image data. The result is a zlib stream in a
// buffer from malloc, as the encoder frees it with free.
bool png_writer_deflate(const unsigned char *data, int size, int level, unsigned char **out, int *out_size)
{
	*out = nullptr;
	*out_size = 0;
	if(size < 0)
		return false;
	uLong bound = compressBound(static_cast<uLong>(size));
	if(bound > static_cast<uLong>(INT_MAX))
		return false;
	unsigned char *buffer = static_cast<unsigned char *>(malloc(bound > 0 ? bound : 1));
	if(!buffer)
		return false;
	uLongf written = bound;
	if(compress2(buffer, &written, data, static_cast<uLong>(size), level) != Z_OK)
	{
		free(buffer);
		return false;
	}
	*out = buffer;
	*out_size = static_cast<int>(written);
	return true;
}

unsigned char *png_writer_zlib_compress(unsigned char *data, int data_len, int *out_len, int quality)
{
	int level = quality < 0 ? 0 : quality > 9 ? 9 : quality;
	unsigned char *out = nullptr;
	if(!png_writer_deflate(data, data_len, level, &out, out_len))
		return nullptr;
	return out;
}

unsigned int png_writer_crc32(unsigned char *buffer, int len)
{
	if(len <= 0)
		return static_cast<unsigned int>(crc32(0L, Z_NULL, 0));
	return static_cast<unsigned int>(crc32(0L, buffer, static_cast<uInt>(len)));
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

// The encoder sums, per row and filter, one byte's worth (at most 128) for every
// byte of the row in an `int`. Rows longer than this would overflow that sum, so
// they get a fixed filter instead of the estimate.
constexpr unsigned LONGEST_ESTIMATED_ROW = INT_MAX / 128;
constexpr int FIXED_FILTER_PAETH = 4;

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
	unsigned long long bound = compressBound(static_cast<uLong>(filtered));
	return bound <= static_cast<unsigned long long>(INT_MAX - PNG_FRAME_BYTES);
}

} // namespace

bool png_writer_encode(const unsigned char *pixels, unsigned width, unsigned height, unsigned char **png, size_t *png_size)
{
	*png = nullptr;
	*png_size = 0;
	if(!pixels || !png_writer_fits(width, height))
		return false;

	int stride = static_cast<int>(width * BYTES_PER_PIXEL);
	int saved_filter = stbi_write_force_png_filter;
	if(width * BYTES_PER_PIXEL > LONGEST_ESTIMATED_ROW)
		stbi_write_force_png_filter = FIXED_FILTER_PAETH;
	int length = 0;
	unsigned char *encoded = stbi_write_png_to_mem(pixels, stride, static_cast<int>(width), static_cast<int>(height),
		static_cast<int>(BYTES_PER_PIXEL), &length);
	stbi_write_force_png_filter = saved_filter;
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
	bool written = plat_replace_file(path, png, size);
	png_writer_free(png);
	return written;
}
