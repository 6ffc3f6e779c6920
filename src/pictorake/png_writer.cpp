// PNG writing on top of stb_image_write, whose encoder runs in memory.
//
// stb frames the PNG (signature, header, image data and end chunks, their
// CRCs); the rows are filtered here (png_filter.h) and deflated by the
// project's engine with its image settings (base/deflate.h). stb's own row
// filters are switched off: it hands its deflate hook the rows unfiltered, each
// behind a type byte of 0, and the hook filters them from the caller's pixels
// into that same buffer before deflating it, each picture (or band of a large
// one) with the filter strategy that a trial on a sample of its rows finds
// smallest; rows that take no filter stay as stb laid them out. The
// measurements behind the settings below are in the benchmark's notes
// (bench/NOTES.md).
//
// stb takes its hooks (the deflate call, the allocation calls) as macros with
// no argument of the caller's: the only global state here. The encoding that
// the calling thread is running reaches them through a variable of that
// thread (t_encoding), set for the length of the one stb call.
//
// Threads: any number may encode at once; each brings its own context
// (png_writer_context). stb's filter switch is a process-wide variable, set
// before main and only read after that.
#include "png_writer.h"
#include "buffer_stock.h"
#include "png_filter.h"
#include "work_pool.h"

#include <platform/files.h>
#include <platform/threads.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <base/deflate.h>
#include <base/system.h>

namespace
{

// The picture the calling thread is encoding, and what it works with, for
// stb's hooks.
struct png_encoding
{
	const unsigned char *pixels = nullptr;
	size_t row_bytes = 0;
	size_t height = 0;
	png_writer_context context;
};

thread_local png_encoding t_encoding;

// A large buffer from the encoding's stock, or from the C library, filled
// as `fill` says.
void *take_block(const png_writer_context &context, size_t size, buffer_fill fill = BUFFER_FILLED_WHOLE)
{
	if(context.stock)
		return context.stock->take(size, fill);
	void *block = malloc(size > 0 ? size : 1);
	if(fill == BUFFER_FILLED_WHOLE)
		plat_advise_large_block(block, size);
	return block;
}

void give_block(const png_writer_context &context, void *block)
{
	if(context.stock)
		context.stock->give(block);
	else
		free(block);
}

// The deflate state of the thread that runs with `worker`; null lets the
// engine make one for the call.
pack_state *deflate_of(worker_state *worker)
{
	return worker ? worker->deflate() : nullptr;
}

// The filter strategy (png_filter.h) is chosen per picture, or per band of a
// picture split into bands, by filtering a sample of its rows each way and
// deflating each at the engine's fastest level: the smallest wins (the order
// of trial and of ties below). Real pictures often deflate smaller with no
// filter at all (sprites and textures whose pixels repeat exactly), where
// filtered rows win on shaded ones. The sample: SAMPLE_ROWS rows from every
// SAMPLE_EVERY-th run of SAMPLE_ROWS rows, fewer runs when that would pass
// SAMPLE_MAX_BYTES; all rows of a picture of at most SAMPLE_ALL_BYTES. A
// sparser sample costs less trial time and loses bytes where a picture
// changes from part to part. A picture of at most PNG_WRITER_TRIAL_MIN_BYTES
// (png_writer.h) is not tried: the trial would cost more than its encoding,
// and the weighted choice is best on most small tiles.
constexpr size_t SAMPLE_ROWS = 8;
constexpr size_t SAMPLE_EVERY = 16;
constexpr size_t SAMPLE_MAX_BYTES = size_t(1) << 20;
constexpr size_t SAMPLE_ALL_BYTES = size_t(128) << 10;

// Filtered rows past BAND_SPLIT_BYTES are split into bands of about
// BAND_BYTES (whole rows, at least one), packed on several threads as pieces
// of one zlib stream (base/deflate.h). The split depends on the picture alone,
// so the bytes do not depend on the thread count. Smaller bands keep more
// threads busy on one picture, and cost the bytes a band cannot match against
// the one before it (and, with libdeflate, a walk over each piece).
constexpr size_t BAND_SPLIT_BYTES = size_t(8) << 20;
constexpr size_t BAND_BYTES = size_t(2) << 20;
// What one piece is primed with, PNG_WRITER_PIECE_WINDOW (png_writer.h):
// deflate's window.

// No filter and the plain least sum are tried first. The weighted choice
// differs from the plain least sum only in how it counts "up", so where the
// plain least sum's sample packs larger than no filter's by more than a
// twentieth (WEIGHTED_SKIP_TIMES / WEIGHTED_SKIP_DIVISOR), the weighted choice
// is not tried: there it does not win, and a third of the trial is saved on
// the pictures that want no filter. On a tie the weighted choice wins, then no
// filter.
constexpr long long WEIGHTED_SKIP_TIMES = 21;
constexpr long long WEIGHTED_SKIP_DIVISOR = 20;
// Where no filter wins and its sample packs in the trial to less than a
// HIGH_PROBE_DIVISOR-th of the sample, the engine is asked whether those rows
// take the higher settings (pack_image_prefers_high): elsewhere the answer is
// all but always no, and asking costs two deflates of the sample.
constexpr long long HIGH_PROBE_DIVISOR = 5;

} // namespace

