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

// The filtered byte of filter `Type` at position i of a row, where `Left`,
// `Up` and `UpLeft` are its neighbours (0 outside the picture).
inline uint8_t filtered(int Type, uint8_t Byte, uint8_t Left, uint8_t Up, uint8_t UpLeft)
{
	switch(Type)
	{
	case PNG_FILTER_SUB: return static_cast<uint8_t>(Byte - Left);
	case PNG_FILTER_UP: return static_cast<uint8_t>(Byte - Up);
	case PNG_FILTER_AVERAGE: return static_cast<uint8_t>(Byte - average(Left, Up));
	case PNG_FILTER_PAETH: return static_cast<uint8_t>(Byte - paeth(Left, Up, UpLeft));
	default: return Byte;
	}
}

#if defined(PNG_FILTER_SSE2)
// The five predictions and filtered bytes of 16 bytes at once.
struct CLanes
{
	__m128i m_Row, m_Sub, m_Up, m_Average, m_Paeth;
};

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

inline CLanes lanes(const uint8_t *Row, const uint8_t *Up, size_t i)
{
	return {filtered_lane<PNG_FILTER_NONE>(Row, Up, i), filtered_lane<PNG_FILTER_SUB>(Row, Up, i), filtered_lane<PNG_FILTER_UP>(Row, Up, i),
		filtered_lane<PNG_FILTER_AVERAGE>(Row, Up, i), filtered_lane<PNG_FILTER_PAETH>(Row, Up, i)};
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

// The sums of the magnitudes of the five filters' bytes for one row.
void row_sums(const uint8_t *Row, const uint8_t *Up, size_t Bytes, uint64_t *pSums)
{
	const size_t First = Bytes < BYTES_PER_PIXEL ? Bytes : BYTES_PER_PIXEL;
	for(int Type = 0; Type < 5; Type++)
		pSums[Type] = 0;
	for(size_t i = 0; i < First; i++)
		for(int Type = 0; Type < 5; Type++)
			pSums[Type] += magnitude(filtered(Type, Row[i], 0, Up[i], 0));

	size_t i = First;
#if defined(PNG_FILTER_SSE2)
	__m128i None = _mm_setzero_si128(), Sub = None, Vertical = None, Average = None, Paeth = None;
	for(; i + 16 <= Bytes; i += 16)
	{
		const CLanes Lanes = lanes(Row, Up, i);
		None = _mm_add_epi64(None, magnitudes(Lanes.m_Row));
		Sub = _mm_add_epi64(Sub, magnitudes(Lanes.m_Sub));
		Vertical = _mm_add_epi64(Vertical, magnitudes(Lanes.m_Up));
		Average = _mm_add_epi64(Average, magnitudes(Lanes.m_Average));
		Paeth = _mm_add_epi64(Paeth, magnitudes(Lanes.m_Paeth));
	}
	pSums[PNG_FILTER_NONE] += halves(None);
	pSums[PNG_FILTER_SUB] += halves(Sub);
	pSums[PNG_FILTER_UP] += halves(Vertical);
	pSums[PNG_FILTER_AVERAGE] += halves(Average);
	pSums[PNG_FILTER_PAETH] += halves(Paeth);
#endif
	for(; i < Bytes; i++)
		for(int Type = 0; Type < 5; Type++)
			pSums[Type] += magnitude(filtered(Type, Row[i], Row[i - BYTES_PER_PIXEL], Up[i], Up[i - BYTES_PER_PIXEL]));
}

int choose(const uint64_t *pSums)
{
	// Weighted sums of a row of up to 2^61 bytes, each at most 128 x 5, fit in
	// 64 bits: no row of a picture the encoder takes comes near.
	int Best = PNG_FILTER_NONE;
	uint64_t BestScore = pSums[PNG_FILTER_NONE] * OTHER_WEIGHT;
	for(int Type = PNG_FILTER_SUB; Type <= PNG_FILTER_PAETH; Type++)
	{
		const uint64_t Score = pSums[Type] * (Type == PNG_FILTER_UP ? UP_WEIGHT : OTHER_WEIGHT);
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
	const size_t First = Bytes < BYTES_PER_PIXEL ? Bytes : BYTES_PER_PIXEL;
	for(size_t i = 0; i < First; i++)
		pOut[i] = filtered(Type, Row[i], 0, Up[i], 0);
	size_t i = First;
#if defined(PNG_FILTER_SSE2)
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
		pOut[i] = filtered(Type, Row[i], Row[i - BYTES_PER_PIXEL], Up[i], Up[i - BYTES_PER_PIXEL]);
}

} // namespace

bool png_filter_rows(const unsigned char *pixels, size_t row_bytes, size_t height, unsigned char *out)
{
	if(height == 0)
		return true;
	uint8_t *pZeros = static_cast<uint8_t *>(calloc(row_bytes ? row_bytes : 1, 1));
	if(!pZeros)
		return false;
	const uint8_t *pAbove = pZeros;
	for(size_t y = 0; y < height; y++)
	{
		const uint8_t *pRow = pixels + y * row_bytes;
		uint8_t *pTo = out + y * (row_bytes + 1);
		uint64_t aSums[5];
		row_sums(pRow, pAbove, row_bytes, aSums);
		const int Type = choose(aSums);
		pTo[0] = static_cast<uint8_t>(Type);
		filter_row(Type, pRow, pAbove, row_bytes, pTo + 1);
		pAbove = pRow;
	}
	free(pZeros);
	return true;
}
