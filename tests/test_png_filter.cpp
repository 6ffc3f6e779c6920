// PNG row filtering: the bytes are the PNG format's filters of each row, the
// vector path and the byte-by-byte path agree at every row length, and the
// choice between filters follows its weighted sums.
#include <pictorake/png_filter.h>

#include <gtest/gtest.h>

#include "png_decode.h"
#include "support/noise.h"
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// The format's own definitions, one byte at a time: `a` left, `b` above, `c`
// above left, 0 outside the picture.
uint8_t ReferenceFiltered(int Type, const uint8_t *pRow, const uint8_t *pAbove, size_t i)
{
	const int x = pRow[i];
	const int a = i >= 4 ? pRow[i - 4] : 0;
	const int b = pAbove ? pAbove[i] : 0;
	const int c = pAbove && i >= 4 ? pAbove[i - 4] : 0;
	switch(Type)
	{
	case PNG_FILTER_SUB: return uint8_t(x - a);
	case PNG_FILTER_UP: return uint8_t(x - b);
	case PNG_FILTER_AVERAGE: return uint8_t(x - (a + b) / 2);
	case PNG_FILTER_PAETH: return uint8_t(x - test_paeth_prediction(a, b, c));
	default: return uint8_t(x);
	}
}

std::vector<uint8_t> ReferenceStrategyRows(int Strategy, const std::vector<uint8_t> &vPixels, size_t RowBytes, size_t Height);

// Each row's filter chosen by the least sum of |signed byte|, "up" counted at
// two thirds, the lower type number on a tie.
std::vector<uint8_t> ReferenceRows(const std::vector<uint8_t> &vPixels, size_t RowBytes, size_t Height)
{
	return ReferenceStrategyRows(PNG_STRATEGY_WEIGHTED, vPixels, RowBytes, Height);
}

std::vector<uint8_t> Filter(const std::vector<uint8_t> &vPixels, size_t RowBytes, size_t Height)
{
	std::vector<uint8_t> vOut((RowBytes + 1) * Height, 0xEE);
	EXPECT_TRUE(png_filter_rows(vPixels.data(), RowBytes, Height, vOut.data()));
	return vOut;
}

// Pictures that drive every filter and every branch of paeth: noise of the
// whole byte range, flat areas (every paeth distance tied), smooth ramps, rows
// copied from above, rows one off from above, rows of the mean of left and
// above, and a mix row by row.
std::vector<uint8_t> Picture(const std::string &Kind, unsigned Width, unsigned Height)
{
	const size_t RowBytes = size_t(Width) * 4;
	std::vector<uint8_t> vPixels = test_noise_bytes(RowBytes * Height, Width * 131 + Height);
	for(size_t y = 0; y < Height; y++)
		for(size_t i = 0; i < RowBytes; i++)
		{
			uint8_t &Byte = vPixels[y * RowBytes + i];
			const uint8_t Above = y ? vPixels[(y - 1) * RowBytes + i] : 0;
			if(Kind == "flat")
				Byte = uint8_t(0x80 + (i & 3));
			else if(Kind == "ramps")
				Byte = uint8_t(i / 4 * 3 + y * 5 + (i & 3) * 60);
			else if(Kind == "copies" && y % 2)
				Byte = Above;
			else if(Kind == "one off" && y)
				Byte = uint8_t(Above + 1);
			else if(Kind == "mixed" && y % 3 == 1)
				Byte = uint8_t(Above + (Byte & 7) - 3);
			else if(Kind == "mixed" && y % 3 == 2)
				Byte = uint8_t(i / 4 * 7);
			else if(Kind == "means" && y)
				Byte = uint8_t(((i >= 4 ? vPixels[y * RowBytes + i - 4] : 0) + Above) / 2);
		}
	return vPixels;
}

} // namespace

// Every row length around the 16-byte steps and the first pixel, on every kind
// of picture, gives the format's bytes for the filter the choice names.
TEST(PngFilter, RowsAreTheFormatsFiltersOfTheChosenType)
{
	const unsigned aWidths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 257};
	for(const char *pKind : {"noise", "flat", "ramps", "copies", "one off", "means", "mixed"})
		for(unsigned Width : aWidths)
		{
			SCOPED_TRACE(std::string(pKind) + ", width " + std::to_string(Width));
			const unsigned Height = 7;
			const std::vector<uint8_t> vPixels = Picture(pKind, Width, Height);
			EXPECT_EQ(Filter(vPixels, size_t(Width) * 4, Height), ReferenceRows(vPixels, size_t(Width) * 4, Height));
		}
}