// Rows of the sample for rows `first` to `first + count - 1`: how many runs,
// the rows of each, and the step from run to run, in rows.
void png_writer_sample_plan(size_t row_bytes, size_t count, size_t *runs, size_t *run_rows, size_t *step)
{
	const size_t filtered_row = row_bytes + 1;
	if(filtered_row * count <= SAMPLE_ALL_BYTES || count <= SAMPLE_ROWS)
	{
		*runs = 1;
		*run_rows = count;
		*step = count;
		return;
	}
	const size_t all_runs = count / SAMPLE_ROWS;
	size_t most_runs = SAMPLE_MAX_BYTES / (filtered_row * SAMPLE_ROWS);
	if(most_runs < 1)
		most_runs = 1;
	size_t every = SAMPLE_EVERY;
	if((all_runs + every - 1) / every > most_runs)
		every = (all_runs + most_runs - 1) / most_runs;
	*runs = (all_runs + every - 1) / every;
	*step = every * SAMPLE_ROWS;
	// One run whose step spans the rows takes them all.
	*run_rows = *runs == 1 && *step == count ? count : SAMPLE_ROWS;
}

namespace
{

size_t sample_bytes(size_t row_bytes, size_t count)
{
	size_t runs = 0, run_rows = 0, step = 0;
	png_writer_sample_plan(row_bytes, count, &runs, &run_rows, &step);
	return runs * run_rows * (row_bytes + 1);
}

// Fills `sample` with the runs of rows `first` on, filtered by `strategy`:
// `runs` runs of `run_rows` rows, `step` rows apart.
bool fill_sample(int strategy, const unsigned char *pixels, size_t row_bytes, size_t first, size_t runs, size_t run_rows, size_t step, unsigned char *sample)
{
	const size_t run_bytes = run_rows * (row_bytes + 1);
	for(size_t run = 0; run < runs; run++)
	{
		if(!png_filter_band(strategy, pixels, row_bytes, first + run * step, run_rows, sample + run * run_bytes))
			return false;
	}
	return runs > 0;
}

// The strategy for rows `first` to `first + count - 1`, tried on the thread
// that runs with `worker`, and into `*rows` the kind of rows it makes for the
// deflate engine; -1 when the memory for the trial cannot be had. A trial
// that fails fails the choice: choosing among the trials that passed would
// make the bytes depend on the memory there was.
int choose_strategy(const png_writer_context &context, worker_state *worker, const unsigned char *pixels, size_t row_bytes, size_t first, size_t count,
	pack_rows *rows)
{
	*rows = PACK_ROWS_SMALL;
	if((row_bytes + 1) * count <= PNG_WRITER_TRIAL_MIN_BYTES)
		return PNG_STRATEGY_WEIGHTED;
	size_t runs = 0, run_rows = 0, step = 0;
	png_writer_sample_plan(row_bytes, count, &runs, &run_rows, &step);
	const size_t size = runs * run_rows * (row_bytes + 1);
	if(size > static_cast<size_t>(INT_MAX))
		return -1;
	// The sample, and the room for its packed stream.
	const long long room_size = pack_zlib_compress_bound(static_cast<int>(size));
	unsigned char *sample = static_cast<unsigned char *>(take_block(context, size));
	unsigned char *room = room_size >= 0 && room_size <= INT_MAX ? static_cast<unsigned char *>(take_block(context, static_cast<size_t>(room_size), BUFFER_FILLED_IN_PART)) : nullptr;
	if(!sample || !room)
	{
		give_block(context, sample);
		give_block(context, room);
		return -1;
	}
	pack_state *deflate = deflate_of(worker);
	const int sample_size = static_cast<int>(size);
	auto fill = [&](int strategy) { return fill_sample(strategy, pixels, row_bytes, first, runs, run_rows, step, sample); };
	auto trial = [&](int strategy) {
		return fill(strategy) ? pack_image_trial_size(deflate, sample, sample_size, room, static_cast<int>(room_size)) : -1;
	};
	auto give_back = [&]() {
		give_block(context, sample);
		give_block(context, room);
	};
	auto fail = [&]() {
		give_back();
		return -1;
	};
	const long long none = trial(PNG_STRATEGY_NONE);
	const long long sum = none < 0 ? -1 : trial(PNG_STRATEGY_SUM);
	if(sum < 0)
		return fail();
	const bool weighted_tried = sum * WEIGHTED_SKIP_DIVISOR < none * WEIGHTED_SKIP_TIMES;
	const long long weighted = weighted_tried ? trial(PNG_STRATEGY_WEIGHTED) : -1;
	if(weighted_tried && weighted < 0)
		return fail();
	// A size of -1 (not tried) takes no part; on a tie the earlier wins.
	const struct
	{
		int strategy;
		long long size;
	} tried[] = {{PNG_STRATEGY_WEIGHTED, weighted}, {PNG_STRATEGY_NONE, none}, {PNG_STRATEGY_SUM, sum}};
	int best = -1;
	long long best_size = 0;
	for(const auto &candidate : tried)
	{
		if(candidate.size >= 0 && (best < 0 || candidate.size < best_size))
		{
			best = candidate.strategy;
			best_size = candidate.size;
		}
	}
	*rows = best == PNG_STRATEGY_SUM ? PACK_ROWS_SUM : PACK_ROWS_WEIGHTED;
	if(best == PNG_STRATEGY_NONE)
	{
		// Unfiltered rows that the trial packs small (flat colour) are asked
		// whether a higher level pays; the sample holds another filter's
		// rows by now.
		pack_high_answer answer = PACK_KEEP_LOW;
		if(none * HIGH_PROBE_DIVISOR < static_cast<long long>(size))
			answer = fill(PNG_STRATEGY_NONE) ? pack_image_prefers_high(deflate, sample, sample_size, room, static_cast<int>(room_size)) : PACK_HIGH_UNANSWERED;
		if(answer == PACK_HIGH_UNANSWERED)
			return fail();
		*rows = answer == PACK_TAKE_HIGH ? PACK_ROWS_NONE_HIGH : PACK_ROWS_NONE;
	}
	give_back();
	return best;
}

// Filters rows `first` to `first + count - 1` of the picture by `strategy`
// into `rows`, where stb laid them out unfiltered behind a type byte of 0:
// already what no filter gives.
bool filter_in_place(int strategy, const png_encoding &encoding, size_t first, size_t count, unsigned char *rows)
{
	return strategy == PNG_STRATEGY_NONE || png_filter_band(strategy, encoding.pixels, encoding.row_bytes, first, count, rows);
}

} // namespace

