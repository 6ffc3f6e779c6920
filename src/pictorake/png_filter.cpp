// PNG row filtering; see png_filter.h.
//
// On x86-64 (SSE2, which every such processor has) 16 bytes of a row go at a
// time; the rest of a row, and every row elsewhere, byte by byte. Both give
// the same bytes. The first pixel of a row, which has no left neighbour, is
// done on its own.
#include "png_filter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(_M_X64))
#define PNG_FILTER_SSE2 1
#include <emmintrin.h>
#endif

namespace
{

constexpr size_t BYTES_PER_PIXEL = 4;

// "up" counts at UP_WEIGHT / OTHER_WEIGHT of its sum (png_filter.h).
constexpr uint64_t UP_WEIGHT = 2;
constexpr uint64_t OTHER_WEIGHT = 3;

inline unsigned magnitude(uint8_t byte_value)
{
	const int signed_value = static_cast<int8_t>(byte_value);
	return static_cast<unsigned>(signed_value < 0 ? -signed_value : signed_value);
}

inline uint8_t average(uint8_t left, uint8_t up)
{
	return static_cast<uint8_t>((unsigned(left) + unsigned(up)) >> 1);
}

inline uint8_t paeth(uint8_t left, uint8_t up, uint8_t up_left)
{
	const int dist_left = std::abs(int(up) - int(up_left));
	const int dist_up = std::abs(int(left) - int(up_left));
	const int dist_up_left = std::abs(int(left) + int(up) - 2 * int(up_left));
	const uint8_t not_left = dist_up <= dist_up_left ? up : up_left;
	return dist_left <= dist_up && dist_left <= dist_up_left ? left : not_left;
}

// The byte of filter `type` at position i of a row, its neighbours outside the
// picture taken as 0 (the row of zeros above the first row is passed in).
inline uint8_t filtered(int type, const uint8_t *row, const uint8_t *up, size_t i)
{
	const uint8_t left = i >= BYTES_PER_PIXEL ? row[i - BYTES_PER_PIXEL] : 0;
	const uint8_t up_left = i >= BYTES_PER_PIXEL ? up[i - BYTES_PER_PIXEL] : 0;
	switch(type)
	{
	case PNG_FILTER_SUB: return static_cast<uint8_t>(row[i] - left);
	case PNG_FILTER_UP: return static_cast<uint8_t>(row[i] - up[i]);
	case PNG_FILTER_AVERAGE: return static_cast<uint8_t>(row[i] - average(left, up[i]));
	case PNG_FILTER_PAETH: return static_cast<uint8_t>(row[i] - paeth(left, up[i], up_left));
	default: return row[i];
	}
}

// Adds the magnitudes of the five filters' bytes from `begin` to `end` to
// the sums, byte by byte.
void add_sums(const uint8_t *row, const uint8_t *up, size_t begin, size_t end, uint64_t *sums)
{
	for(size_t i = begin; i < end; i++)
		for(int type = 0; type < 5; type++)
			sums[type] += magnitude(filtered(type, row, up, i));
}

#if defined(PNG_FILTER_SSE2)
inline __m128i abs_epi16(__m128i v)
{
	return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Paeth's prediction for 8 bytes widened to 16 bits.
inline __m128i paeth_epi16(__m128i a, __m128i b, __m128i c)
{
	const __m128i dist_left = abs_epi16(_mm_sub_epi16(b, c));
	const __m128i dist_up = abs_epi16(_mm_sub_epi16(a, c));
	const __m128i dist_up_left = abs_epi16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
	const __m128i not_left = _mm_or_si128(_mm_cmpgt_epi16(dist_left, dist_up), _mm_cmpgt_epi16(dist_left, dist_up_left));
	const __m128i up_left_wins = _mm_cmpgt_epi16(dist_up, dist_up_left);
	const __m128i other = _mm_or_si128(_mm_and_si128(up_left_wins, c), _mm_andnot_si128(up_left_wins, b));
	return _mm_or_si128(_mm_and_si128(not_left, other), _mm_andnot_si128(not_left, a));
}

inline __m128i load(const uint8_t *p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Filter `type`'s bytes for the 16 bytes of a row from position i.
template<int type>
inline __m128i filtered_lane(const uint8_t *row, const uint8_t *up, size_t i)
{
	const __m128i x = load(row + i);
	if(type == PNG_FILTER_NONE)
		return x;
	if(type == PNG_FILTER_UP)
		return _mm_sub_epi8(x, load(up + i));
	const __m128i a = load(row + i - BYTES_PER_PIXEL);
	if(type == PNG_FILTER_SUB)
		return _mm_sub_epi8(x, a);
	const __m128i b = load(up + i);
	if(type == PNG_FILTER_AVERAGE)
	{
		// Rounded-up mean, less one where the sum is odd: the mean rounded down.
		const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
		return _mm_sub_epi8(x, mean);
	}
	const __m128i c = load(up + i - BYTES_PER_PIXEL);
	const __m128i zero = _mm_setzero_si128();
	const __m128i paeth_low = paeth_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
	const __m128i paeth_high = paeth_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
	return _mm_sub_epi8(x, _mm_packus_epi16(paeth_low, paeth_high));
}

// Filters 16 bytes at a time from position `i` while 16 are left; returns
// where it stopped.
template<int type>
size_t filter_lanes(const uint8_t *row, const uint8_t *up, size_t i, size_t bytes, uint8_t *out)
{
	for(; i + 16 <= bytes; i += 16)
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), filtered_lane<type>(row, up, i));
	return i;
}

// The sum of the magnitudes of 16 filtered bytes read as signed values, in
// two 64-bit halves: with 128 added to each, the distance from 128.
inline __m128i magnitudes(__m128i byte_value)
{
	const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
	return _mm_sad_epu8(_mm_xor_si128(byte_value, bias), bias);
}

inline uint64_t halves(__m128i sums)
{
	return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) + static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#endif

// The sums of the magnitudes of the five filters' bytes for one row. The
// first pixel has no left neighbour and goes byte by byte, like the bytes
// after the last 16.
void row_sums(const uint8_t *row, const uint8_t *up, size_t bytes, uint64_t *sums)
{
	const size_t first = bytes < BYTES_PER_PIXEL ? bytes : BYTES_PER_PIXEL;
	for(int type = 0; type < 5; type++)
		sums[type] = 0;
	add_sums(row, up, 0, first, sums);
	size_t i = first;
#if defined(PNG_FILTER_SSE2)
	__m128i sums_wide[5] = {};
	for(; i + 16 <= bytes; i += 16)
	{
		sums_wide[PNG_FILTER_NONE] = _mm_add_epi64(sums_wide[PNG_FILTER_NONE], magnitudes(filtered_lane<PNG_FILTER_NONE>(row, up, i)));
		sums_wide[PNG_FILTER_SUB] = _mm_add_epi64(sums_wide[PNG_FILTER_SUB], magnitudes(filtered_lane<PNG_FILTER_SUB>(row, up, i)));
		sums_wide[PNG_FILTER_UP] = _mm_add_epi64(sums_wide[PNG_FILTER_UP], magnitudes(filtered_lane<PNG_FILTER_UP>(row, up, i)));
		sums_wide[PNG_FILTER_AVERAGE] = _mm_add_epi64(sums_wide[PNG_FILTER_AVERAGE], magnitudes(filtered_lane<PNG_FILTER_AVERAGE>(row, up, i)));
		sums_wide[PNG_FILTER_PAETH] = _mm_add_epi64(sums_wide[PNG_FILTER_PAETH], magnitudes(filtered_lane<PNG_FILTER_PAETH>(row, up, i)));
	}
	for(int type = 0; type < 5; type++)
		sums[type] += halves(sums_wide[type]);
#endif
	add_sums(row, up, i, bytes, sums);
}

int choose(const uint64_t *sums, uint64_t up_weight)
{
	// Weighted sums of a row of up to 2^61 bytes, each at most 128 x 5, fit in
	// 64 bits: no row of a picture the encoder takes comes near.
	int best = PNG_FILTER_NONE;
	uint64_t best_score = sums[PNG_FILTER_NONE] * OTHER_WEIGHT;
	for(int type = PNG_FILTER_SUB; type <= PNG_FILTER_PAETH; type++)
	{
		const uint64_t score = sums[type] * (type == PNG_FILTER_UP ? up_weight : OTHER_WEIGHT);
		if(score < best_score)
		{
			best = type;
			best_score = score;
		}
	}
	return best;
}

void filter_row(int type, const uint8_t *row, const uint8_t *up, size_t bytes, uint8_t *out)
{
	size_t i = 0;
#if defined(PNG_FILTER_SSE2)
	// The first pixel, which has no left neighbour, goes byte by byte.
	for(; i < bytes && i < BYTES_PER_PIXEL; i++)
		out[i] = filtered(type, row, up, i);
	switch(type)
	{
	case PNG_FILTER_SUB: i = filter_lanes<PNG_FILTER_SUB>(row, up, i, bytes, out); break;
	case PNG_FILTER_UP: i = filter_lanes<PNG_FILTER_UP>(row, up, i, bytes, out); break;
	case PNG_FILTER_AVERAGE: i = filter_lanes<PNG_FILTER_AVERAGE>(row, up, i, bytes, out); break;
	case PNG_FILTER_PAETH: i = filter_lanes<PNG_FILTER_PAETH>(row, up, i, bytes, out); break;
	default: i = filter_lanes<PNG_FILTER_NONE>(row, up, i, bytes, out); break;
	}
#endif
	for(; i < bytes; i++)
		out[i] = filtered(type, row, up, i);
}

} // namespace

