// The deflate engine: zlib-format streams (RFC 1950) for the PNG writer and the
// container reader. Built on libdeflate where the build has it, on zlib
// otherwise; both engines read and write the same streams, so a caller never
// knows which one it has. Nothing throws, every failure shows in a result.
//
// Threads: every function may be called from any number of threads at once.
// Compressor and decompressor states are kept and reused from call to call
// (setting one up costs more than packing a small picture): there are as many
// as calls ever ran at the same time, one per thread at work, freed when the
// program ends.
//
// Limits: sizes are `int`, as the PNG encoder and the container count them; a
// negative size fails, and so does a compression whose worst-case output could
// pass INT_MAX.
#ifndef BASE_DEFLATE_H
#define BASE_DEFLATE_H

// Compresses `size` bytes at `data` (null is accepted when `size` is 0) into
// one zlib stream. `level` is the engine's own scale, cut into its range (zlib
// 0 to 9, libdeflate 0 to 12; 1 is the fastest and 0 stores without
// compressing on both). On success `*out` receives a buffer from malloc,
// exactly `*out_size` bytes long, that the caller gives back with free (the PNG
// encoder's STBIW_FREE). On failure both outputs are set to null and 0.
bool pack_zlib_compress(const unsigned char *data, int size, int level, unsigned char **out, int *out_size);

// As pack_zlib_compress, with the settings chosen for filtered PNG image data
// on the engine in use (pack_image_level, and with zlib its filtered
// strategy). `light` asks for the light settings instead, for rows that a
// higher level packs little better (see deflate.cpp). The same input always
// gives the same stream.
bool pack_image_compress(const unsigned char *data, int size, unsigned char **out, int *out_size, bool light = false);

// The most bytes pack_zlib_compress or pack_image_compress can give for `size`
// input bytes at any level, on the engine in use; -1 for a negative size. Both
// refuse input whose bound passes INT_MAX.
long long pack_zlib_compress_bound(int size);

// Inflates the zlib stream in `src_size` bytes at `src` into `dst`. True only
// when the stream is valid (its checksum included) and inflates to exactly
// `dst_size` bytes; a stream that would give one byte more or one byte less
// fails. Bytes after the end of the stream are not read. On failure `dst` may
// hold part of the output.
bool pack_zlib_inflate_exact(const void *src, int src_size, void *dst, int dst_size);

// The standard CRC-32 (the one of zlib and PNG) of `size` bytes at `data`,
// continued from `crc` (0 to start); a negative size adds nothing.
unsigned pack_crc32(unsigned crc, const void *data, int size);

// The size of the stream pack_image_compress's fast trial gives for `size`
// bytes at `data`: the engine's fastest level, for comparing ways of
// filtering the same rows. -1 on failure.
long long pack_image_trial_size(const unsigned char *data, int size);

// A zlib stream in pieces compressed apart, so that several threads can pack
// one large input: each piece is raw deflate data (RFC 1951) of `size` bytes
// at `data`, ending on a byte boundary with an empty stored block, or with
// the final block when `last`. Pieces laid end to end behind
// pack_zlib_header() and followed by the big-endian Adler-32 of all the input
// (pack_adler32, pack_adler32_combine) are one valid zlib stream. With image
// settings, or light ones (as pack_image_compress takes them) when `light`.
// On zlib a piece is primed with the 32 KiB before it (`window`,
// `window_size` bytes, 0 for the first piece) and ends with a sync flush.
// libdeflate cannot be primed (the window is not read): a piece is a whole
// stream of its own whose final block is then made an ordinary one. `out`
// must hold pack_piece_bound(size) bytes; `*out_size` receives the piece's
// length.
bool pack_image_piece(const unsigned char *window, int window_size, const unsigned char *data, int size, bool last, bool light, unsigned char *out,
	int *out_size);
// The most bytes pack_image_piece can write for `size` input bytes; -1 for a
// negative size.
long long pack_piece_bound(int size);
// The two bytes that start a zlib stream of pieces.
void pack_zlib_header(unsigned char *out);
unsigned pack_adler32(const void *data, int size);
// The Adler-32 of two inputs end to end, from theirs and the second's length.
unsigned pack_adler32_combine(unsigned first, unsigned second, int second_size);

// The compression level, on the scale of pack_zlib_compress, that
// pack_image_compress uses, chosen by measurement for the engine in use.
int pack_image_level();

// "libdeflate" or "zlib": the engine this build uses.
const char *pack_engine_name();

#endif