// Rows per band of a picture with rows of `row_bytes`, and the band count;
// one band when it is not split.
size_t png_writer_band_rows(size_t row_bytes, size_t height, size_t *bands)
{
	const size_t filtered_row = row_bytes + 1;
	if(filtered_row * height <= BAND_SPLIT_BYTES)
	{
		*bands = 1;
		return height;
	}
	size_t rows = BAND_BYTES / filtered_row;
	if(rows < 1)
		rows = 1;
	*bands = (height + rows - 1) / rows;
	return rows;
}

namespace
{

// The most bytes the packed stream of a picture can take: the engine's bound,
// or for a picture split into bands the pieces' bounds, the header and the
// checksum. The filtered rows fit in an int.
long long stream_bound(size_t row_bytes, size_t height)
{
	size_t bands = 1;
	const size_t rows = png_writer_band_rows(row_bytes, height, &bands);
	const size_t filtered = (row_bytes + 1) * height;
	if(bands == 1)
		return pack_zlib_compress_bound(static_cast<int>(filtered));
	const size_t last = filtered - (bands - 1) * rows * (row_bytes + 1);
	return pack_piece_bound(static_cast<int>(rows * (row_bytes + 1))) * static_cast<long long>(bands - 1) + pack_piece_bound(static_cast<int>(last)) + 6;
}

// A picture split into bands: every band's strategy is chosen and its rows
// filtered into `data` (all bands on several threads), then every band is
// packed as a piece (again on several threads) into its own stretch of one
// buffer, and the pieces are moved together behind the zlib header and
// followed by the combined Adler-32. Each band runs with the state of the
// thread that takes it.
unsigned char *compress_bands(const png_encoding &encoding, size_t rows, size_t bands, unsigned char *data, int *out_len)
{
	const png_writer_context &context = encoding.context;
	const size_t filtered_row = encoding.row_bytes + 1;
	// Rows of band `band`: `rows`, the last band what is left.
	auto band_count = [&](size_t band) { return band + 1 < bands ? rows : encoding.height - band * rows; };
	std::vector<size_t> offsets(bands + 1);
	std::vector<int> sizes(bands, 0);
	std::vector<unsigned> adlers(bands, 0);
	std::vector<pack_rows> kinds(bands, PACK_ROWS_WEIGHTED);
	offsets[0] = 2;
	for(size_t band = 0; band < bands; band++)
	{
		offsets[band + 1] = offsets[band] + static_cast<size_t>(pack_piece_bound(static_cast<int>(band_count(band) * filtered_row)));
	}
	// Without a pool the caller runs every band; with its own state when it
	// brought one.
	worker_state own;
	worker_state &caller = context.worker ? *context.worker : own;
	auto run_bands = [&](const work_pool::item &run) {
		if(context.pool)
			context.pool->share(caller, static_cast<int>(bands), run);
		else
		{
			for(int band = 0; band < static_cast<int>(bands); band++)
				run(band, caller);
		}
	};
	// Every allocation but the stock's comes before the output is taken:
	// what throws holds nothing.
	std::atomic<bool> failed(false);
	unsigned char *out = nullptr;
	const work_pool::item filter_band = [&](int band, worker_state &worker) {
		const size_t first = static_cast<size_t>(band) * rows;
		const size_t count = band_count(static_cast<size_t>(band));
		const int strategy = choose_strategy(context, &worker, encoding.pixels, encoding.row_bytes, first, count, &kinds[static_cast<size_t>(band)]);
		if(strategy < 0 || !filter_in_place(strategy, encoding, first, count, data + first * filtered_row))
			failed = true;
	};
	const work_pool::item pack_band = [&](int band, worker_state &worker) {
		const size_t first = static_cast<size_t>(band) * rows * filtered_row;
		const size_t size = band_count(static_cast<size_t>(band)) * filtered_row;
		const size_t window = first < PNG_WRITER_PIECE_WINDOW ? first : PNG_WRITER_PIECE_WINDOW;
		adlers[band] = pack_adler32(data + first, static_cast<int>(size));
		if(!pack_image_piece(worker.deflate(), data + first - window, static_cast<int>(window), data + first, static_cast<int>(size),
			   static_cast<size_t>(band) + 1 == bands, kinds[static_cast<size_t>(band)], out + offsets[band], &sizes[band]))
			failed = true;
	};
	// Each piece is written at its own offset, in part.
	out = static_cast<unsigned char *>(take_block(context, offsets[bands] + 4, BUFFER_FILLED_IN_PART));
	if(!out)
		return nullptr;
	run_bands(filter_band);
	if(!failed)
		run_bands(pack_band);
	if(failed)
	{
		give_block(context, out);
		return nullptr;
	}
	pack_zlib_header(out);
	size_t at = 2;
	unsigned adler = pack_adler32(nullptr, 0);
	for(size_t band = 0; band < bands; band++)
	{
		memmove(out + at, out + offsets[band], static_cast<size_t>(sizes[band]));
		at += static_cast<size_t>(sizes[band]);
		adler = pack_adler32_combine(adler, adlers[band], static_cast<int>(band_count(band) * filtered_row));
	}
	for(int shift = 24; shift >= 0; shift -= 8)
		out[at++] = static_cast<unsigned char>(adler >> shift);
	*out_len = static_cast<int>(at);
	return out;
}

// stb's deflate hook (STBIW_ZLIB_COMPRESS): `data` holds the picture's rows as
// stb lays them out, each behind its type byte; they are filtered in place
// from the pixels, then deflated into a buffer of the encoding's, which stb
// gives back through STBIW_FREE. Null when the rows are not the picture's.
unsigned char *png_writer_zlib_compress(unsigned char *data, int data_len, int *out_len, int)
{
	const png_encoding &encoding = t_encoding;
	if(!encoding.pixels || data_len < 0 || static_cast<size_t>(data_len) != (encoding.row_bytes + 1) * encoding.height)
		return nullptr;
	size_t bands = 1;
	const size_t rows = png_writer_band_rows(encoding.row_bytes, encoding.height, &bands);
	if(bands > 1)
	{
		// Memory for the bands' tables that runs out fails the encoding, as
		// the stock's does: caught here, nothing unwinds through stb.
		try
		{
			return compress_bands(encoding, rows, bands, data, out_len);
		}
		catch(const std::bad_alloc &)
		{
			return nullptr;
		}
	}
	const png_writer_context &context = encoding.context;
	pack_rows kind = PACK_ROWS_WEIGHTED;
	const int strategy = choose_strategy(context, context.worker, encoding.pixels, encoding.row_bytes, 0, encoding.height, &kind);
	if(strategy < 0 || !filter_in_place(strategy, encoding, 0, encoding.height, data))
		return nullptr;
	const long long bound = pack_zlib_compress_bound(data_len);
	unsigned char *out = static_cast<unsigned char *>(take_block(context, static_cast<size_t>(bound), BUFFER_FILLED_IN_PART));
	if(!out)
		return nullptr;
	if(!pack_image_compress(deflate_of(context.worker), data, data_len, kind, out, static_cast<int>(bound), out_len))
	{
		give_block(context, out);
		return nullptr;
	}
	return out;
}

unsigned int png_writer_crc32(unsigned char *buffer, int len)
{
	return pack_crc32(0, buffer, len);
}

// stb's allocation hooks: the rows it lays out, the framed PNG and the
// stream from the hook above, each from the encoding's stock.
void *png_writer_block(size_t size)
{
	return take_block(t_encoding.context, size);
}

void png_writer_give_block(void *block)
{
	give_block(t_encoding.context, block);
}

// Never called: stb grows buffers only in its own deflate, which the hook
// above replaces. Had it been, a new block with the old bytes serves.
[[maybe_unused]] void *png_writer_resize_block(void *block, size_t old_size, size_t new_size)
{
	void *resized = take_block(t_encoding.context, new_size);
	if(resized && block)
		memcpy(resized, block, old_size < new_size ? old_size : new_size);
	if(resized)
		give_block(t_encoding.context, block);
	return resized;
}

} // namespace

