// PNG row filtering (filter method 0 of the PNG format): each row of an
// 8-bit RGBA picture is stored as one filter-type byte and the row's bytes
// after that filter, and the filter is chosen row by row.
//
// The choice: the least sum of the magnitudes of the filtered bytes read as
// signed values, with the "up" filter's sum counted at two thirds; on a tie
// the lower type number. The plain least sum (what libpng and Pillow choose
// by) does not see that deflate finds long matches in rows filtered with "up"
// where a row repeats the structure of the one above, as the tiles of a
// tileset do: the weight buys bytes there at the same deflate level, and
// costs a few on pictures of fine noise everywhere (bench/NOTES.md).
#ifndef PICTORAKE_PNG_FILTER_H
#define PICTORAKE_PNG_FILTER_H

#include <cstddef>

// The five filter types, as the PNG format numbers them.
enum
{
	PNG_FILTER_NONE = 0,
	PNG_FILTER_SUB = 1,
	PNG_FILTER_UP = 2,
	PNG_FILTER_AVERAGE = 3,
	PNG_FILTER_PAETH = 4,
};

// Filters `height` rows of `row_bytes` bytes each (width * 4, rows top to
// bottom, no gap between them) from `pixels` into `out`, which receives
// (row_bytes + 1) * height bytes: each row's filter type, then its filtered
// bytes. `out` must not overlap `pixels`. The first row is filtered as if a row
// of zeros were above it. The same pixels always give the same bytes. False
// only when the memory for that row of zeros cannot be had.
bool png_filter_rows(const unsigned char *pixels, size_t row_bytes, size_t height, unsigned char *out);

// Ways of choosing each row's filter. Which one a picture gets is the PNG
// writer's choice (png_writer.cpp), made by trying them on a sample of its
// rows; each gives valid filtered rows for any picture.
enum
{
	PNG_STRATEGY_WEIGHTED = 0, // the least sum, "up" at two thirds (above)
	PNG_STRATEGY_NONE, // no filter on any row: where the pixels repeat exactly, deflate finds more
	PNG_STRATEGY_SUM, // the plain least sum, as libpng and Pillow choose
	PNG_STRATEGY_PAETH, // paeth on every row
	PNG_STRATEGY_COUNT,
};

// Filters rows `first` to `first + count - 1` of a picture whose rows of
// `row_bytes` bytes start at `pixels`, choosing by `strategy`, into `out`,
// which receives (row_bytes + 1) * count bytes. Row `first` is filtered
// against row `first - 1` (a row of zeros for the first row), so a picture
// filtered band by band gives the bytes of png_filter_rows with the same
// strategy. False when the memory for the row of zeros cannot be had or the
// strategy is not one of the above.
bool png_filter_band(int strategy, const unsigned char *pixels, size_t row_bytes, size_t first, size_t count, unsigned char *out);

// Whether the filtered rows in `filtered` ((row_bytes + 1) * height bytes, each
// row behind its filter type) give back exactly the `height` rows of
// `row_bytes` bytes at `pixels`: each row of the pixels, filtered as its
// filtered row says, gives that row's bytes, and the filter of every row is
// one of the five. False also when the memory for a row cannot be had.
bool png_filter_rows_give(const unsigned char *filtered, size_t row_bytes, size_t height, const unsigned char *pixels);

#endif