// The weight on "up": a row that costs as much under "none" as under "up"
// (the row above is zeros) takes "up", where the plain least sum would keep
// "none"; a row far cheaper under another filter takes that one.
TEST(PngFilter, UpWinsTiesAndLosesToAFarCheaperFilter)
{
	struct CCase
	{
		const char *m_pName;
		std::vector<uint8_t> m_Row1;
		int m_Expected;
	};
	const size_t RowBytes = 64;
	std::vector<uint8_t> Ramp(RowBytes), Noise = test_noise_bytes(RowBytes, 9);
	for(size_t i = 0; i < RowBytes; i++)
		Ramp[i] = uint8_t(i / 4 * 2 + 40);
	const CCase aCases[] = {
		{"noise under zeros: none and up tie", Noise, PNG_FILTER_UP},
		{"a ramp under zeros: sub", Ramp, PNG_FILTER_SUB},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		std::vector<uint8_t> vPixels(RowBytes, 0);
		vPixels.insert(vPixels.end(), Case.m_Row1.begin(), Case.m_Row1.end());
		const std::vector<uint8_t> vOut = Filter(vPixels, RowBytes, 2);
		EXPECT_EQ(vOut[RowBytes + 1], Case.m_Expected);
	}
}

// Nothing is written past the rows, and no rows at all is no work.
TEST(PngFilter, WritesExactlyTheRows)
{
	const std::vector<uint8_t> vPixels = Picture("mixed", 5, 3);
	std::vector<uint8_t> vOut(21 * 3 + 8, 0xEE);
	ASSERT_TRUE(png_filter_rows(vPixels.data(), 20, 3, vOut.data()));
	EXPECT_EQ(std::vector<uint8_t>(vOut.end() - 8, vOut.end()), std::vector<uint8_t>(8, 0xEE));
	EXPECT_TRUE(png_filter_rows(vPixels.data(), 20, 0, vOut.data()));
}

// Paeth's tie of above with above-left, where the byte-by-byte path filters:
// the last pixel of a row of 6, past the 16 bytes that go at a time. In this
// picture, found by search, byte 21 of the second row is the row's one byte
// whose distances to above and to above-left tie (above-left is not above).
// Taking above there, as the format says, leaves paeth dearer than "up", which
// the row takes; taking above-left would have made paeth the cheaper.
TEST(PngFilter, PaethTieOfAboveWithAboveLeftInTheTail)
{
	const size_t RowBytes = 6 * 4;
	const std::vector<uint8_t> vPixels = {
		4, 1, 4, 5, 2, 1, 5, 0, 0, 0, 1, 1, 5, 4, 2, 3, 5, 3, 0, 5, 3, 1, 2, 5,
		3, 3, 4, 4, 2, 4, 3, 3, 0, 5, 3, 4, 0, 5, 4, 3, 1, 4, 2, 4, 5, 5, 1, 3};
	std::vector<size_t> vTies;
	for(size_t i = 4; i < RowBytes; i++)
	{
		const int a = vPixels[RowBytes + i - 4], b = vPixels[i], c = vPixels[i - 4];
		const int DistLeft = abs(b - c), DistUp = abs(a - c), DistUpLeft = abs(a + b - 2 * c);
		if(DistUp == DistUpLeft && DistLeft > DistUp && b != c)
			vTies.push_back(i);
	}
	ASSERT_EQ(vTies, std::vector<size_t>{21});

	const std::vector<uint8_t> vOut = Filter(vPixels, RowBytes, 2);
	EXPECT_EQ(vOut, ReferenceRows(vPixels, RowBytes, 2));
	EXPECT_EQ(vOut[RowBytes + 1], PNG_FILTER_UP);
}