#define STBIW_MALLOC(size) png_writer_block(size)
#define STBIW_REALLOC_SIZED(block, old_size, new_size) png_writer_resize_block(block, old_size, new_size)
#define STBIW_FREE(block) png_writer_give_block(block)
#define STBIW_ZLIB_COMPRESS png_writer_zlib_compress
#define STBIW_CRC32 png_writer_crc32
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace
{

constexpr unsigned BYTES_PER_PIXEL = 4;

// stb's number for "no filter": rows reach the hook as they are.
constexpr int STB_FILTER_NONE = 0;

// Set during static initialisation, before main and so before any thread but
// the first exists; only read after that.
const bool STB_FILTERS_OFF = (stbi_write_force_png_filter = STB_FILTER_NONE, true);

unsigned char *png_writer_encode_rows(const png_writer_context &context, const unsigned char *pixels, unsigned width, unsigned height, int *length)
{
	(void)STB_FILTERS_OFF;
	const unsigned stride = width * BYTES_PER_PIXEL;
	t_encoding = {pixels, stride, height, context};
	unsigned char *png = stbi_write_png_to_mem(pixels, static_cast<int>(stride), static_cast<int>(width), static_cast<int>(height), static_cast<int>(BYTES_PER_PIXEL), length);
	t_encoding = {};
	return png;
}

} // namespace

