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

inline unsigned magnitude(uint8_t Filtered)
{
	const int Signed = static_cast<int8_t>(Filtered);
	return static_cast<unsigned>(Signed < 0 ? -Signed : Signed);
}

inline uint8_t average(uint8_t Left, uint8_t Up)
{
	return static_cast<uint8_t>((unsigned(Left) + unsigned(Up)) >> 1);
}

inline uint8_t paeth(uint8_t Left, uint8_t Up, uint8_t UpLeft)
{
	const int DistLeft = std::abs(int(Up) - int(UpLeft));
	const int DistUp = std::abs(int(Left) - int(UpLeft));
	const int DistUpLeft = std::abs(int(Left) + int(Up) - 2 * int(UpLeft));
	const uint8_t NotLeft = DistUp <= DistUpLeft ? Up : UpLeft;
	return DistLeft <= DistUp && DistLeft <= DistUpLeft ? Left : NotLeft;
}

// The byte of filter `Type` at position i of a row, its neighbours outside the
// picture taken as 0 (the row of zeros above the first row is passed in).
inline uint8_t filtered(int Type, const uint8_t *Row, const uint8_t *Up, size_t i)
{
	const uint8_t Left = i >= BYTES_PER_PIXEL ? Row[i - BYTES_PER_PIXEL] : 0;
	const uint8_t UpLeft = i >= BYTES_PER_PIXEL ? Up[i - BYTES_PER_PIXEL] : 0;
	switch(Type)
	{
	case PNG_FILTER_SUB: return static_cast<uint8_t>(Row[i] - Left);
	case PNG_FILTER_UP: return static_cast<uint8_t>(Row[i] - Up[i]);
	case PNG_FILTER_AVERAGE: return static_cast<uint8_t>(Row[i] - average(Left, Up[i]));
	case PNG_FILTER_PAETH: return static_cast<uint8_t>(Row[i] - paeth(Left, Up[i], UpLeft));
	default: return Row[i];
	}
}

// Adds the magnitudes of the five filters' bytes from `Begin` to `End` to
// the sums, byte by byte.
void add_sums(const uint8_t *Row, const uint8_t *Up, size_t Begin, size_t End, uint64_t *pSums)
{
	for(size_t i = Begin; i < End; i++)
		for(int Type = 0; Type < 5; Type++)
			pSums[Type] += magnitude(filtered(Type, Row, Up, i));
}

#if defined(PNG_FILTER_SSE2)
inline __m128i abs_epi16(__m128i v)
{
	return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

// Paeth's prediction for 8 bytes widened to 16 bits.
inline __m128i paeth_epi16(__m128i a, __m128i b, __m128i c)
{
	const __m128i DistLeft = abs_epi16(_mm_sub_epi16(b, c));
	const __m128i DistUp = abs_epi16(_mm_sub_epi16(a, c));
	const __m128i DistUpLeft = abs_epi16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
	const __m128i NotLeft = _mm_or_si128(_mm_cmpgt_epi16(DistLeft, DistUp), _mm_cmpgt_epi16(DistLeft, DistUpLeft));
	const __m128i UpLeftWins = _mm_cmpgt_epi16(DistUp, DistUpLeft);
	const __m128i Other = _mm_or_si128(_mm_and_si128(UpLeftWins, c), _mm_andnot_si128(UpLeftWins, b));
	return _mm_or_si128(_mm_and_si128(NotLeft, Other), _mm_andnot_si128(NotLeft, a));
}

inline __m128i load(const uint8_t *p)
{
	return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Filter `Type`'s bytes for the 16 bytes of a row from position i.
template<int Type>
inline __m128i filtered_lane(const uint8_t *Row, const uint8_t *Up, size_t i)
{
	const __m128i x = load(Row + i);
	if(Type == PNG_FILTER_NONE)
		return x;
	if(Type == PNG_FILTER_UP)
		return _mm_sub_epi8(x, load(Up + i));
	const __m128i a = load(Row + i - BYTES_PER_PIXEL);
	if(Type == PNG_FILTER_SUB)
		return _mm_sub_epi8(x, a);
	const __m128i b = load(Up + i);
	if(Type == PNG_FILTER_AVERAGE)
	{
		// Rounded-up mean, less one where the sum is odd: the mean rounded down.
		const __m128i Mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
		return _mm_sub_epi8(x, Mean);
	}
	const __m128i c = load(Up + i - BYTES_PER_PIXEL);
	const __m128i Zero = _mm_setzero_si128();
	const __m128i PaethLow = paeth_epi16(_mm_unpacklo_epi8(a, Zero), _mm_unpacklo_epi8(b, Zero), _mm_unpacklo_epi8(c, Zero));
	const __m128i PaethHigh = paeth_epi16(_mm_unpackhi_epi8(a, Zero), _mm_unpackhi_epi8(b, Zero), _mm_unpackhi_epi8(c, Zero));
	return _mm_sub_epi8(x, _mm_packus_epi16(PaethLow, PaethHigh));
}

// Filters 16 bytes at a time from position `i` while 16 are left; returns
// where it stopped.
template<int Type>
size_t filter_lanes(const uint8_t *Row, const uint8_t *Up, size_t i, size_t Bytes, uint8_t *pOut)
{
	for(; i + 16 <= Bytes; i += 16)
		_mm_storeu_si128(reinterpret_cast<__m128i *>(pOut + i), filtered_lane<Type>(Row, Up, i));
	return i;
}

// The sum of the magnitudes of 16 filtered bytes read as signed values, in
// two 64-bit halves: with 128 added to each, the distance from 128.
inline __m128i magnitudes(__m128i Filtered)
{
	const __m128i Bias = _mm_set1_epi8(static_cast<char>(0x80));
	return _mm_sad_epu8(_mm_xor_si128(Filtered, Bias), Bias);
}

inline uint64_t halves(__m128i Sums)
{
	return static_cast<uint64_t>(_mm_cvtsi128_si64(Sums)) + static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(Sums, Sums)));
}
#endif

