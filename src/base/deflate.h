// The deflate engine: zlib-format streams (RFC 1950) for the PNG writer and the
// container reader. The build links one engine (deflate_libdeflate.cpp or
// deflate_zlib.cpp, chosen by CMake); both read and write the same streams, so
// a caller never knows which one it has. What both share (the checks of every
// argument, the framing of pieces, the joining of checksums, the bounds) is
// deflate.cpp. Nothing throws, every failure shows in a result.
//
// State: compressors and decompressors are worth keeping (setting a
// compressor up costs more than packing a small picture), so a caller holds a
// pack_state and hands it to every call it makes; each thread at work has its
// own. A null state stands for one made for that call alone.
//
// Limits: sizes are `int`, as the PNG encoder and the container count them; a
// negative size fails, and so does a compression whose worst-case output could
// pass INT_MAX.
#ifndef BASE_DEFLATE_H
#define BASE_DEFLATE_H

// An engine's working state for one thread at a time: its compressors at the
// settings asked for so far and its decompressor, each made on first use. Reusing it changes no result: the same input always
// gives the same stream.
struct pack_state;
// Null when the memory cannot be had.
pack_state *pack_state_new();
// Null is ignored.
void pack_state_free(pack_state *state);
// Gives back everything the state keeps; it stays usable and makes again
// what a later call needs.
void pack_state_trim(pack_state *state);

// The most bytes a zlib stream of `size` input bytes can take at any setting,
// on the engine in use; -1 for a negative size. Compressions refuse input
// whose bound passes INT_MAX.
long long pack_zlib_compress_bound(int size);

// Compresses `size` bytes at `data` (null is accepted when `size` is 0) into
// one zlib stream in `out`, which holds `out_capacity` bytes (at least
// pack_zlib_compress_bound(size) is always enough); `*out_size` receives its
// length. `level` is the engine's own scale, cut into its range (zlib 0 to 9,
// libdeflate 0 to 12; 1 is the fastest and 0 stores without compressing on
// both). False, with `*out_size` 0, on failure.
bool pack_zlib_compress(pack_state *state, const unsigned char *data, int size, int level, unsigned char *out, int out_capacity, int *out_size);

// The kinds of PNG rows that the image settings are chosen for, by how the
// PNG writer filtered them (png_filter.h); each engine's file says which
// settings each kind takes and why.
enum pack_rows
{
	PACK_ROWS_WEIGHTED, // the weighted choice
	PACK_ROWS_SUM, // the plain least sum
	PACK_ROWS_NONE, // no filter
	PACK_ROWS_NONE_HIGH, // no filter, where pack_image_prefers_high says so
	PACK_ROWS_SMALL, // the weighted choice on a picture too small to try
	PACK_ROWS_KINDS,
};

// As pack_zlib_compress, with the settings chosen for filtered PNG image data
// of the kind `rows` on the engine in use. The same input always gives the
// same stream.
bool pack_image_compress(pack_state *state, const unsigned char *data, int size, pack_rows rows, unsigned char *out, int out_capacity, int *out_size);

// How an inflate ended.
enum pack_inflate_result
{
	PACK_INFLATED, // the stream is valid and gave exactly the bytes asked
	PACK_INFLATE_DAMAGED, // the stream is not valid, or gives more or fewer bytes
	PACK_INFLATE_NO_MEMORY, // no state could be made for it: it may pass later
};

// Inflates the zlib stream in `src_size` bytes at `src` into `dst`.
// PACK_INFLATED only when the stream is valid (its checksum included) and
// inflates to exactly `dst_size` bytes; a stream that would give one byte more
// or one byte less is damaged. Bytes after the end of the stream are not read.
// On failure `dst` may hold part of the output.
pack_inflate_result pack_zlib_inflate(pack_state *state, const void *src, int src_size, void *dst, int dst_size);
// pack_zlib_inflate(...) == PACK_INFLATED.
bool pack_zlib_inflate_exact(pack_state *state, const void *src, int src_size, void *dst, int dst_size);

// The standard CRC-32 (the one of zlib and PNG) of `size` bytes at `data`,
// continued from `crc` (0 to start); a negative size adds nothing.
unsigned pack_crc32(unsigned crc, const void *data, int size);

// The size of the zlib stream that the fast trial gives for `size` bytes at
// `data`, for comparing ways of filtering the same rows: zlib's fastest level
// with its default strategy, in every build, so that both engines' builds
// choose alike. The stream itself goes to `room`, `room_size` bytes
// (pack_zlib_compress_bound(size) is always enough). -1 on failure.
long long pack_image_trial_size(pack_state *state, const unsigned char *data, int size, unsigned char *room, int room_size);

// Whether unfiltered rows like the `size` bytes at `data` (a sample of them)
// take PACK_ROWS_NONE_HIGH's settings rather than PACK_ROWS_NONE's: never
// where the two kinds have the same settings (then nothing is deflated);
// otherwise where the higher ones pack the sample enough smaller (the
// engine's file says how much). `room` as for pack_image_trial_size. A call
// that fails (bad arguments, or a compressor that cannot be had) answers
// neither, so that a caller never takes a failure for "no".
enum pack_high_answer
{
	PACK_KEEP_LOW,
	PACK_TAKE_HIGH,
	PACK_HIGH_UNANSWERED,
};
pack_high_answer pack_image_prefers_high(pack_state *state, const unsigned char *data, int size, unsigned char *room, int room_size);

// A zlib stream in pieces compressed apart, so that several threads can pack
// one large input: each piece is raw deflate data (RFC 1951) of `size` bytes
// at `data`, ending on a byte boundary with an empty stored block, or with
// the final block when `last`. Pieces laid end to end behind
// pack_zlib_header() and followed by the big-endian Adler-32 of all the input
// (pack_adler32, pack_adler32_combine) are one valid zlib stream. With the
// image settings of the kind `rows`, as pack_image_compress takes them.
// `window` holds the `window_size` bytes before the piece (0 for the first);
// an engine that can be primed primes the piece with the last 32 KiB of it.
// `out` must hold pack_piece_bound(size) bytes; `*out_size` receives the
// piece's length.
bool pack_image_piece(pack_state *state, const unsigned char *window, int window_size, const unsigned char *data, int size, bool last, pack_rows rows,
	unsigned char *out, int *out_size);
// The most bytes pack_image_piece can write for `size` input bytes; -1 for a
// negative size.
long long pack_piece_bound(int size);
// The two bytes that start a zlib stream of pieces.
void pack_zlib_header(unsigned char *out);
unsigned pack_adler32(const void *data, int size);
// The Adler-32 of two inputs end to end, from theirs and the second's length.
unsigned pack_adler32_combine(unsigned first, unsigned second, int second_size);

// The compression level, on the scale of pack_zlib_compress, that
// pack_image_compress uses for PACK_ROWS_WEIGHTED.
int pack_image_level();

// "libdeflate" or "zlib": the engine this build links.
const char *pack_engine_name();

#endif
