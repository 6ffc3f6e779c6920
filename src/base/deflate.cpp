// The deflate engine's shared part: every argument checked once, a state made
// for a call that brings none, the framing of pieces, the joining of
// checksums and the bounds. The engine's own work is in its file
// (deflate_engine.h).
#include "deflate.h"
#include "deflate_engine.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>

#include <zlib.h>

namespace
{

// The fast trial: zlib's fastest level, its default strategy.
const int TRIAL_LEVEL = 1;

// Some engines read their input pointer even for no bytes.
const unsigned char EMPTY_INPUT = 0;

const unsigned char *real_input(const unsigned char *data)
{
	return data ? data : &EMPTY_INPUT;
}

// True when `size` bytes at `data` can be packed: a size of 0 or more, a
// buffer for them, and a worst case that fits an int.
bool packable(const unsigned char *data, int size)
{
	return size >= 0 && (data || size == 0) && pack_zlib_compress_bound(size) <= INT_MAX;
}

// The caller's state, or one for the length of this call.
class state_for_call
{
	pack_state *m_state;
	bool m_own;

public:
	explicit state_for_call(pack_state *state) :
		m_state(state ? state : engine_state_new()), m_own(!state) {}
	~state_for_call()
	{
		// A state that could not be made is not freed.
		if(m_own && m_state)
			engine_state_free(m_state);
	}
	state_for_call(const state_for_call &) = delete;
	state_for_call &operator=(const state_for_call &) = delete;
	pack_state *get() const { return m_state; }
};

bool valid_rows(pack_rows rows)
{
	return rows >= PACK_ROWS_WEIGHTED && rows < PACK_ROWS_KINDS;
}

int clamp_level(int level)
{
	if(level < 0)
		return 0;
	return level > engine_max_level() ? engine_max_level() : level;
}

bool compress_with(pack_state *state, engine_setting setting, const unsigned char *data, int size, unsigned char *out, int out_capacity, int *out_size)
{
	if(!out_size)
		return false;
	*out_size = 0;
	if(!out || out_capacity < 0 || !packable(data, size))
		return false;
	state_for_call call(state);
	size_t written = 0;
	if(!call.get() ||
		!engine_compress(call.get(), setting, real_input(data), static_cast<size_t>(size), out, static_cast<size_t>(out_capacity), &written))
		return false;
	*out_size = static_cast<int>(written);
	return true;
}

voidpf z_alloc(voidpf, uInt items, uInt size)
{
	// zlib's own multiplication does not check for overflow.
	if(size != 0 && items > SIZE_MAX / size)
		return Z_NULL;
	return ::operator new(size_t(items) * size, std::nothrow);
}

void z_free(voidpf, voidpf block)
{
	::operator delete(block);
}

} // namespace

z_stream pack_z_stream()
{
	z_stream stream = z_stream();
	stream.zalloc = z_alloc;
	stream.zfree = z_free;
	stream.opaque = Z_NULL;
	return stream;
}

pack_state *pack_state_new()
{
	return engine_state_new();
}

void pack_state_free(pack_state *state)
{
	if(state)
		engine_state_free(state);
}

void pack_state_trim(pack_state *state)
{
	if(state)
		engine_state_trim(state);
}

long long pack_zlib_compress_bound(int size)
{
	if(size < 0)
		return -1;
	return static_cast<long long>(engine_zlib_bound(static_cast<size_t>(size)));
}

bool pack_zlib_compress(pack_state *state, const unsigned char *data, int size, int level, unsigned char *out, int out_capacity, int *out_size)
{
	return compress_with(state, engine_setting{ENGINE_LEVEL, clamp_level(level), PACK_ROWS_WEIGHTED}, data, size, out, out_capacity, out_size);
}

bool pack_image_compress(pack_state *state, const unsigned char *data, int size, pack_rows rows, unsigned char *out, int out_capacity, int *out_size)
{
	if(!valid_rows(rows))
	{
		if(out_size)
			*out_size = 0;
		return false;
	}
	return compress_with(state, engine_setting{ENGINE_IMAGE, 0, rows}, data, size, out, out_capacity, out_size);
}

void pack_trial_end(pack_trial *trial)
{
	if(trial->ready)
		deflateEnd(&trial->stream);
	trial->ready = false;
}