// The strategies of choosing each row's filter, and pictures filtered band by
// band.
namespace
{

// The rows as `Strategy` chooses them: no filter, paeth on every row, or the
// least sum of |signed byte| with "up" at two thirds (weighted) or not (the
// plain sum), the lower type number on a tie.
std::vector<uint8_t> ReferenceStrategyRows(int Strategy, const std::vector<uint8_t> &vPixels, size_t RowBytes, size_t Height)
{
	std::vector<uint8_t> vOut;
	for(size_t y = 0; y < Height; y++)
	{
		const uint8_t *pRow = &vPixels[y * RowBytes];
		const uint8_t *pAbove = y ? pRow - RowBytes : nullptr;
		int Best = Strategy == PNG_STRATEGY_PAETH ? PNG_FILTER_PAETH : PNG_FILTER_NONE;
		if(Strategy == PNG_STRATEGY_WEIGHTED || Strategy == PNG_STRATEGY_SUM)
		{
			uint64_t BestScore = UINT64_MAX;
			for(int Type = 0; Type < 5; Type++)
			{
				uint64_t Sum = 0;
				for(size_t i = 0; i < RowBytes; i++)
					Sum += uint64_t(abs(int(int8_t(ReferenceFiltered(Type, pRow, pAbove, i)))));
				const uint64_t Score = Sum * (Type == PNG_FILTER_UP && Strategy == PNG_STRATEGY_WEIGHTED ? 2 : 3);
				if(Score < BestScore)
				{
					Best = Type;
					BestScore = Score;
				}
			}
		}
		vOut.push_back(uint8_t(Best));
		for(size_t i = 0; i < RowBytes; i++)
			vOut.push_back(ReferenceFiltered(Best, pRow, pAbove, i));
	}
	return vOut;
}

void PutWord(std::vector<uint8_t> &vOut, uint32_t Word)
{
	for(int Shift = 24; Shift >= 0; Shift -= 8)
		vOut.push_back(uint8_t(Word >> Shift));
}

void PutChunk(std::vector<uint8_t> &vOut, const char *pType, const std::vector<uint8_t> &vData)
{
	PutWord(vOut, uint32_t(vData.size()));
	std::vector<uint8_t> vBody(pType, pType + 4);
	vBody.insert(vBody.end(), vData.begin(), vData.end());
	vOut.insert(vOut.end(), vBody.begin(), vBody.end());
	PutWord(vOut, uint32_t(crc32(0, vBody.data(), uInt(vBody.size()))));
}

// Filtered rows framed as an 8-bit RGBA PNG, deflated by zlib, for libpng to
// undo the filters.
std::vector<uint8_t> FramedPng(const std::vector<uint8_t> &vFiltered, unsigned Width, unsigned Height)
{
	std::vector<uint8_t> vPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
	std::vector<uint8_t> vHeader;
	PutWord(vHeader, Width);
	PutWord(vHeader, Height);
	vHeader.insert(vHeader.end(), {8, 6, 0, 0, 0});
	PutChunk(vPng, "IHDR", vHeader);
	uLongf Size = compressBound(uLong(vFiltered.size()));
	std::vector<uint8_t> vPacked(Size);
	EXPECT_EQ(compress(vPacked.data(), &Size, vFiltered.data(), uLong(vFiltered.size())), Z_OK);
	vPacked.resize(Size);
	PutChunk(vPng, "IDAT", vPacked);
	PutChunk(vPng, "IEND", {});
	return vPng;
}

} // namespace

// Every strategy gives its rows at every shape it can meet: one row, one
// column, and widths around the 16-byte steps; libpng undoes them to the exact
// pixels; and the picture filtered in two bands, split after any row, gives
// the bytes of the whole.
TEST(PngFilterStrategy, EveryStrategyDecodesBackAndBandsJoin)
{
	struct CShape
	{
		unsigned m_Width;
		unsigned m_Height;
	};
	std::vector<CShape> vShapes = {{1, 1}, {1, 9}, {300, 1}};
	for(unsigned Width : {2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 33u})
		vShapes.push_back({Width, 6});
	for(int Strategy = 0; Strategy < PNG_STRATEGY_COUNT; Strategy++)
		for(const char *pKind : {"noise", "copies", "mixed"})
			for(const CShape &Shape : vShapes)
			{
				SCOPED_TRACE("strategy " + std::to_string(Strategy) + ", " + pKind + ", " + std::to_string(Shape.m_Width) + "x" + std::to_string(Shape.m_Height));
				const size_t RowBytes = size_t(Shape.m_Width) * 4;
				const std::vector<uint8_t> vPixels = Picture(pKind, Shape.m_Width, Shape.m_Height);
				std::vector<uint8_t> vWhole((RowBytes + 1) * Shape.m_Height, 0xEE);
				ASSERT_TRUE(png_filter_band(Strategy, vPixels.data(), RowBytes, 0, Shape.m_Height, vWhole.data()));
				EXPECT_EQ(vWhole, ReferenceStrategyRows(Strategy, vPixels, RowBytes, Shape.m_Height));
				const std::vector<uint8_t> vPng = FramedPng(vWhole, Shape.m_Width, Shape.m_Height);
				test_expect_tool_png(test_decode_png_bytes(vPng.data(), vPng.size()), Shape.m_Width, Shape.m_Height, vPixels);
				for(size_t Split = 1; Split < Shape.m_Height; Split++)
				{
					std::vector<uint8_t> vBands(vWhole.size(), 0xEE);
					ASSERT_TRUE(png_filter_band(Strategy, vPixels.data(), RowBytes, 0, Split, vBands.data()));
					ASSERT_TRUE(png_filter_band(Strategy, vPixels.data(), RowBytes, Split, Shape.m_Height - Split, vBands.data() + Split * (RowBytes + 1)));
					EXPECT_EQ(vBands, vWhole) << "split after row " << Split;
				}
			}
	// The weighted choice is what png_filter_rows makes.
	const std::vector<uint8_t> vPixels = Picture("mixed", 17, 5);
	std::vector<uint8_t> vBand(69 * 5);
	ASSERT_TRUE(png_filter_band(PNG_STRATEGY_WEIGHTED, vPixels.data(), 68, 0, 5, vBand.data()));
	EXPECT_EQ(vBand, Filter(vPixels, 68, 5));
	EXPECT_FALSE(png_filter_band(PNG_STRATEGY_COUNT, vPixels.data(), 68, 0, 5, vBand.data()));
}