// The sums of the magnitudes of the five filters' bytes for one row. The
// first pixel has no left neighbour and goes byte by byte, like the bytes
// after the last 16.
void row_sums(const uint8_t *Row, const uint8_t *Up, size_t Bytes, uint64_t *pSums)
{
	const size_t First = Bytes < BYTES_PER_PIXEL ? Bytes : BYTES_PER_PIXEL;
	for(int Type = 0; Type < 5; Type++)
		pSums[Type] = 0;
	add_sums(Row, Up, 0, First, pSums);
	size_t i = First;
#if defined(PNG_FILTER_SSE2)
	__m128i aSums[5] = {};
	for(; i + 16 <= Bytes; i += 16)
	{
		aSums[PNG_FILTER_NONE] = _mm_add_epi64(aSums[PNG_FILTER_NONE], magnitudes(filtered_lane<PNG_FILTER_NONE>(Row, Up, i)));
		aSums[PNG_FILTER_SUB] = _mm_add_epi64(aSums[PNG_FILTER_SUB], magnitudes(filtered_lane<PNG_FILTER_SUB>(Row, Up, i)));
		aSums[PNG_FILTER_UP] = _mm_add_epi64(aSums[PNG_FILTER_UP], magnitudes(filtered_lane<PNG_FILTER_UP>(Row, Up, i)));
		aSums[PNG_FILTER_AVERAGE] = _mm_add_epi64(aSums[PNG_FILTER_AVERAGE], magnitudes(filtered_lane<PNG_FILTER_AVERAGE>(Row, Up, i)));
		aSums[PNG_FILTER_PAETH] = _mm_add_epi64(aSums[PNG_FILTER_PAETH], magnitudes(filtered_lane<PNG_FILTER_PAETH>(Row, Up, i)));
	}
	for(int Type = 0; Type < 5; Type++)
		pSums[Type] += halves(aSums[Type]);
#endif
	add_sums(Row, Up, i, Bytes, pSums);
}

int choose(const uint64_t *pSums, uint64_t UpWeight)
{
	// Weighted sums of a row of up to 2^61 bytes, each at most 128 x 5, fit in
	// 64 bits: no row of a picture the encoder takes comes near.
	int Best = PNG_FILTER_NONE;
	uint64_t BestScore = pSums[PNG_FILTER_NONE] * OTHER_WEIGHT;
	for(int Type = PNG_FILTER_SUB; Type <= PNG_FILTER_PAETH; Type++)
	{
		const uint64_t Score = pSums[Type] * (Type == PNG_FILTER_UP ? UpWeight : OTHER_WEIGHT);
		if(Score < BestScore)
		{
			Best = Type;
			BestScore = Score;
		}
	}
	return Best;
}

void filter_row(int Type, const uint8_t *Row, const uint8_t *Up, size_t Bytes, uint8_t *pOut)
{
	size_t i = 0;
#if defined(PNG_FILTER_SSE2)
	// The first pixel, which has no left neighbour, goes byte by byte.
	for(; i < Bytes && i < BYTES_PER_PIXEL; i++)
		pOut[i] = filtered(Type, Row, Up, i);
	switch(Type)
	{
	case PNG_FILTER_SUB: i = filter_lanes<PNG_FILTER_SUB>(Row, Up, i, Bytes, pOut); break;
	case PNG_FILTER_UP: i = filter_lanes<PNG_FILTER_UP>(Row, Up, i, Bytes, pOut); break;
	case PNG_FILTER_AVERAGE: i = filter_lanes<PNG_FILTER_AVERAGE>(Row, Up, i, Bytes, pOut); break;
	case PNG_FILTER_PAETH: i = filter_lanes<PNG_FILTER_PAETH>(Row, Up, i, Bytes, pOut); break;
	default: i = filter_lanes<PNG_FILTER_NONE>(Row, Up, i, Bytes, pOut); break;
	}
#endif
	for(; i < Bytes; i++)
		pOut[i] = filtered(Type, Row, Up, i);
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
	uint8_t *pZeros = nullptr;
	const uint8_t *pAbove = nullptr;
	if(first == 0)
	{
		pZeros = static_cast<uint8_t *>(calloc(row_bytes ? row_bytes : 1, 1));
		if(!pZeros)
			return false;
		pAbove = pZeros;
	}
	else
		pAbove = pixels + (first - 1) * row_bytes;
	for(size_t y = first; y < first + count; y++)
	{
		const uint8_t *pRow = pixels + y * row_bytes;
		uint8_t *pTo = out + (y - first) * (row_bytes + 1);
		int Type = PNG_FILTER_NONE;
		if(strategy == PNG_STRATEGY_PAETH)
			Type = PNG_FILTER_PAETH;
		else if(strategy == PNG_STRATEGY_WEIGHTED || strategy == PNG_STRATEGY_SUM)
		{
			uint64_t aSums[5];
			row_sums(pRow, pAbove, row_bytes, aSums);
			Type = choose(aSums, strategy == PNG_STRATEGY_WEIGHTED ? UP_WEIGHT : OTHER_WEIGHT);
		}
		pTo[0] = static_cast<uint8_t>(Type);
		filter_row(Type, pRow, pAbove, row_bytes, pTo + 1);
		pAbove = pRow;
	}
	free(pZeros);
	return true;
}
