// The deflate engine on libdeflate (PICTORAKE_WITH_LIBDEFLATE) or on zlib.
#include "base/deflate.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

#include <zlib.h>
#if defined(PICTORAKE_WITH_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace
{

// Settings for PNG image data, rows filtered by the PNG writer's per-row
// choice (png_filter.h), measured on the benchmark's tileset corpus against
// Pillow's default PNG save of the same pictures (bench_encode_choices,
// bench_run). libdeflate level 4 writes about 1.015x Pillow's bytes, level 5
// 0.99x and level 6 0.97x, at 1.2x and 1.4x the time of level 4. Size comes
// first within the time the export must keep: with two threads on two cores
// the run may take at most 1.3x the floor's time (read, check, inflate, write
// raw), which level 4 keeps (about 1.2x) and level 5 does not (about 1.45x).
// zlib's filtered strategy at level 5 writes about Pillow's bytes (1.00x); at
// level 4 1.035x; its run-length strategy, fastest of all, 1.2x.
#if defined(PICTORAKE_WITH_LIBDEFLATE)
const int IMAGE_LEVEL = 4;
const int MAX_LEVEL = 12;
#else
const int IMAGE_LEVEL = 5;
const int IMAGE_STRATEGY = Z_FILTERED;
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

// Engine state for one call at a time: setting up a compressor (hash tables
// of several hundred KiB) costs more than packing a 64x64 picture, so states
// are kept and reused. A stream is reset, never remade, between uses.
struct CPackState
{
	CPackState *m_pNext = nullptr; // in the list of free states

#if defined(PICTORAKE_WITH_LIBDEFLATE)
	libdeflate_compressor *m_apCompressors[MAX_LEVEL + 1] = {};
	libdeflate_decompressor *m_pDecompressor = nullptr;

	libdeflate_compressor *Compressor(int level)
	{
		if(!m_apCompressors[level])
			m_apCompressors[level] = libdeflate_alloc_compressor(level);
		return m_apCompressors[level];
	}
	libdeflate_decompressor *Decompressor()
	{
		if(!m_pDecompressor)
			m_pDecompressor = libdeflate_alloc_decompressor();
		return m_pDecompressor;
	}
	~CPackState()
	{
		for(libdeflate_compressor *compressor : m_apCompressors)
			libdeflate_free_compressor(compressor);
		libdeflate_free_decompressor(m_pDecompressor);
	}
#else
	z_stream m_Deflate = {};
	bool m_DeflateReady = false;
	int m_DeflateLevel = -1;
	int m_DeflateStrategy = -1;
	z_stream m_Inflate = {};
	bool m_InflateReady = false;

	// The deflate stream for these settings, reset; null when zlib cannot
	// make one.
	z_stream *Deflater(int level, int strategy)
	{
		if(m_DeflateReady && (m_DeflateLevel != level || m_DeflateStrategy != strategy))
		{
			deflateEnd(&m_Deflate);
			m_DeflateReady = false;
		}
		if(!m_DeflateReady)
		{
			m_Deflate = z_stream();
			if(deflateInit2(&m_Deflate, level, Z_DEFLATED, MAX_WBITS, 8, strategy) != Z_OK)
				return nullptr;
			m_DeflateReady = true;
			m_DeflateLevel = level;
			m_DeflateStrategy = strategy;
		}
		else if(deflateReset(&m_Deflate) != Z_OK)
			return nullptr;
		return &m_Deflate;
	}
	z_stream *Inflater()
	{
		if(!m_InflateReady)
		{
			m_Inflate = z_stream();
			if(inflateInit(&m_Inflate) != Z_OK)
				return nullptr;
			m_InflateReady = true;
		}
		else if(inflateReset(&m_Inflate) != Z_OK)
			return nullptr;
		return &m_Inflate;
	}
	~CPackState()
	{
		if(m_DeflateReady)
			deflateEnd(&m_Deflate);
		if(m_InflateReady)
			inflateEnd(&m_Inflate);
	}
#endif
};

// The states not in use. A call takes one (or makes one when none is free)
// and gives it back when done, so there are as many as calls ever ran at the
// same time, each used by one thread at a time, and every later call finds one
// ready. The list, not thread-local storage, owns them: a thread's own
// objects with destructors are not torn down reliably on every toolchain.
class CPackStates
{
	std::mutex m_Lock;
	CPackState *m_pFree = nullptr;

public:
	CPackStates() = default;
	CPackStates(const CPackStates &) = delete;
	CPackStates &operator=(const CPackStates &) = delete;
	~CPackStates()
	{
		while(m_pFree)
		{
			CPackState *state = m_pFree;
			m_pFree = state->m_pNext;
			delete state;
		}
	}

	// Null when no state can be made.
	CPackState *Take()
	{
		{
			std::lock_guard<std::mutex> guard(m_Lock);
			if(m_pFree)
			{
				CPackState *state = m_pFree;
				m_pFree = state->m_pNext;
				state->m_pNext = nullptr;
				return state;
			}
		}
		return new(std::nothrow) CPackState;
	}

	void Give(CPackState *state)
	{
		std::lock_guard<std::mutex> guard(m_Lock);
		state->m_pNext = m_pFree;
		m_pFree = state;
	}
};

CPackStates &pack_states()
{
	static CPackStates s_States;
	return s_States;
}

// A state for the length of one call.
class CPackLease
{
	CPackState *m_pState;

public:
	CPackLease() :
		m_pState(pack_states().Take()) {}
	~CPackLease()
	{
		if(m_pState)
			pack_states().Give(m_pState);
	}
	CPackLease(const CPackLease &) = delete;
	CPackLease &operator=(const CPackLease &) = delete;
	CPackState *operator->() const { return m_pState; }
	explicit operator bool() const { return m_pState != nullptr; }
};

// Hands the buffer over at its used length. The worst-case bound that it was
// allocated with is far larger than what deflate gives for image data; the
// untouched tail costs no resident memory, but trimming keeps it from being
// held as address space until the caller frees it.
unsigned char *trim_buffer(unsigned char *buffer, size_t used)
{
	unsigned char *trimmed = static_cast<unsigned char *>(realloc(buffer, used > 0 ? used : 1));
	return trimmed ? trimmed : buffer;
}

#if !defined(PICTORAKE_WITH_LIBDEFLATE)
const int DEFAULT_STRATEGY = Z_DEFAULT_STRATEGY;
#else
const int DEFAULT_STRATEGY = 0;
#endif

bool pack_compress(const unsigned char *data, int size, int level, int strategy, unsigned char **out, int *out_size)
{
	if(!out || !out_size)
		return false;
	*out = nullptr;
	*out_size = 0;
	if(size < 0 || (!data && size > 0))
		return false;
	if(pack_zlib_compress_bound(size) > INT_MAX)
		return false;
	// Some engines read their input pointer even for no bytes.
	static const unsigned char s_Empty = 0;
	if(!data)
		data = &s_Empty;

#if defined(PICTORAKE_WITH_LIBDEFLATE)
	(void)strategy;
	CPackLease state;
	libdeflate_compressor *compressor = state ? state->Compressor(clamp_level(level)) : nullptr;
	if(!compressor)
		return false;
	const size_t bound = libdeflate_zlib_compress_bound(compressor, static_cast<size_t>(size));
	unsigned char *buffer = static_cast<unsigned char *>(malloc(bound));
	if(!buffer)
		return false;
	const size_t written = libdeflate_zlib_compress(compressor, data, static_cast<size_t>(size), buffer, bound);
	if(written == 0)
	{
		free(buffer);
		return false;
	}
#else
	CPackLease state;
	z_stream *stream = state ? state->Deflater(clamp_level(level), strategy) : nullptr;
	if(!stream)
		return false;
	const uLong bound = compressBound(static_cast<uLong>(size));
	unsigned char *buffer = static_cast<unsigned char *>(malloc(bound));
	if(!buffer)
		return false;
	stream->next_in = const_cast<Bytef *>(data);
	stream->avail_in = static_cast<uInt>(size);
	stream->next_out = buffer;
	stream->avail_out = static_cast<uInt>(bound);
	if(deflate(stream, Z_FINISH) != Z_STREAM_END)
	{
		free(buffer);
		return false;
	}
	const uLong written = stream->total_out;
#endif
	*out = trim_buffer(buffer, written);
	*out_size = static_cast<int>(written);
	return true;
}

} // namespace

