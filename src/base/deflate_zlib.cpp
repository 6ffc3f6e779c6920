// The deflate engine on zlib, where libdeflate is missing (the Windows build):
// one kept deflate stream, reset between uses and given new settings when a
// call asks for others; one kept inflate stream; and raw streams for the
// pieces of a larger stream, each primed with the 32 KiB before its piece and
// ended with a sync flush.
#include "deflate_engine.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include <zlib.h>

namespace
{

struct level_and_strategy
{
	int level;
	int strategy;
};

// The image settings, per kind of rows (deflate.h). Rows filtered by the
// weighted choice or the plain least sum take the filtered strategy, which
// prefers the long matches of rows that repeat the structure above; so do
// pictures too small to try, which are filtered by the weighted choice.
// Unfiltered rows take the default strategy, since unfiltered pixels repeat in
// short matches of four bytes that the filtered strategy drops, at a level
// that trades a little of their bytes for time; zlib's higher levels pack
// them little better, so PACK_ROWS_NONE_HIGH has the same settings and
// engine_prefers_high never asks. Pieces of a larger stream take their kind's
// settings. The benchmark's notes (bench/NOTES.md) hold the measurements.
const level_and_strategy IMAGE_SETTINGS[PACK_ROWS_KINDS] = {
	{6, Z_FILTERED}, // PACK_ROWS_WEIGHTED
	{6, Z_FILTERED}, // PACK_ROWS_SUM
	{5, Z_DEFAULT_STRATEGY}, // PACK_ROWS_NONE
	{5, Z_DEFAULT_STRATEGY}, // PACK_ROWS_NONE_HIGH
	{6, Z_FILTERED}, // PACK_ROWS_SMALL
};
const int PIECE_MEM_LEVEL = 8;
const size_t PIECE_WINDOW = size_t(1) << MAX_WBITS;
const int MAX_LEVEL = 9;

level_and_strategy settings_for(engine_setting setting)
{
	if(setting.kind == ENGINE_IMAGE)
		return IMAGE_SETTINGS[setting.rows];
	return {setting.level, Z_DEFAULT_STRATEGY};
}

} // namespace

struct pack_state
{
	// The zlib stream, reset between uses; the settings it was made or last
	// given.
	z_stream deflater = {};
	bool deflater_ready = false;
	level_and_strategy deflater_settings = {-1, -1};
	z_stream inflater = {};
	bool inflater_ready = false;
	// Raw streams for pieces, one per kind of rows.
	z_stream pieces[PACK_ROWS_KINDS] = {};
	bool pieces_ready[PACK_ROWS_KINDS] = {};
	pack_trial trial;

	// The deflate stream for these settings, reset; null when zlib cannot
	// make one. Other settings on a reset stream, before any input, are taken
	// as they are by deflateParams: the stream is that of a fresh one.
	z_stream *deflate_stream(level_and_strategy settings)
	{
		if(!deflater_ready)
		{
			deflater = pack_z_stream();
			if(deflateInit2(&deflater, settings.level, Z_DEFLATED, MAX_WBITS, 8, settings.strategy) != Z_OK)
				return nullptr;
			deflater_ready = true;
		}
		else if(deflateReset(&deflater) != Z_OK ||
			((deflater_settings.level != settings.level || deflater_settings.strategy != settings.strategy) &&
				deflateParams(&deflater, settings.level, settings.strategy) != Z_OK))
			return nullptr;
		deflater_settings = settings;
		return &deflater;
	}
	z_stream *inflate_stream()
	{
		if(!inflater_ready)
		{
			inflater = pack_z_stream();
			if(inflateInit(&inflater) != Z_OK)
				return nullptr;
			inflater_ready = true;
		}
		else if(inflateReset(&inflater) != Z_OK)
			return nullptr;
		return &inflater;
	}
	z_stream *piece_stream(pack_rows rows)
	{
		z_stream &piece = pieces[rows];
		if(!pieces_ready[rows])
		{
			piece = pack_z_stream();
			const level_and_strategy settings = IMAGE_SETTINGS[rows];
			if(deflateInit2(&piece, settings.level, Z_DEFLATED, -MAX_WBITS, PIECE_MEM_LEVEL, settings.strategy) != Z_OK)
				return nullptr;
			pieces_ready[rows] = true;
		}
		else if(deflateReset(&piece) != Z_OK)
			return nullptr;
		return &piece;
	}
	void trim()
	{
		if(deflater_ready)
			deflateEnd(&deflater);
		deflater_ready = false;
		deflater_settings = {-1, -1};
		if(inflater_ready)
			inflateEnd(&inflater);
		inflater_ready = false;
		for(int rows = 0; rows < PACK_ROWS_KINDS; rows++)
		{
			if(pieces_ready[rows])
				deflateEnd(&pieces[rows]);
			pieces_ready[rows] = false;
		}
		pack_trial_end(&trial);
	}
};