bool png_writer_fits(unsigned width, unsigned height)
{
	// The filtered rows, (width * 4 + 1) * height bytes, and the compressor's
	// worst case for them.
	int64_t row, filtered;
	if(width == 0 || height == 0 || !mem_size_mul(width, BYTES_PER_PIXEL, &row) || !mem_size_add(row, 1, &row) ||
		!mem_size_mul(row, height, &filtered) || filtered > INT_MAX)
		return false;
	const long long bound = stream_bound(static_cast<size_t>(row - 1), height);
	return bound >= 0 && bound <= static_cast<long long>(INT_MAX - PNG_WRITER_FRAME_BYTES);
}

size_t png_writer_memory_bytes(unsigned width, unsigned height)
{
	if(!png_writer_fits(width, height))
		return SIZE_MAX;
	const size_t row_bytes = size_t(width) * BYTES_PER_PIXEL;
	const size_t filtered = (row_bytes + 1) * height;
	size_t bands = 1;
	const size_t rows = png_writer_band_rows(row_bytes, height, &bands);
	// While packing: the filtered rows, the packed stream at its worst (the
	// pieces at their bounds, or the engine's bound) and, per band at work
	// at once, the trial's sample and its packed output. Then stb's framed
	// copy beside the packed stream. The compressor states are kept from
	// encoding to encoding, one set per thread at work (base/deflate.h).
	const long long bound = stream_bound(row_bytes, height);
	const size_t sample = sample_bytes(row_bytes, rows);
	const long long per_band = static_cast<long long>(sample) + pack_zlib_compress_bound(static_cast<int>(sample));
	const size_t packing = filtered + static_cast<size_t>(bound) + static_cast<size_t>(per_band) * bands;
	const size_t framing = 2 * static_cast<size_t>(bound) + PNG_WRITER_FRAME_BYTES;
	return packing > framing ? packing : framing;
}