bool pack_zlib_compress(const unsigned char *data, int size, int level, unsigned char **out, int *out_size)
{
	return pack_compress(data, size, level, DEFAULT_STRATEGY, out, out_size);
}

bool pack_image_compress(const unsigned char *data, int size, unsigned char **out, int *out_size)
{
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	return pack_compress(data, size, IMAGE_LEVEL, DEFAULT_STRATEGY, out, out_size);
#else
	return pack_compress(data, size, IMAGE_LEVEL, IMAGE_STRATEGY, out, out_size);
#endif
}

long long pack_zlib_compress_bound(int size)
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

bool pack_zlib_inflate_exact(const void *src, int src_size, void *dst, int dst_size)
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
	CPackLease state;
	libdeflate_decompressor *decompressor = state ? state->Decompressor() : nullptr;
	if(!decompressor)
		return false;
	// Without an output count the call succeeds only on exactly dst_size
	// bytes: fewer give LIBDEFLATE_SHORT_OUTPUT, more LIBDEFLATE_INSUFFICIENT_SPACE.
	return libdeflate_zlib_decompress(decompressor, src, static_cast<size_t>(src_size), dst, static_cast<size_t>(dst_size), nullptr) == LIBDEFLATE_SUCCESS;
#else
	CPackLease state;
	z_stream *stream = state ? state->Inflater() : nullptr;
	if(!stream)
		return false;
	stream->next_in = static_cast<Bytef *>(const_cast<void *>(src));
	stream->avail_in = static_cast<uInt>(src_size);
	stream->next_out = static_cast<Bytef *>(dst);
	stream->avail_out = static_cast<uInt>(dst_size);
	// One call with the whole input and the whole output: the stream must end
	// (checksum verified) with no room asked beyond dst_size. A stream that
	// wants more output stops with Z_BUF_ERROR; one that ends early leaves
	// output room unused.
	const int status = inflate(stream, Z_FINISH);
	return status == Z_STREAM_END && stream->total_out == static_cast<uLong>(dst_size);
#endif
}

unsigned pack_crc32(unsigned crc, const void *data, int size)
{
	if(size <= 0 || !data)
		return crc;
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	return libdeflate_crc32(crc, data, static_cast<size_t>(size));
#else
	return static_cast<unsigned>(::crc32(crc, static_cast<const Bytef *>(data), static_cast<uInt>(size)));
#endif
}

int pack_image_level()
{
	return IMAGE_LEVEL;
}

const char *pack_engine_name()
{
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	return "libdeflate";
#else
	return "zlib";
#endif
}
