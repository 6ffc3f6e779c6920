// The deflate engine on libdeflate (PICTORAKE_WITH_LIBDEFLATE) or on zlib.
#include "base/deflate.h"

#include <climits>
#include <cstddef>
#include <cstdlib>

#include <zlib.h>
#if defined(PICTORAKE_WITH_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace
{

// Levels for PNG image data ("up"-filtered RGBA rows), measured on the
// benchmark corpus of tileset pictures (bench_encode_choices): libdeflate
// level 1 is the only setting at least 2.5x faster than unfiltered rows at
// zlib's default level while giving at most 0.9x of its bytes (levels 2 and 3
// give 3 and 5 % fewer bytes but are only 2.3-2.5x faster). With zlib, level 1
// is the fastest and gives about the plain encoding's bytes; no zlib level
// reaches both marks.
#if defined(PICTORAKE_WITH_LIBDEFLATE)
const int IMAGE_LEVEL = 1;
const int MAX_LEVEL = 12;
#else
const int IMAGE_LEVEL = 1;
const int MAX_LEVEL = 9;
#endif

int clamp_level(int level)
{
	if(level < 0)
		return 0;
	if(level > MAX_LEVEL)
		return MAX_LEVEL;
	return level;
}

// Hands the buffer over at its used length. The worst-case bound that it was
// allocated with is far larger than what deflate gives for image data; the
// untouched tail costs no resident memory, but trimming keeps it from being
// held as address space until the caller frees it.
unsigned char *trim_buffer(unsigned char *buffer, size_t used)
{
	unsigned char *trimmed = static_cast<unsigned char *>(realloc(buffer, used > 0 ? used : 1));
	return trimmed ? trimmed : buffer;
}

} // namespace

bool deflate_zlib_compress(const unsigned char *data, int size, int level, unsigned char **out, int *out_size)
{
	if(!out || !out_size)
		return false;
	*out = nullptr;
	*out_size = 0;
	if(size < 0 || (!data && size > 0))
		return false;
	// Some engines read their input pointer even for no bytes.
	static const unsigned char s_Empty = 0;
	if(!data)
		data = &s_Empty;

#if defined(PICTORAKE_WITH_LIBDEFLATE)
	if(deflate_zlib_compress_bound(size) > INT_MAX)
		return false;
	libdeflate_compressor *compressor = libdeflate_alloc_compressor(clamp_level(level));
	if(!compressor)
		return false;
	const size_t bound = libdeflate_zlib_compress_bound(compressor, static_cast<size_t>(size));
	unsigned char *buffer = static_cast<unsigned char *>(malloc(bound));
	if(!buffer)
	{
		libdeflate_free_compressor(compressor);
		return false;
	}
	const size_t written = libdeflate_zlib_compress(compressor, data, static_cast<size_t>(size), buffer, bound);
	libdeflate_free_compressor(compressor);
	if(written == 0)
	{
		free(buffer);
		return false;
	}
#else
	if(deflate_zlib_compress_bound(size) > INT_MAX)
		return false;
	const uLong bound = compressBound(static_cast<uLong>(size));
	unsigned char *buffer = static_cast<unsigned char *>(malloc(bound));
	if(!buffer)
		return false;
	uLongf written = bound;
	if(compress2(buffer, &written, data, static_cast<uLong>(size), clamp_level(level)) != Z_OK)
	{
		free(buffer);
		return false;
	}
#endif
	*out = trim_buffer(buffer, written);
	*out_size = static_cast<int>(written);
	return true;
}

long long deflate_zlib_compress_bound(int size)
{
	if(size < 0)
		return -1;
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	// Null: the bound over every compressor this library can make.
	return static_cast<long long>(libdeflate_zlib_compress_bound(nullptr, static_cast<size_t>(size)));
#else
	return static_cast<long long>(compressBound(static_cast<uLong>(size)));
#endif
}

bool deflate_zlib_inflate_exact(const void *src, int src_size, void *dst, int dst_size)
{
	if(src_size < 0 || dst_size < 0 || (!src && src_size > 0) || (!dst && dst_size > 0))
		return false;
	// Both engines want real buffers even where they may not touch them.
	unsigned char spare = 0;
	if(!src)
		src = &spare;
	if(!dst)
		dst = &spare;

#if defined(PICTORAKE_WITH_LIBDEFLATE)
	libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
	if(!decompressor)
		return false;
	// Without an output count the call succeeds only on exactly dst_size
	// bytes: fewer give LIBDEFLATE_SHORT_OUTPUT, more LIBDEFLATE_INSUFFICIENT_SPACE.
	const libdeflate_result result = libdeflate_zlib_decompress(decompressor, src, static_cast<size_t>(src_size), dst, static_cast<size_t>(dst_size), nullptr);
	libdeflate_free_decompressor(decompressor);
	return result == LIBDEFLATE_SUCCESS;
#else
	z_stream stream = {};
	stream.next_in = static_cast<Bytef *>(const_cast<void *>(src));
	stream.avail_in = static_cast<uInt>(src_size);
	stream.next_out = static_cast<Bytef *>(dst);
	stream.avail_out = static_cast<uInt>(dst_size);
	if(inflateInit(&stream) != Z_OK)
		return false;
	// One call with the whole input and the whole output: the stream must end
	// (checksum verified) with no room asked beyond dst_size. A stream that
	// wants more output stops with Z_BUF_ERROR; one that ends early leaves
	// output room unused.
	const int status = inflate(&stream, Z_FINISH);
	const bool exact = status == Z_STREAM_END && stream.total_out == static_cast<uLong>(dst_size);
	inflateEnd(&stream);
	return exact;
#endif
}

unsigned deflate_crc32(unsigned crc, const void *data, int size)
{
	if(size <= 0 || !data)
		return crc;
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	return libdeflate_crc32(crc, data, static_cast<size_t>(size));
#else
	return static_cast<unsigned>(::crc32(crc, static_cast<const Bytef *>(data), static_cast<uInt>(size)));
#endif
}

int deflate_image_level()
{
	return IMAGE_LEVEL;
}

const char *deflate_engine_name()
{
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	return "libdeflate";
#else
	return "zlib";
#endif
}
