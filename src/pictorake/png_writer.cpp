// PNG writing on top of stb_image_write, whose encoder runs in memory.
//
// stb frames the PNG (signature, header, image data and end chunks, their
// CRCs); the rows are filtered here (png_filter.h) and deflated by the
// project's engine with its image settings (base/deflate.h). stb's own row
// filters are switched off: it hands its deflate hook the rows unfiltered, each
// behind a type byte of 0, and the hook filters them from the caller's pixels
// into that same buffer before deflating it. Settings, measured on tileset-like
// pictures against Pillow's default PNG save (bench_encode_choices, bench_run),
// are in png_filter.h and base/deflate.cpp.
//
// Threads: any number may encode at once. stb's filter switch is a
// process-wide variable, set before main and only read after that; the
// pixels being encoded reach the hook through a variable of the encoding
// thread. Each encoding has a compressor state to itself, reused from picture
// to picture (base/deflate.h).
#include "png_writer.h"
#include "png_filter.h"

#include <platform/platform.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include <base/deflate.h>
#include <base/system.h>

namespace
{

// The picture the calling thread is encoding, for the deflate hook.
struct CEncoding
{
	const unsigned char *m_pPixels = nullptr;
	size_t m_RowBytes = 0;
	size_t m_Height = 0;
};

thread_local CEncoding t_Encoding;

// stb's deflate hook (STBIW_ZLIB_COMPRESS): `data` holds the picture's rows as
// stb lays them out, each behind its type byte; they are filtered in place
// from the pixels, then deflated. Null when the rows are not the picture's.
unsigned char *png_writer_zlib_compress(unsigned char *data, int data_len, int *out_len, int)
{
	const CEncoding &Encoding = t_Encoding;
	if(!Encoding.m_pPixels || data_len < 0 ||
		static_cast<size_t>(data_len) != (Encoding.m_RowBytes + 1) * Encoding.m_Height ||
		!png_filter_rows(Encoding.m_pPixels, Encoding.m_RowBytes, Encoding.m_Height, data))
		return nullptr;
	unsigned char *out = nullptr;
	if(!pack_image_compress(data, data_len, &out, out_len))
		return nullptr;
	return out;
}

unsigned int png_writer_crc32(unsigned char *buffer, int len)
{
	return pack_crc32(0, buffer, len);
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

// stb's number for "no filter": rows reach the hook as they are.
constexpr int STB_FILTER_NONE = 0;

// Set during static initialisation, before main and so before any thread but
// the first exists; only read after that.
const bool g_FilterSet = (stbi_write_force_png_filter = STB_FILTER_NONE, true);

unsigned char *png_writer_encode_rows(const unsigned char *pixels, unsigned width, unsigned height, int *length)
{
	(void)g_FilterSet;
	const unsigned stride = width * BYTES_PER_PIXEL;
	t_Encoding = {pixels, stride, height};
	unsigned char *png = stbi_write_png_to_mem(pixels, static_cast<int>(stride), static_cast<int>(width), static_cast<int>(height), static_cast<int>(BYTES_PER_PIXEL), length);
	t_Encoding = {};
	return png;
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

size_t png_writer_memory_bytes(unsigned width, unsigned height)
{
	// The compressor's state, generous for either engine: a few hundred KiB.
	constexpr int64_t COMPRESSOR_STATE_BYTES = int64_t(1) << 20;
	int64_t row, filtered;
	if(!png_writer_fits(width, height) || !mem_size_mul(width, BYTES_PER_PIXEL, &row) || !mem_size_add(row, 1, &row) ||
		!mem_size_mul(row, height, &filtered))
		return SIZE_MAX;
	int64_t bound = pack_zlib_compress_bound(static_cast<int>(filtered));
	// stb holds the filtered rows while the hook fills an output buffer of the
	// compressor's bound; then, the rows freed, the compressed data while it
	// copies it into the PNG.
	int64_t while_compressing = filtered + bound;
	int64_t while_framing = 2 * bound + PNG_FRAME_BYTES;
	return static_cast<size_t>((while_compressing > while_framing ? while_compressing : while_framing) + COMPRESSOR_STATE_BYTES);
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
