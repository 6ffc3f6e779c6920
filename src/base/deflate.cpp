// The deflate engine on libdeflate (PICTORAKE_WITH_LIBDEFLATE) or on zlib.
#include "base/deflate.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

#include <platform/threads.h>

#include <zlib.h>
#if defined(PICTORAKE_WITH_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace
{

// Settings for PNG image data, rows filtered as the PNG writer chooses
// (png_filter.h, png_writer.cpp), measured on the benchmark's corpora against
// Pillow's default PNG save of the same pictures (bench_encode_choices,
// bench_run). Rows filtered by the weighted choice (the synthetic tilesets):
// libdeflate level 4 writes about 1.015x Pillow's bytes and level 5 0.99x, at
// 1.2x the time; zlib's filtered strategy 1.001x at level 5 and 0.976x at
// level 6 (its default strategy is poor on them, 1.13x). Rows unfiltered or
// filtered by the plain least sum (most real art; the light settings):
// libdeflate writes 0.78-0.93x at level 1, 0.76-0.92x at level 2 and
// 0.75-0.91x at level 4, where level 1 keeps 1.2-1.4x the floor's time (read,
// check, inflate, write raw) with two threads on two cores and level 2
// 1.3-1.7x; zlib's default strategy at level 5 0.73-0.89x, where its
// filtered strategy, which drops short matches, writes 0.75-0.95x at level 6:
// unfiltered pixels repeat in matches of four bytes. With libdeflate level 5
// the export keeps about 1.2-1.3x the floor's time with two threads on two
// cores on the tilesets. zlib's run-length strategy, fastest of all, writes
// 1.2x on the tilesets.
#if defined(PICTORAKE_WITH_LIBDEFLATE)
const int IMAGE_LEVEL = 5;
const int IMAGE_LIGHT_LEVEL = 1;
const int MAX_LEVEL = 12;
#else
const int IMAGE_LEVEL = 6;
const int IMAGE_STRATEGY = Z_FILTERED;
const int IMAGE_LIGHT_LEVEL = 5;
const int IMAGE_LIGHT_STRATEGY = Z_DEFAULT_STRATEGY;
const int MAX_LEVEL = 9;
#endif

// Pieces of one stream on zlib: level 5 with the strategies above, primed
// with the window before them. On libdeflate they take the image levels.
const int PIECE_LEVEL = 5;
const int PIECE_STRATEGY = Z_FILTERED;
const int PIECE_LIGHT_STRATEGY = Z_DEFAULT_STRATEGY;
const int PIECE_MEM_LEVEL = 8;
#if !defined(PICTORAKE_WITH_LIBDEFLATE)
const int PIECE_WINDOW = 1 << MAX_WBITS;
#endif
// The fast trial: the engines' fastest level; its output room is kept up to
// KEPT_SCRATCH bytes.
const int TRIAL_LEVEL = 1;
const size_t KEPT_SCRATCH = size_t(4) << 20;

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

	// Raw deflate for pieces of one stream (pack_image_piece), in every build:
	// image settings, light settings.
	z_stream m_aPiece[2] = {};
	bool m_aPieceReady[2] = {};
	// Output room for trials, kept at its largest size.
	unsigned char *m_pScratch = nullptr;
	size_t m_ScratchSize = 0;

	z_stream *Piecer(bool light)
	{
		z_stream &piece = m_aPiece[light];
		if(!m_aPieceReady[light])
		{
			piece = z_stream();
			if(deflateInit2(&piece, PIECE_LEVEL, Z_DEFLATED, -MAX_WBITS, PIECE_MEM_LEVEL, light ? PIECE_LIGHT_STRATEGY : PIECE_STRATEGY) != Z_OK)
				return nullptr;
			m_aPieceReady[light] = true;
		}
		else if(deflateReset(&piece) != Z_OK)
			return nullptr;
		return &piece;
	}
	unsigned char *Scratch(size_t size)
	{
		if(size > m_ScratchSize)
		{
			free(m_pScratch);
			m_pScratch = static_cast<unsigned char *>(malloc(size));
			m_ScratchSize = m_pScratch ? size : 0;
		}
		return m_pScratch;
	}
	// Output room past KEPT_SCRATCH (a trial of a few very long rows) is
	// given back after the trial rather than held until the program ends.
	void TrimScratch()
	{
		if(m_ScratchSize > KEPT_SCRATCH)
		{
			free(m_pScratch);
			m_pScratch = nullptr;
			m_ScratchSize = 0;
		}
	}
	void FreePieceAndScratch()
	{
		for(int light = 0; light < 2; light++)
			if(m_aPieceReady[light])
				deflateEnd(&m_aPiece[light]);
		free(m_pScratch);
	}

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
		FreePieceAndScratch();
	}
