// What each deflate engine file provides to the shared part (deflate.cpp),
// which has checked every argument before it calls here: sizes are 0 or
// more, buffers are real (never null, also for 0 bytes), outputs have room
// for the engine's bound, and `state` is a real one. Exactly one engine file
// is linked (CMake's PICTORAKE_DEFLATE). Nothing outside the deflate files
// includes this.
#ifndef BASE_DEFLATE_ENGINE_H
#define BASE_DEFLATE_ENGINE_H

#include "deflate.h"

#include <cstddef>

#include <zlib.h>

// The fast trial's zlib stream, which every engine's state holds
// (engine_trial) and deflate.cpp runs, so that both builds try alike.
struct pack_trial
{
	z_stream stream = {};
	bool ready = false;
};
// Ends the trial's stream, if it was made (for the engine's trim and free).
void pack_trial_end(pack_trial *trial);

// A zlib stream before its init call, whose memory comes from the program's
// operator new without throwing (null when it cannot be had, which zlib
// reports as Z_MEM_ERROR), the one allocation path of the program's own
// buffers, which the unit tests can make fail.
z_stream pack_z_stream();

// The engine's state (struct pack_state, defined in the engine's file).
pack_state *engine_state_new();
void engine_state_free(pack_state *state);
void engine_state_trim(pack_state *state);

// "libdeflate" or "zlib".
const char *engine_name();
// The highest level of the engine's scale.
int engine_max_level();
// The level of the image settings (pack_image_level).
int engine_image_level();

// Bounds of a zlib stream and of raw deflate data of `size` input bytes.
size_t engine_zlib_bound(size_t size);
size_t engine_raw_bound(size_t size);

// The state's trial stream.
pack_trial *engine_trial(pack_state *state);

// How a stream is packed: at a level of the engine's scale with its default
// strategy, or with the image settings of a kind of rows.
enum engine_setting_kind
{
	ENGINE_LEVEL,
	ENGINE_IMAGE,
};
struct engine_setting
{
	engine_setting_kind kind;
	int level; // ENGINE_LEVEL only, already cut into the engine's range
	pack_rows rows; // ENGINE_IMAGE only
};

// One zlib stream of the input into `out` (room for engine_zlib_bound);
// false when the engine fails.
bool engine_compress(pack_state *state, engine_setting setting, const unsigned char *data, size_t size, unsigned char *out, size_t out_capacity,
	size_t *written);
// Whether the sample takes PACK_ROWS_NONE_HIGH's settings (see
// pack_image_prefers_high), packed into `room`.
pack_high_answer engine_prefers_high(pack_state *state, const unsigned char *data, size_t size, unsigned char *room, size_t room_size);
// One piece (see pack_image_piece) into `out`, which holds
// pack_piece_bound(size) bytes.
bool engine_piece(pack_state *state, const unsigned char *window, size_t window_size, const unsigned char *data, size_t size, bool last, pack_rows rows,
	unsigned char *out, size_t out_capacity, size_t *written);
// PACK_INFLATED only for a valid stream that inflates to exactly `dst_size`
// bytes; PACK_INFLATE_NO_MEMORY where the engine's inflate state cannot be
// had.
pack_inflate_result engine_inflate_exact(pack_state *state, const void *src, size_t src_size, void *dst, size_t dst_size);

unsigned engine_adler32(const void *data, size_t size);
unsigned engine_crc32(unsigned crc, const void *data, size_t size);

#endif
