// PNG writing: an 8-bit RGBA picture encoded in memory, then put on disk in one
// piece through the platform's replace-file operation, so a failed write never
// leaves a cut PNG behind nor touches an older file of the same name.
#ifndef PICTORAKE_PNG_WRITER_H
#define PICTORAKE_PNG_WRITER_H

#include <cstddef>

class buffer_stock;
class work_pool;
class worker_state;

// What one encoding works with, given by its caller; every member may be
// null. `worker` is the calling thread's state (the engine otherwise makes
// one for each call); when it is one of `pool`'s workers, that pool's idle
// workers help with the bands of a large picture. `stock` gives the
// encoding's large buffers (the C library otherwise), and takes the PNG back
// in png_writer_free.
struct png_writer_context
{
	worker_state *worker = nullptr;
	work_pool *pool = nullptr;
	buffer_stock *stock = nullptr;
};

// Threads: any number may encode and save at once, and the bytes of a PNG
// depend on its pixels alone, never on the thread or on what it encoded before.
//
// Limits: the encoder counts in `int`. A picture whose filtered image data,
// (width * 4 + 1) * height bytes, or the compressor's worst case for it, would
// pass INT_MAX is refused before any encoding starts, and so is one of width
// or height 0.

// True when a picture of `width` x `height` is within the limits above.
bool png_writer_fits(unsigned width, unsigned height);

// The most memory, in bytes, one encoding of a `width` x `height` picture
// holds besides its pixels: the filtered rows, the packed stream at its worst
// and its framed copy, and the filter trials' samples (one per band of a
// picture split into bands). Not the compressor states, which are kept from
// encoding to encoding, one set per thread at work. SIZE_MAX for a picture
// past the limits.
size_t png_writer_memory_bytes(unsigned width, unsigned height);

// Pictures of more than a few MiB are split into bands of rows packed on
// several threads: the encoding thread and the idle workers of its pool
// (work_pool::share).

// How the encoder lays a picture out (png_writer.cpp says why), for the
// benchmark that searches its settings on that very layout: a picture of at
// most PNG_WRITER_TRIAL_MIN_BYTES of filtered rows has no filter trial; the
// trial's sample of rows `first` to `first + count - 1` is `*runs` runs of
// `*run_rows` rows, one every `*step` rows; the bands, of
// png_writer_band_rows rows each (the last what is left); each band after
// the first primed with the PNG_WRITER_PIECE_WINDOW bytes before it; and the
// PNG_WRITER_FRAME_BYTES of signature, IHDR, the IDAT chunk's frame and IEND.
constexpr size_t PNG_WRITER_TRIAL_MIN_BYTES = size_t(64) << 10;
constexpr size_t PNG_WRITER_PIECE_WINDOW = size_t(32) << 10;
constexpr int PNG_WRITER_FRAME_BYTES = 8 + 12 + 13 + 12 + 12;
void png_writer_sample_plan(size_t row_bytes, size_t count, size_t *runs, size_t *run_rows, size_t *step);
// Rows per band of a picture with rows of `row_bytes`, and the band count in
// `*bands`; one band of all rows when it is not split.
size_t png_writer_band_rows(size_t row_bytes, size_t height, size_t *bands);

// Encodes `width` x `height` pixels of 8-bit RGBA (rows top to bottom, no gap
// between rows) as a PNG of bit depth 8, colour type 6, not interlaced. The
// pixels are read in place. On success `*png` receives a buffer of `*png_size`
// bytes that the caller gives back with png_writer_free, with the same
// context. False on failure, with both outputs set to null and 0.
bool png_writer_encode(const png_writer_context &context, const unsigned char *pixels, unsigned width, unsigned height, unsigned char **png,
	size_t *png_size);
void png_writer_free(const png_writer_context &context, unsigned char *png);

// Whether `png` (`png_size` bytes, as png_writer_encode gives them) holds
// exactly the `width` x `height` pixels at `pixels`: its image data inflated
// and every row of the pixels, filtered as the PNG's row was, giving that
// row's bytes. False also for a PNG of another shape than this writer's, and
// when the memory for its rows cannot be had.
bool png_writer_holds_pixels(const png_writer_context &context, const unsigned char *png, size_t png_size, const unsigned char *pixels, unsigned width,
	unsigned height);

// Encodes the picture (with an empty context) and writes it to `path`,
// replacing an existing file only once the whole new one is on disk. False
// when the picture cannot be encoded or the file cannot be written whole;
// `path` then is as it was.
bool png_writer_save(const char *path, const unsigned char *pixels, unsigned width, unsigned height);

#endif