namespace
{

// Deflates all of `data` into `out` in one call; false unless the stream ends.
bool deflate_whole(z_stream *stream, const unsigned char *data, size_t size, unsigned char *out, size_t out_capacity, size_t *written)
{
	stream->next_in = const_cast<Bytef *>(data);
	stream->avail_in = static_cast<uInt>(size);
	stream->next_out = out;
	stream->avail_out = static_cast<uInt>(out_capacity);
	if(deflate(stream, Z_FINISH) != Z_STREAM_END)
		return false;
	*written = static_cast<size_t>(stream->total_out);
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
	return "zlib";
}

int engine_max_level()
{
	return MAX_LEVEL;
}

int engine_image_level()
{
	return IMAGE_SETTINGS[PACK_ROWS_WEIGHTED].level;
}

pack_trial *engine_trial(pack_state *state)
{
	return &state->trial;
}

size_t engine_zlib_bound(size_t size)
{
	return static_cast<size_t>(compressBound(static_cast<uLong>(size)));
}

size_t engine_raw_bound(size_t size)
{
	return static_cast<size_t>(compressBound(static_cast<uLong>(size)));
}

bool engine_compress(pack_state *state, engine_setting setting, const unsigned char *data, size_t size, unsigned char *out, size_t out_capacity,
	size_t *written)
{
	z_stream *stream = state->deflate_stream(settings_for(setting));
	return stream && deflate_whole(stream, data, size, out, out_capacity, written);
}

pack_high_answer engine_prefers_high(pack_state *state, const unsigned char *data, size_t size, unsigned char *room, size_t room_size)
{
	// The two kinds' settings are the same: nothing to try.
	(void)state;
	(void)data;
	(void)size;
	(void)room;
	(void)room_size;
	return PACK_KEEP_LOW;
}

bool engine_piece(pack_state *state, const unsigned char *window, size_t window_size, const unsigned char *data, size_t size, bool last, pack_rows rows,
	unsigned char *out, size_t out_capacity, size_t *written)
{
	z_stream *stream = state->piece_stream(rows);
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
	stream->avail_out = static_cast<uInt>(out_capacity);
	const int status = deflate(stream, last ? Z_FINISH : Z_SYNC_FLUSH);
	if(last ? status != Z_STREAM_END : (status != Z_OK || stream->avail_in != 0 || stream->avail_out == 0))
		return false;
	*written = static_cast<size_t>(stream->total_out);
	return true;
}

pack_inflate_result engine_inflate_exact(pack_state *state, const void *src, size_t src_size, void *dst, size_t dst_size)
{
	z_stream *stream = state->inflate_stream();
	if(!stream)
		return PACK_INFLATE_NO_MEMORY;
	stream->next_in = static_cast<Bytef *>(const_cast<void *>(src));
	stream->avail_in = static_cast<uInt>(src_size);
	stream->next_out = static_cast<Bytef *>(dst);
	stream->avail_out = static_cast<uInt>(dst_size);
	// One call with the whole input and the whole output: the stream must end
	// (checksum verified) with no room asked beyond dst_size. A stream that
	// wants more output stops with Z_BUF_ERROR; one that ends early leaves
	// output room unused.
	// Z_MEM_ERROR: the window it allocates the first time it needs one could
	// not be had.
	const int status = inflate(stream, Z_FINISH);
	if(status == Z_MEM_ERROR)
		return PACK_INFLATE_NO_MEMORY;
	return status == Z_STREAM_END && stream->total_out == static_cast<uLong>(dst_size) ? PACK_INFLATED : PACK_INFLATE_DAMAGED;
}

unsigned engine_adler32(const void *data, size_t size)
{
	return static_cast<unsigned>(adler32(adler32(0L, Z_NULL, 0), static_cast<const Bytef *>(data), static_cast<uInt>(size)));
}

unsigned engine_crc32(unsigned crc, const void *data, size_t size)
{
	return static_cast<unsigned>(crc32(crc, static_cast<const Bytef *>(data), static_cast<uInt>(size)));
}
