// The deflate engine on libdeflate: whole-buffer compression and inflation,
// several times as fast as zlib's at the same bytes. libdeflate cannot be
// primed or flushed, so a piece of a larger stream is a whole raw stream of
// its own whose final block is then made an ordinary one (unfinish_stream).
#include "deflate_engine.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include <libdeflate.h>
#include <zlib.h>

namespace
{

// The image settings, one level per kind of rows (deflate.h). Rows filtered
// by the weighted choice or the plain least sum take level 6, which finds the
// long matches of rows that repeat the structure above. Unfiltered rows take
// level 4: level 5 packs them worse than 4 and level 6 little better on most
// art for twice the time; but sprites, tiles and backgrounds of flat colour
// (where the trial packs the unfiltered sample small) gain from level 6, so
// engine_prefers_high tries both on the sample. Pictures too small to try keep
// level 5. The benchmark's notes (bench/NOTES.md) hold the measurements.
const int IMAGE_LEVELS[PACK_ROWS_KINDS] = {
	6, // PACK_ROWS_WEIGHTED
	6, // PACK_ROWS_SUM
	4, // PACK_ROWS_NONE
	6, // PACK_ROWS_NONE_HIGH
	5, // PACK_ROWS_SMALL
};
// The higher level is taken where it packs the sample to less than
// HIGH_GAIN_NUMERATOR / HIGH_GAIN_DENOMINATOR of the lower one's bytes.
const long long HIGH_GAIN_NUMERATOR = 24;
const long long HIGH_GAIN_DENOMINATOR = 25;
const int MAX_LEVEL = 12;

} // namespace

struct pack_state
{
	libdeflate_compressor *compressors[MAX_LEVEL + 1] = {};
	libdeflate_decompressor *decompressor = nullptr;
	pack_trial trial;

	libdeflate_compressor *compressor(int level)
	{
		if(!compressors[level])
			compressors[level] = libdeflate_alloc_compressor(level);
		return compressors[level];
	}
	void trim()
	{
		for(libdeflate_compressor *&kept : compressors)
		{
			libdeflate_free_compressor(kept);
			kept = nullptr;
		}
		libdeflate_free_decompressor(decompressor);
		decompressor = nullptr;
		pack_trial_end(&trial);
	}
};

namespace
{

int level_for(engine_setting setting)
{
	return setting.kind == ENGINE_IMAGE ? IMAGE_LEVELS[setting.rows] : setting.level;
}

// Turns a whole raw deflate stream of `*size` bytes at `out` into a piece that
// others may follow: its final block made an ordinary one and the stream
// ended on a byte boundary with an empty stored block, as a sync flush ends.
// zlib's inflate, stopping at every block boundary (Z_BLOCK), finds where the
// last block's header starts (its first bit is the final-block bit) and how
// many bits pad the last byte. False when the stream does not inflate.
bool unfinish_stream(unsigned char *out, size_t *size)
{
	z_stream stream = {};
	if(inflateInit2(&stream, -MAX_WBITS) != Z_OK)
		return false;
	constexpr size_t SINK = 1 << 16;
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
	size_t length = static_cast<size_t>((end + 7) / 8);
	const int padding = static_cast<int>(static_cast<long long>(length) * 8 - end);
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

} // namespace

pack_state *engine_state_new()
{
	return new(std::nothrow) pack_state;
}

void engine_state_free(pack_state *state)
{
	state->trim();
	delete state;
}

void engine_state_trim(pack_state *state)
{
	state->trim();
}

const char *engine_name()
{
	return "libdeflate";
}

int engine_max_level()
{
	return MAX_LEVEL;
}

int engine_image_level()
{
	return IMAGE_LEVELS[PACK_ROWS_WEIGHTED];
}

pack_trial *engine_trial(pack_state *state)
{
	return &state->trial;
}

size_t engine_zlib_bound(size_t size)
{
	// Null: the bound over every compressor this library can make.
	return libdeflate_zlib_compress_bound(nullptr, size);
}

size_t engine_raw_bound(size_t size)
{
	return libdeflate_deflate_compress_bound(nullptr, size);
}

bool engine_compress(pack_state *state, engine_setting setting, const unsigned char *data, size_t size, unsigned char *out, size_t out_capacity,
	size_t *written)
{
	libdeflate_compressor *compressor = state->compressor(level_for(setting));
	if(!compressor)
		return false;
	*written = libdeflate_zlib_compress(compressor, data, size, out, out_capacity);
	return *written != 0;
}

pack_high_answer engine_prefers_high(pack_state *state, const unsigned char *data, size_t size, unsigned char *room, size_t room_size)
{
	libdeflate_compressor *low = state->compressor(IMAGE_LEVELS[PACK_ROWS_NONE]);
	libdeflate_compressor *high = state->compressor(IMAGE_LEVELS[PACK_ROWS_NONE_HIGH]);
	if(!low || !high)
		return PACK_HIGH_UNANSWERED;
	const size_t low_size = libdeflate_zlib_compress(low, data, size, room, room_size);
	const size_t high_size = libdeflate_zlib_compress(high, data, size, room, room_size);
	if(low_size == 0 || high_size == 0)
		return PACK_HIGH_UNANSWERED;
	return static_cast<long long>(high_size) * HIGH_GAIN_DENOMINATOR < static_cast<long long>(low_size) * HIGH_GAIN_NUMERATOR ? PACK_TAKE_HIGH : PACK_KEEP_LOW;
}

bool engine_piece(pack_state *state, const unsigned char *window, size_t window_size, const unsigned char *data, size_t size, bool last, pack_rows rows,
	unsigned char *out, size_t out_capacity, size_t *written)
{
	// libdeflate cannot be primed: the window is not used.
	(void)window;
	(void)window_size;
	libdeflate_compressor *compressor = state->compressor(IMAGE_LEVELS[rows]);
	if(!compressor)
		return false;
	// Room for the empty stored block that ends a piece.
	size_t length = libdeflate_deflate_compress(compressor, data, size, out, out_capacity - 8);
	if(length == 0 || (!last && !unfinish_stream(out, &length)))
		return false;
	*written = length;
	return true;
}

pack_inflate_result engine_inflate_exact(pack_state *state, const void *src, size_t src_size, void *dst, size_t dst_size)
{
	if(!state->decompressor)
		state->decompressor = libdeflate_alloc_decompressor();
	if(!state->decompressor)
		return PACK_INFLATE_NO_MEMORY;
	// Without an output count the call succeeds only on exactly dst_size
	// bytes: fewer give LIBDEFLATE_SHORT_OUTPUT, more LIBDEFLATE_INSUFFICIENT_SPACE.
	// The decompressor allocates nothing further.
	const bool exact = libdeflate_zlib_decompress(state->decompressor, src, src_size, dst, dst_size, nullptr) == LIBDEFLATE_SUCCESS;
	return exact ? PACK_INFLATED : PACK_INFLATE_DAMAGED;
}

unsigned engine_adler32(const void *data, size_t size)
{
	return libdeflate_adler32(1, data, size);
}

unsigned engine_crc32(unsigned crc, const void *data, size_t size)
{
	return libdeflate_crc32(crc, data, size);
}
