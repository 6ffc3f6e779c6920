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

// The image settings: the level for rows filtered by the weighted choice,
// where a higher level finds the long matches of rows that repeat the
// structure above; and the light level for rows unfiltered or filtered by the
// plain least sum, which a higher level packs little better for much more
// time. The benchmark's notes (bench/NOTES.md) hold the measurements.
const int IMAGE_LEVEL = 5;
const int IMAGE_LIGHT_LEVEL = 1;
// The fast trial: the fastest level.
const int TRIAL_LEVEL = 1;
const int MAX_LEVEL = 12;

} // namespace

struct pack_state
{
	libdeflate_compressor *compressors[MAX_LEVEL + 1] = {};
	libdeflate_decompressor *decompressor = nullptr;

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
	}
};

namespace
{

int level_for(engine_setting setting)
{
	switch(setting.kind)
	{
	case ENGINE_IMAGE: return IMAGE_LEVEL;
	case ENGINE_IMAGE_LIGHT: return IMAGE_LIGHT_LEVEL;
	case ENGINE_TRIAL: return TRIAL_LEVEL;
	case ENGINE_LEVEL: break;
	}
	return setting.level;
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
	return IMAGE_LEVEL;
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

bool engine_piece(pack_state *state, const unsigned char *window, size_t window_size, const unsigned char *data, size_t size, bool last, bool light,
	unsigned char *out, size_t out_capacity, size_t *written)
{
	// libdeflate cannot be primed: the window is not used.
	(void)window;
	(void)window_size;
	libdeflate_compressor *compressor = state->compressor(light ? IMAGE_LIGHT_LEVEL : IMAGE_LEVEL);
	if(!compressor)
		return false;
	// Room for the empty stored block that ends a piece.
	size_t length = libdeflate_deflate_compress(compressor, data, size, out, out_capacity - 8);
	if(length == 0 || (!last && !unfinish_stream(out, &length)))
		return false;
	*written = length;
	return true;
}

bool engine_inflate_exact(pack_state *state, const void *src, size_t src_size, void *dst, size_t dst_size)
{
	if(!state->decompressor)
		state->decompressor = libdeflate_alloc_decompressor();
	if(!state->decompressor)
		return false;
	// Without an output count the call succeeds only on exactly dst_size
	// bytes: fewer give LIBDEFLATE_SHORT_OUTPUT, more LIBDEFLATE_INSUFFICIENT_SPACE.
	return libdeflate_zlib_decompress(state->decompressor, src, src_size, dst, dst_size, nullptr) == LIBDEFLATE_SUCCESS;
}

unsigned engine_adler32(const void *data, size_t size)
{
	return libdeflate_adler32(1, data, size);
}

unsigned engine_crc32(unsigned crc, const void *data, size_t size)
{
	return libdeflate_crc32(crc, data, size);
}
