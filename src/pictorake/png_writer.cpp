// PNG writing on top of stb_image_write, whose encoder runs in memory.
//
// Settings, measured on tileset-like pictures against Pillow's default PNG save
// (bench_encode_choices and bench_run): the encoder's own per-row filter
// choice (the least sum of absolute filtered bytes, as Pillow chooses) with
// the engine's image settings (base/deflate.h). Paeth on every row, the best
// fixed filter, needs a higher level, and more time, for the same bytes.
//
// Threads: any number may encode at once. The encoder's switches are
// process-wide variables: this instance leaves them at their defaults, and
// rows too long for the per-row choice go to a second instance whose filter is
// fixed at paeth before main (png_writer_rows.h). Each encoding has a
// compressor state to itself, reused from picture to picture (base/deflate.h).
#include "png_writer.h"
#include "png_writer_rows.h"

#include <platform/platform.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include <base/deflate.h>
#include <base/system.h>

unsigned char *png_writer_zlib_compress(unsigned char *data, int data_len, int *out_len, int)
{
	unsigned char *out = nullptr;
	if(!pack_image_compress(data, data_len, &out, out_len))
		return nullptr;
	return out;
}

unsigned int png_writer_crc32(unsigned char *buffer, int len)
{
	return pack_crc32(0, buffer, len);
}

#include "png_writer_stb.h"

namespace
{

// Bytes the encoder puts around the compressed image data: signature, IHDR,
// the IDAT chunk's frame and IEND.
constexpr int PNG_FRAME_BYTES = 8 + 12 + 13 + 12 + 12;
constexpr unsigned BYTES_PER_PIXEL = 4;

// The per-row choice sums a row's filtered bytes, each weighing up to 128, in
// an `int`: rows longer than this would overflow it, so they get paeth.
constexpr unsigned LONGEST_CHOICE_ROW = static_cast<unsigned>(INT_MAX) / 128;

unsigned char *png_writer_encode_rows(const unsigned char *pixels, unsigned width, unsigned height, int *length)
{
	const unsigned stride = width * BYTES_PER_PIXEL;
	if(stride > LONGEST_CHOICE_ROW)
		return png_writer_encode_paeth(pixels, static_cast<int>(stride), static_cast<int>(width), static_cast<int>(height), length);
	return stbi_write_png_to_mem(pixels, static_cast<int>(stride), static_cast<int>(width), static_cast<int>(height), static_cast<int>(BYTES_PER_PIXEL), length);
}

} // namespace

bool png_writer_fits(unsigned width, unsigned height)
{
	// The filtered rows, (width * 4 + 1) * height bytes, and the compressor's
	// worst case for them.
	int64_t row, filtered;
	if(width == 0 || height == 0 || !mem_size_mul(width, BYTES_PER_PIXEL, &row) || !mem_size_add(row, 1, &row) ||
		!mem_size_mul(row, height, &filtered) || filtered > INT_MAX)
		return false;
	long long bound = pack_zlib_compress_bound(static_cast<int>(filtered));
	return bound >= 0 && bound <= static_cast<long long>(INT_MAX - PNG_FRAME_BYTES);
}

bool png_writer_encode(const unsigned char *pixels, unsigned width, unsigned height, unsigned char **png, size_t *png_size)
{
	*png = nullptr;
	*png_size = 0;
	if(!pixels || !png_writer_fits(width, height))
		return false;

	int length = 0;
	unsigned char *encoded = png_writer_encode_rows(pixels, width, height, &length);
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