bool png_writer_encode(const png_writer_context &context, const unsigned char *pixels, unsigned width, unsigned height, unsigned char **png,
	size_t *png_size)
{
	*png = nullptr;
	*png_size = 0;
	if(!pixels || !png_writer_fits(width, height))
		return false;

	int length = 0;
	unsigned char *encoded = png_writer_encode_rows(context, pixels, width, height, &length);
	if(!encoded)
		return false;
	if(length <= 0)
	{
		give_block(context, encoded);
		return false;
	}
	*png = encoded;
	*png_size = static_cast<size_t>(length);
	return true;
}

void png_writer_free(const png_writer_context &context, unsigned char *png)
{
	give_block(context, png);
}

bool png_writer_holds_pixels(const png_writer_context &context, const unsigned char *png, size_t png_size, const unsigned char *pixels, unsigned width,
	unsigned height)
{
	// This writer's shape: the signature, IHDR of 8-bit RGBA, one IDAT with
	// the whole stream, IEND (stb frames it so).
	static const unsigned char SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};
	auto word = [png](size_t at) {
		return static_cast<size_t>(png[at]) << 24 | static_cast<size_t>(png[at + 1]) << 16 | static_cast<size_t>(png[at + 2]) << 8 | png[at + 3];
	};
	if(!png || !pixels || !png_writer_fits(width, height) || png_size < PNG_WRITER_FRAME_BYTES || memcmp(png, SIGNATURE, 8) != 0 ||
		word(8) != 13 || memcmp(png + 12, "IHDR", 4) != 0 || word(16) != width || word(20) != height || png[24] != 8 || png[25] != 6)
		return false;
	const size_t idat = 8 + 12 + 13;
	const size_t stream_size = word(idat);
	if(memcmp(png + idat + 4, "IDAT", 4) != 0 || stream_size != png_size - PNG_WRITER_FRAME_BYTES)
		return false;
	const size_t row_bytes = size_t(width) * BYTES_PER_PIXEL;
	const size_t filtered_size = (row_bytes + 1) * height;
	unsigned char *rows = static_cast<unsigned char *>(take_block(context, filtered_size));
	if(!rows)
		return false;
	const bool same = pack_zlib_inflate_exact(deflate_of(context.worker), png + idat + 8, static_cast<int>(stream_size), rows, static_cast<int>(filtered_size)) &&
		png_filter_rows_give(rows, row_bytes, height, pixels);
	give_block(context, rows);
	return same;
}

bool png_writer_save(const char *path, const unsigned char *pixels, unsigned width, unsigned height)
{
	const png_writer_context context;
	unsigned char *png = nullptr;
	size_t size = 0;
	if(!path || !png_writer_encode(context, pixels, width, height, &png, &size))
		return false;
	const bool written = plat_replace_file(path, png, size) == PLAT_WRITE_DONE;
	png_writer_free(context, png);
	return written;
}