pack_inflate_result pack_zlib_inflate(pack_state *state, const void *src, int src_size, void *dst, int dst_size)
{
	if(src_size < 0 || dst_size < 0 || (!src && src_size > 0) || (!dst && dst_size > 0))
		return PACK_INFLATE_DAMAGED;
	// Both engines want real buffers even where they may not touch them.
	unsigned char spare = 0;
	state_for_call call(state);
	if(!call.get())
		return PACK_INFLATE_NO_MEMORY;
	return engine_inflate_exact(call.get(), src ? src : &spare, static_cast<size_t>(src_size), dst ? dst : &spare, static_cast<size_t>(dst_size));
}

bool pack_zlib_inflate_exact(pack_state *state, const void *src, int src_size, void *dst, int dst_size)
{
	return pack_zlib_inflate(state, src, src_size, dst, dst_size) == PACK_INFLATED;
}

unsigned pack_crc32(unsigned crc, const void *data, int size)
{
	if(size <= 0 || !data)
		return crc;
	return engine_crc32(crc, data, static_cast<size_t>(size));
}

long long pack_image_trial_size(pack_state *state, const unsigned char *data, int size, unsigned char *room, int room_size)
{
	if(!packable(data, size) || !room || room_size < 0)
		return -1;
	state_for_call call(state);
	if(!call.get())
		return -1;
	pack_trial *trial = engine_trial(call.get());
	if(!trial->ready)
	{
		trial->stream = pack_z_stream();
		if(deflateInit2(&trial->stream, TRIAL_LEVEL, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
			return -1;
		trial->ready = true;
	}
	else if(deflateReset(&trial->stream) != Z_OK)
		return -1;
	z_stream &stream = trial->stream;
	stream.next_in = const_cast<Bytef *>(real_input(data));
	stream.avail_in = static_cast<uInt>(size);
	stream.next_out = room;
	stream.avail_out = static_cast<uInt>(room_size);
	if(deflate(&stream, Z_FINISH) != Z_STREAM_END)
		return -1;
	return static_cast<long long>(stream.total_out);
}

pack_high_answer pack_image_prefers_high(pack_state *state, const unsigned char *data, int size, unsigned char *room, int room_size)
{
	if(!packable(data, size) || !room || room_size < 0)
		return PACK_HIGH_UNANSWERED;
	state_for_call call(state);
	if(!call.get())
		return PACK_HIGH_UNANSWERED;
	return engine_prefers_high(call.get(), real_input(data), static_cast<size_t>(size), room, static_cast<size_t>(room_size));
}

long long pack_piece_bound(int size)
{
	if(size < 0)
		return -1;
	// The larger of the engine's bounds for the data, plus the empty stored
	// block that ends a piece on a byte boundary and a spare byte for the bits
	// before it.
	const size_t zlib = engine_zlib_bound(static_cast<size_t>(size));
	const size_t raw = engine_raw_bound(static_cast<size_t>(size));
	return static_cast<long long>(zlib > raw ? zlib : raw) + 8;
}

bool pack_image_piece(pack_state *state, const unsigned char *window, int window_size, const unsigned char *data, int size, bool last, pack_rows rows,
	unsigned char *out, int *out_size)
{
	if(!out_size)
		return false;
	*out_size = 0;
	if(!valid_rows(rows) || size < 0 || window_size < 0 || (!data && size > 0) || (!window && window_size > 0) || !out)
		return false;
	const long long bound = pack_piece_bound(size);
	if(bound > INT_MAX)
		return false;
	state_for_call call(state);
	size_t written = 0;
	if(!call.get() ||
		!engine_piece(call.get(), window ? window : &EMPTY_INPUT, static_cast<size_t>(window_size), real_input(data),
			static_cast<size_t>(size), last, rows, out, static_cast<size_t>(bound), &written))
		return false;
	*out_size = static_cast<int>(written);
	return true;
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
	return size > 0 && data ? engine_adler32(data, static_cast<size_t>(size)) : 1;
}

unsigned pack_adler32_combine(unsigned first, unsigned second, int second_size)
{
	return static_cast<unsigned>(adler32_combine(first, second, static_cast<z_off_t>(second_size)));
}

int pack_image_level()
{
	return engine_image_level();
}

const char *pack_engine_name()
{
	return engine_name();
}