bool png_filter_rows(const unsigned char *pixels, size_t row_bytes, size_t height, unsigned char *out)
{
	return png_filter_band(PNG_STRATEGY_WEIGHTED, pixels, row_bytes, 0, height, out);
}

bool png_filter_band(int strategy, const unsigned char *pixels, size_t row_bytes, size_t first, size_t count, unsigned char *out)
{
	if(strategy < 0 || strategy >= PNG_STRATEGY_COUNT)
		return false;
	if(count == 0)
		return true;
	uint8_t *zeros = nullptr;
	const uint8_t *above = nullptr;
	if(first == 0)
	{
		zeros = static_cast<uint8_t *>(calloc(row_bytes ? row_bytes : 1, 1));
		if(!zeros)
			return false;
		above = zeros;
	}
	else
		above = pixels + (first - 1) * row_bytes;
	for(size_t y = first; y < first + count; y++)
	{
		const uint8_t *row = pixels + y * row_bytes;
		uint8_t *to = out + (y - first) * (row_bytes + 1);
		int type = PNG_FILTER_NONE;
		if(strategy == PNG_STRATEGY_PAETH)
			type = PNG_FILTER_PAETH;
		else if(strategy == PNG_STRATEGY_WEIGHTED || strategy == PNG_STRATEGY_SUM)
		{
			uint64_t sums_wide[5];
			row_sums(row, above, row_bytes, sums_wide);
			type = choose(sums_wide, strategy == PNG_STRATEGY_WEIGHTED ? UP_WEIGHT : OTHER_WEIGHT);
		}
		to[0] = static_cast<uint8_t>(type);
		filter_row(type, row, above, row_bytes, to + 1);
		above = row;
	}
	free(zeros);
	return true;
}

bool png_filter_rows_give(const unsigned char *filtered, size_t row_bytes, size_t height, const unsigned char *pixels)
{
	// Row by row from the top: where every row above came back exactly, a
	// row filtered alike gives the same bytes only when it is the same row.
	uint8_t *zeros = static_cast<uint8_t *>(calloc(row_bytes ? row_bytes : 1, 1));
	uint8_t *again = static_cast<uint8_t *>(malloc(row_bytes ? row_bytes : 1));
	bool same = zeros && again;
	const uint8_t *above = zeros;
	for(size_t y = 0; same && y < height; y++)
	{
		const uint8_t *stored = filtered + y * (row_bytes + 1);
		const uint8_t *row = pixels + y * row_bytes;
		const int type = stored[0];
		if(type > PNG_FILTER_PAETH)
		{
			same = false;
			break;
		}
		filter_row(type, row, above, row_bytes, again);
		same = memcmp(again, stored + 1, row_bytes) == 0;
		above = row;
	}
	free(zeros);
	free(again);
	return same;
}