#else
	z_stream m_Deflate = {};
	bool m_DeflateReady = false;
	int m_DeflateLevel = -1;
	int m_DeflateStrategy = -1;
	z_stream m_Inflate = {};
	bool m_InflateReady = false;

	// The deflate stream for these settings, reset; null when zlib cannot
	// make one. Other settings on a reset stream, before any input, are
	// taken as they are by deflateParams: the stream is that of a fresh one.
	z_stream *Deflater(int level, int strategy)
	{
		if(!m_DeflateReady)
		{
			m_Deflate = z_stream();
			if(deflateInit2(&m_Deflate, level, Z_DEFLATED, MAX_WBITS, 8, strategy) != Z_OK)
				return nullptr;
			m_DeflateReady = true;
		}
		else if(deflateReset(&m_Deflate) != Z_OK ||
			((m_DeflateLevel != level || m_DeflateStrategy != strategy) && deflateParams(&m_Deflate, level, strategy) != Z_OK))
			return nullptr;
		m_DeflateLevel = level;
		m_DeflateStrategy = strategy;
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
		FreePieceAndScratch();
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

// The stream's output block, `bound` bytes, written from its start: only what
// the stream takes is touched. Null when it cannot be had.
unsigned char *output_block(size_t bound)
{
	unsigned char *buffer = static_cast<unsigned char *>(malloc(bound));
	plat_advise_large_block(buffer, bound);
	return buffer;
}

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
	unsigned char *buffer = output_block(bound);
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
	unsigned char *buffer = output_block(bound);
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

namespace
{

long long trial_size(CPackState *state, const unsigned char *data, int size)
{
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	libdeflate_compressor *compressor = state->Compressor(TRIAL_LEVEL);
	if(!compressor)
		return -1;
	const size_t bound = libdeflate_zlib_compress_bound(compressor, static_cast<size_t>(size));
	unsigned char *buffer = state->Scratch(bound);
	if(!buffer)
		return -1;
	const size_t written = libdeflate_zlib_compress(compressor, data, static_cast<size_t>(size), buffer, bound);
	return written == 0 ? -1 : static_cast<long long>(written);
#else
	z_stream *stream = state->Deflater(TRIAL_LEVEL, IMAGE_STRATEGY);
	if(!stream)
		return -1;
	const uLong bound = compressBound(static_cast<uLong>(size));
	unsigned char *buffer = state->Scratch(bound);
	if(!buffer)
		return -1;
	stream->next_in = const_cast<Bytef *>(data);
	stream->avail_in = static_cast<uInt>(size);
	stream->next_out = buffer;
	stream->avail_out = static_cast<uInt>(bound);
	if(deflate(stream, Z_FINISH) != Z_STREAM_END)
		return -1;
	return static_cast<long long>(stream->total_out);
#endif
}

} // namespace

long long pack_image_trial_size(const unsigned char *data, int size)
{
	if(size < 0 || (!data && size > 0) || pack_zlib_compress_bound(size) > INT_MAX)
		return -1;
	static const unsigned char s_Empty = 0;
	if(!data)
		data = &s_Empty;
	CPackLease state;
	if(!state)
		return -1;
	const long long packed = trial_size(state.operator->(), data, size);
	state->TrimScratch();
	return packed;
}

long long pack_piece_bound(int size)
{
	if(size < 0)
		return -1;
	// The engine's bound for raw data, plus the empty stored block that ends
	// a piece on a byte boundary and a spare byte for the bits before it.
	long long bound = static_cast<long long>(compressBound(static_cast<uLong>(size)));
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	const long long raw = static_cast<long long>(libdeflate_deflate_compress_bound(nullptr, static_cast<size_t>(size)));
	bound = raw > bound ? raw : bound;
#endif
	return bound + 8;
}

namespace
{

#if defined(PICTORAKE_WITH_LIBDEFLATE)
// Turns a whole raw deflate stream of `*size` bytes at `out` into a piece that
// others may follow: its final block made an ordinary one and the stream
// ended on a byte boundary with an empty stored block, as a sync flush ends.
// zlib's inflate, stopping at every block boundary (Z_BLOCK), finds where the
// last block's header starts (its first bit is the final-block bit) and how
// many bits pad the last byte. False when the stream does not inflate.
bool unfinish_stream(unsigned char *out, int *size)
{
	z_stream stream = {};
	if(inflateInit2(&stream, -MAX_WBITS) != Z_OK)
		return false;
	const size_t SINK = 1 << 16;
	unsigned char *sink = static_cast<unsigned char *>(malloc(SINK));
	long long last_header = 0; // bit position of the latest block header
	long long end = -1; // bit position after the final block
	bool ended = false;
	stream.next_in = out;
	stream.avail_in = static_cast<uInt>(*size);
	while(sink)
	{
		stream.next_out = sink;
		stream.avail_out = static_cast<uInt>(SINK);
		const int status = inflate(&stream, Z_BLOCK);
		if(status == Z_STREAM_END)
		{
			ended = true;
			break;
		}
		if(status != Z_OK && !(status == Z_BUF_ERROR && stream.avail_out == 0))
			break;
		// At a block boundary: after an ordinary block, where the next
		// header starts; after the final one, where its last bit ends (zlib
		// stops there before it drops the padding bits).
		const long long at = static_cast<long long>(stream.total_in) * 8 - (stream.data_type & 63);
		if((stream.data_type & 128) && !(stream.data_type & 64))
			last_header = at;
		else if(stream.data_type & 128)
			end = at;
	}
	inflateEnd(&stream);
	free(sink);
	if(!ended || end < 0 || stream.avail_in != 0)
		return false;
	out[last_header / 8] = static_cast<unsigned char>(out[last_header / 8] & ~(1u << (last_header % 8)));
	// The bits after the end that pad its byte start the stored block's
	// header (three bits: not final, stored); with fewer than three, a byte
	// of zeros gives the rest. Then, from the next byte, length 0 and its
	// complement.
	int length = static_cast<int>((end + 7) / 8);
	const int padding = static_cast<int>(length * 8 - end);
	if(padding > 0)
		out[length - 1] = static_cast<unsigned char>(out[length - 1] & ((1u << (8 - padding)) - 1));
	if(padding < 3)
		out[length++] = 0;
	out[length++] = 0x00;
	out[length++] = 0x00;
	out[length++] = 0xff;
	out[length++] = 0xff;
	*size = length;
	return true;
}
#endif

} // namespace

bool pack_image_piece(const unsigned char *window, int window_size, const unsigned char *data, int size, bool last, bool light, unsigned char *out, int *out_size)
{
	*out_size = 0;
	if(size < 0 || window_size < 0 || (!data && size > 0) || (!window && window_size > 0) || !out)
		return false;
	const long long bound = pack_piece_bound(size);
	if(bound > INT_MAX)
		return false;
	static const unsigned char s_Empty = 0;
	if(!data)
		data = &s_Empty;
	CPackLease state;
	if(!state)
		return false;
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	// libdeflate cannot be primed: the window is not used.
	(void)window;
	libdeflate_compressor *compressor = state->Compressor(light ? IMAGE_LIGHT_LEVEL : IMAGE_LEVEL);
	if(!compressor)
		return false;
	const size_t written = libdeflate_deflate_compress(compressor, data, static_cast<size_t>(size), out, static_cast<size_t>(bound) - 8);
	if(written == 0)
		return false;
	int length = static_cast<int>(written);
	if(!last && !unfinish_stream(out, &length))
		return false;
	*out_size = length;
	return true;
#else
	z_stream *stream = state->Piecer(light);
	if(!stream)
		return false;
	if(window_size > PIECE_WINDOW)
	{
		window += window_size - PIECE_WINDOW;
		window_size = PIECE_WINDOW;
	}
	if(window_size > 0 && deflateSetDictionary(stream, window, static_cast<uInt>(window_size)) != Z_OK)
		return false;
	stream->next_in = const_cast<Bytef *>(data);
	stream->avail_in = static_cast<uInt>(size);
	stream->next_out = out;
	stream->avail_out = static_cast<uInt>(bound);
	const int status = deflate(stream, last ? Z_FINISH : Z_SYNC_FLUSH);
	if(last ? status != Z_STREAM_END : (status != Z_OK || stream->avail_in != 0 || stream->avail_out == 0))
		return false;
	*out_size = static_cast<int>(stream->total_out);
	return true;
#endif
}

void pack_zlib_header(unsigned char *out)
{
	// Deflate with a 32 KiB window, the default level's flag; the check bits
	// make the pair a multiple of 31.
	out[0] = 0x78;
	out[1] = 0x9c;
}

unsigned pack_adler32(const void *data, int size)
{
	const bool some = size > 0 && data;
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	// libdeflate's sum runs several times as fast as zlib's.
	return some ? libdeflate_adler32(1, data, static_cast<size_t>(size)) : 1;
#else
	uLong adler = ::adler32(0L, Z_NULL, 0);
	if(some)
		adler = ::adler32(adler, static_cast<const Bytef *>(data), static_cast<uInt>(size));
	return static_cast<unsigned>(adler);
#endif
}

unsigned pack_adler32_combine(unsigned first, unsigned second, int second_size)
{
	return static_cast<unsigned>(::adler32_combine(first, second, static_cast<z_off_t>(second_size)));
}


bool pack_zlib_compress(const unsigned char *data, int size, int level, unsigned char **out, int *out_size)
{
	return pack_compress(data, size, level, DEFAULT_STRATEGY, out, out_size);
}

bool pack_image_compress(const unsigned char *data, int size, unsigned char **out, int *out_size, bool light)
{
	const int level = light ? IMAGE_LIGHT_LEVEL : IMAGE_LEVEL;
#if defined(PICTORAKE_WITH_LIBDEFLATE)
	return pack_compress(data, size, level, DEFAULT_STRATEGY, out, out_size);
#else
	return pack_compress(data, size, level, light ? IMAGE_LIGHT_STRATEGY : IMAGE_STRATEGY, out, out_size);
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
