// The PNG writer: what it encodes decodes to the same pixels, what it refuses
// it refuses before reading a pixel, and a write that fails leaves the older
// file untouched.
#include <base/deflate.h>
#include <pictorake/png_writer.h>
#include <pictorake/buffer_stock.h>
#include <pictorake/work_pool.h>

#include <gtest/gtest.h>

#include "png_decode.h"
#include "support/failing_allocations.h"
#include "support/files.h"
#include "support/noise.h"
#include "support/temp_folder.h"
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The decoder's own width limit (a million pixels) is lifted here, so this one
// reads a single-row picture of any width the format allows.
struct CMemoryReader
{
	const unsigned char *m_pData;
	size_t m_Size;
	size_t m_Pos;
};

void ReadFromMemory(png_structp pPng, png_bytep pOut, png_size_t Length)
{
	CMemoryReader *pReader = static_cast<CMemoryReader *>(png_get_io_ptr(pPng));
	if(pReader->m_Size - pReader->m_Pos < Length)
		png_error(pPng, "read past the end");
	memcpy(pOut, pReader->m_pData + pReader->m_Pos, Length);
	pReader->m_Pos += Length;
}

CDecodedPng DecodeWideRow(const unsigned char *pPng, size_t Size)
{
	CDecodedPng Result;
	png_structp pRead = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
	png_infop pInfo = png_create_info_struct(pRead);
	CMemoryReader Reader = {pPng, Size, 0};
	if(setjmp(png_jmpbuf(pRead)))
	{
		png_destroy_read_struct(&pRead, &pInfo, nullptr);
		Result.m_Ok = false;
		return Result;
	}
	png_set_user_limits(pRead, 0x7fffffff, 0x7fffffff);
	png_set_read_fn(pRead, &Reader, ReadFromMemory);
	png_read_info(pRead, pInfo);
	Result.m_Width = png_get_image_width(pRead, pInfo);
	Result.m_Height = png_get_image_height(pRead, pInfo);
	Result.m_BitDepth = png_get_bit_depth(pRead, pInfo);
	Result.m_ColourType = png_get_color_type(pRead, pInfo);
	Result.m_Interlace = png_get_interlace_type(pRead, pInfo);
	if(Result.m_Height == 1)
	{
		Result.m_Rgba.resize(png_get_rowbytes(pRead, pInfo));
		png_read_row(pRead, Result.m_Rgba.data(), nullptr);
		png_read_end(pRead, nullptr);
		Result.m_Ok = true;
	}
	png_destroy_read_struct(&pRead, &pInfo, nullptr);
	return Result;
}

class PngWriterFiles : public ::testing::Test
{
protected:
	CTempFolder m_Folder{"pictorake-png"};

	std::string Path(const char *pName) const { return m_Folder.Path(pName); }
	std::vector<std::string> Tree() const { return test_list_tree(m_Folder.Path()); }
};

// Limits every file this process writes to `Bytes` for the object's life; a
// write past it fails with EFBIG instead of raising SIGXFSZ.
class CFileSizeLimit
{
	struct rlimit m_Saved;
	void (*m_pSavedHandler)(int);

public:
	explicit CFileSizeLimit(rlim_t Bytes)
	{
		m_pSavedHandler = signal(SIGXFSZ, SIG_IGN);
		getrlimit(RLIMIT_FSIZE, &m_Saved);
		struct rlimit Limit = m_Saved;
		Limit.rlim_cur = Bytes;
		setrlimit(RLIMIT_FSIZE, &Limit);
	}
	~CFileSizeLimit()
	{
		setrlimit(RLIMIT_FSIZE, &m_Saved);
		signal(SIGXFSZ, m_pSavedHandler);
	}
};

struct CEncoded
{
	bool m_Ok = false;
	std::vector<unsigned char> m_Bytes;
};

CEncoded Encode(const std::vector<uint8_t> &vPixels, unsigned Width, unsigned Height, const png_writer_context &Context = png_writer_context())
{
	CEncoded Result;
	unsigned char *pPng = nullptr;
	size_t PngSize = 0;
	Result.m_Ok = png_writer_encode(Context, vPixels.data(), Width, Height, &pPng, &PngSize);
	if(Result.m_Ok)
		Result.m_Bytes.assign(pPng, pPng + PngSize);
	png_writer_free(Context, pPng);
	return Result;
}

uint32_t ReadBigEndian(const unsigned char *pBytes)
{
	return (uint32_t(pBytes[0]) << 24) | (uint32_t(pBytes[1]) << 16) | (uint32_t(pBytes[2]) << 8) | uint32_t(pBytes[3]);
}

// The zlib stream of the PNG's image data, its IDAT chunks joined; empty when
// the chunks do not read.
std::vector<unsigned char> ImageData(const std::vector<unsigned char> &vPng)
{
	std::vector<unsigned char> vStream;
	for(size_t At = 8; At + 12 <= vPng.size();)
	{
		const uint32_t Length = ReadBigEndian(&vPng[At]);
		if(Length > vPng.size() - At - 12)
			return {};
		if(memcmp(&vPng[At + 4], "IDAT", 4) == 0)
			vStream.insert(vStream.end(), vPng.begin() + At + 8, vPng.begin() + At + 8 + Length);
		At += 12 + size_t(Length);
	}
	return vStream;
}

// The filter byte in front of each row, read from the PNG's image data with
// zlib; empty when the chunks or the stream do not read.
std::vector<int> RowFilters(const std::vector<unsigned char> &vPng, unsigned Width, unsigned Height)
{
	const std::vector<unsigned char> vStream = ImageData(vPng);
	if(vStream.empty())
		return {};
	const size_t Row = size_t(Width) * 4 + 1;
	std::vector<unsigned char> vFiltered(Row * Height);
	uLongf Size = uLongf(vFiltered.size());
	if(uncompress(vFiltered.data(), &Size, vStream.data(), uLong(vStream.size())) != Z_OK || Size != vFiltered.size())
		return {};
	std::vector<int> vFilters;
	for(unsigned y = 0; y < Height; y++)
		vFilters.push_back(vFiltered[y * Row]);
	return vFilters;
}

// Rows that each favour one filter of the per-row choice, in turn: noise
// (nothing predicts it), one more than the paeth prediction from the noise
// above (paeth; the exact prediction would copy the row above), a
// zero row (none), a horizontal ramp (sub), a copy of the row above (up), the
// mean of left and above (avg), repeated down the picture.
std::vector<uint8_t> RowsForEveryFilter(unsigned Width, unsigned Height)
{
	const unsigned Stride = Width * 4;
	std::vector<uint8_t> vPixels = test_pattern_pixels(Width, Height, 77);
	const std::vector<uint8_t> vNoise = test_pattern_pixels(Width, Height, 78);
	for(unsigned y = 1; y < Height; y++)
	{
		uint8_t *pRow = &vPixels[size_t(y) * Stride];
		const uint8_t *pUp = pRow - Stride;
		for(unsigned i = 0; i < Stride; i++)
		{
			const int Left = i >= 4 ? pRow[i - 4] : 0;
			const int UpLeft = i >= 4 ? pUp[i - 4] : 0;
			switch(y % 6)
			{
			case 0: pRow[i] = vNoise[size_t(y) * Stride + i]; break;
			case 1: pRow[i] = uint8_t(test_paeth_prediction(Left, pUp[i], UpLeft) + 1); break;
			case 2: pRow[i] = 0; break;
			case 3: pRow[i] = uint8_t(i / 4 * 3 + (i & 3) * 50); break;
			case 4: pRow[i] = pUp[i]; break;
			case 5: pRow[i] = uint8_t((Left + pUp[i]) / 2); break;
			}
		}
	}
	return vPixels;
}

} // namespace

// Every picture comes back pixel for pixel, 8-bit RGBA, not interlaced.
TEST(PngWriter, EncodesWhatDecodesBack)
{
	struct CSize
	{
		unsigned m_Width;
		unsigned m_Height;
	};
	const CSize aSizes[] = {{1, 1}, {2, 1}, {1, 2}, {5, 3}, {64, 64}, {257, 3}, {3, 300}};
	for(const CSize &Size : aSizes)
	{
		SCOPED_TRACE(std::to_string(Size.m_Width) + "x" + std::to_string(Size.m_Height));
		std::vector<uint8_t> vPixels = test_pattern_pixels(Size.m_Width, Size.m_Height, Size.m_Width * 31 + Size.m_Height);
		unsigned char *pPng = nullptr;
		size_t PngSize = 0;
		ASSERT_TRUE(png_writer_encode(png_writer_context(), vPixels.data(), Size.m_Width, Size.m_Height, &pPng, &PngSize));
		CDecodedPng Png = test_decode_png_bytes(pPng, PngSize);
		png_writer_free(png_writer_context(), pPng);
		test_expect_tool_png(Png, Size.m_Width, Size.m_Height, vPixels);
	}
}

// Rows so long that a 32-bit sum of their filtered bytes would overflow
// (every byte 0x80 weighs the most) still encode, and correctly.
TEST(PngWriter, EncodesRowsTooLongForTheFilterEstimate)
{
	const unsigned Width = unsigned(INT_MAX / 128 / 4) + 64;
	std::vector<uint8_t> vPixels(size_t(Width) * 4, 0x80);
	vPixels[5] = 0x01;
	vPixels[vPixels.size() - 1] = 0xFE;
	unsigned char *pPng = nullptr;
	size_t PngSize = 0;
	ASSERT_TRUE(png_writer_encode(png_writer_context(), vPixels.data(), Width, 1, &pPng, &PngSize));
	CDecodedPng Png = DecodeWideRow(pPng, PngSize);
	png_writer_free(png_writer_context(), pPng);
	ASSERT_TRUE(Png.m_Ok);
	EXPECT_EQ(Png.m_Width, Width);
	EXPECT_EQ(Png.m_ColourType, 6);
	EXPECT_TRUE(Png.m_Rgba == vPixels) << "pixels differ";
}

// Sizes past the encoder's int limits, and empty pictures, are refused before a
// single pixel is read: the buffer passed holds only 16 bytes.
TEST(PngWriter, RefusesSizesPastTheLimits)
{
	struct CSize
	{
		const char *m_pWhat;
		unsigned m_Width;
		unsigned m_Height;
	};
	const CSize aSizes[] = {
		{"width 0", 0, 1},
		{"height 0", 1, 0},
		{"row bytes past INT_MAX", unsigned(INT_MAX / 4) + 1, 1},
		{"filtered data one row past INT_MAX", 1u << 14, unsigned(INT_MAX / ((1u << 14) * 4 + 1)) + 1},
		{"filtered data just under INT_MAX, compressor bound past it", 1u << 14, unsigned(INT_MAX / ((1u << 14) * 4 + 1))},
		{"largest width and height", 0xFFFFFFFFu, 0xFFFFFFFFu},
		{"width x height wrapping 32 bits", 0x10000, 0x10000},
	};
	std::vector<uint8_t> vTiny(16, 0xAB);
	for(const CSize &Size : aSizes)
	{
		SCOPED_TRACE(Size.m_pWhat);
		unsigned char *pPng = reinterpret_cast<unsigned char *>(&vTiny);
		size_t PngSize = 99;
		EXPECT_FALSE(png_writer_encode(png_writer_context(), vTiny.data(), Size.m_Width, Size.m_Height, &pPng, &PngSize));
		EXPECT_EQ(pPng, nullptr);
		EXPECT_EQ(PngSize, 0u);
	}
}

TEST_F(PngWriterFiles, SaveReplacesTheFileWhole)
{
	ASSERT_TRUE(test_write_file(Path("pic.png"), "an older file that is much longer than nothing at all"));
	std::vector<uint8_t> vPixels = test_pattern_pixels(4, 4, 5);
	ASSERT_TRUE(png_writer_save(Path("pic.png").c_str(), vPixels.data(), 4, 4));
	std::string Bytes = test_read_file(Path("pic.png"));
	CDecodedPng Png = test_decode_png_bytes(reinterpret_cast<const unsigned char *>(Bytes.data()), Bytes.size());
	ASSERT_TRUE(Png.m_Ok);
	EXPECT_TRUE(Png.m_Rgba == vPixels);
	EXPECT_EQ(Tree(), std::vector<std::string>{"pic.png"});
}

// However the save fails, the older file stays byte for byte and nothing else
// is left in its folder.
TEST_F(PngWriterFiles, FailedSaveKeepsTheOlderFile)
{
	const std::string OLDER = "older";
	std::vector<uint8_t> vNoise = test_pattern_pixels(64, 64, 9); // about 16 KiB once encoded
	std::vector<uint8_t> vTiny(16, 1);

	ASSERT_TRUE(test_write_file(Path("pic.png"), OLDER));
	{
		CFileSizeLimit Limit(1024);
		EXPECT_FALSE(png_writer_save(Path("pic.png").c_str(), vNoise.data(), 64, 64)) << "write past the file size limit";
	}
	EXPECT_EQ(test_read_file(Path("pic.png")), OLDER);
	EXPECT_EQ(Tree(), std::vector<std::string>{"pic.png"});

	EXPECT_FALSE(png_writer_save(Path("pic.png").c_str(), vTiny.data(), 1u << 20, 1u << 12)) << "size refused by the encoder";
	EXPECT_EQ(test_read_file(Path("pic.png")), OLDER);
	EXPECT_EQ(Tree(), std::vector<std::string>{"pic.png"});

	ASSERT_EQ(mkdir(Path("taken.png").c_str(), 0777), 0);
	EXPECT_FALSE(png_writer_save(Path("taken.png").c_str(), vTiny.data(), 2, 2)) << "folder at the path";
	EXPECT_EQ(Tree(), (std::vector<std::string>{"pic.png", "taken.png/"}));
	EXPECT_EQ(test_list_tree(Path("taken.png")), std::vector<std::string>{});
}

// The encoder's result depends on the pixels alone: pictures encoded on many
// threads at once, each thread going through them in its own order and more
// than once (so compressor state is reused across pictures of every size),
// are byte for byte what one thread writes alone.
TEST(PngWriter, SameBytesOnEveryThread)
{
	struct CPicture
	{
		unsigned m_Width;
		unsigned m_Height;
		std::vector<uint8_t> m_Pixels;
	};
	std::vector<CPicture> vPictures = {
		{1, 1, test_pattern_pixels(1, 1, 1)},
		{64, 64, RowsForEveryFilter(64, 64)},
		{64, 64, std::vector<uint8_t>(64 * 64 * 4, 0)},
		{300, 7, test_pattern_pixels(300, 7, 2)},
		{512, 96, RowsForEveryFilter(512, 96)},
	};
	std::vector<std::vector<unsigned char>> vReference;
	for(const CPicture &Picture : vPictures)
	{
		const CEncoded Png = Encode(Picture.m_Pixels, Picture.m_Width, Picture.m_Height);
		ASSERT_TRUE(Png.m_Ok);
		vReference.push_back(Png.m_Bytes);
	}

	const int THREADS = 4, ROUNDS = 40;
	std::vector<std::vector<std::vector<unsigned char>>> vvResults(THREADS);
	std::vector<std::thread> vThreads;
	for(int t = 0; t < THREADS; t++)
	{
		vThreads.emplace_back([&, t]() {
			for(int Round = 0; Round < ROUNDS; Round++)
			{
				for(size_t k = 0; k < vPictures.size(); k++)
				{
					const CPicture &Picture = vPictures[(k + size_t(t)) % vPictures.size()];
					const CEncoded Png = Encode(Picture.m_Pixels, Picture.m_Width, Picture.m_Height);
					vvResults[t].push_back(Png.m_Ok ? Png.m_Bytes : std::vector<unsigned char>());
				}
			}
		});
	}
	for(std::thread &Thread : vThreads)
		Thread.join();
	for(int t = 0; t < THREADS; t++)
	{
		ASSERT_EQ(vvResults[t].size(), size_t(ROUNDS) * vPictures.size());
		for(size_t n = 0; n < vvResults[t].size(); n++)
		{
			const size_t k = (n % vPictures.size() + size_t(t)) % vPictures.size();
			EXPECT_TRUE(vvResults[t][n] == vReference[k]) << "thread " << t << ", picture " << k << ", round " << n / vPictures.size();
		}
	}
}

// Rows that each favour another filter all come back exactly, and the
// encoder's per-row choice shows in the picture using all five filters.
TEST(PngWriter, EveryRowFilterDecodesBack)
{
	struct CSize
	{
		unsigned m_Width;
		unsigned m_Height;
	};
	const CSize aSizes[] = {{1, 13}, {2, 12}, {64, 64}, {333, 25}};
	for(const CSize &Size : aSizes)
	{
		SCOPED_TRACE(std::to_string(Size.m_Width) + "x" + std::to_string(Size.m_Height));
		const std::vector<uint8_t> vPixels = RowsForEveryFilter(Size.m_Width, Size.m_Height);
		const CEncoded Png = Encode(vPixels, Size.m_Width, Size.m_Height);
		ASSERT_TRUE(Png.m_Ok);
		test_expect_tool_png(test_decode_png_bytes(Png.m_Bytes.data(), Png.m_Bytes.size()), Size.m_Width, Size.m_Height, vPixels);

		const std::vector<int> vFilters = RowFilters(Png.m_Bytes, Size.m_Width, Size.m_Height);
		ASSERT_EQ(vFilters.size(), Size.m_Height);
		const std::set<int> Used(vFilters.begin(), vFilters.end());
		if(Size.m_Width >= 64)
			EXPECT_EQ(Used, (std::set<int>{0, 1, 2, 3, 4}));
		else
			EXPECT_TRUE(Used.size() > 1) << "one filter for every row";
	}
}

// A picture of one very long row is filtered as the trial chooses while
// other threads go on encoding small pictures, whose bytes stay what they are
// on their own: each encoding sees its own pixels.
TEST(PngWriter, LongRowEncodesWhileOthersEncode)
{
	const unsigned Width = unsigned(INT_MAX / 128 / 4) + 1;
	const unsigned Height = 1;
	std::vector<uint8_t> vWide(size_t(Width) * Height * 4, 0x80);
	for(size_t i = 0; i < vWide.size(); i += 4099)
		vWide[i] = uint8_t(i >> 7);
	const std::vector<uint8_t> vSmall = RowsForEveryFilter(64, 64);
	const CEncoded SmallAlone = Encode(vSmall, 64, 64);
	ASSERT_TRUE(SmallAlone.m_Ok);

	CEncoded Wide;
	std::thread WideThread([&]() { Wide = Encode(vWide, Width, Height); });
	const int SMALL_THREADS = 2, SMALL_ROUNDS = 20;
	std::vector<int> vDiffering(SMALL_THREADS, 0);
	std::vector<std::thread> vSmallThreads;
	for(int t = 0; t < SMALL_THREADS; t++)
	{
		vSmallThreads.emplace_back([&, t]() {
			for(int Round = 0; Round < SMALL_ROUNDS; Round++)
			{
				const CEncoded Small = Encode(vSmall, 64, 64);
				if(!Small.m_Ok || Small.m_Bytes != SmallAlone.m_Bytes)
					vDiffering[t]++;
			}
		});
	}
	WideThread.join();
	for(std::thread &Thread : vSmallThreads)
		Thread.join();
	EXPECT_EQ(vDiffering, std::vector<int>(SMALL_THREADS, 0));

	ASSERT_TRUE(Wide.m_Ok);
	// Mostly runs of 0x80: deflate packs the row best as it is.
	EXPECT_EQ(RowFilters(Wide.m_Bytes, Width, Height), std::vector<int>{0});
	const CDecodedPng Png = DecodeWideRow(Wide.m_Bytes.data(), Wide.m_Bytes.size());
	ASSERT_TRUE(Png.m_Ok);
	EXPECT_EQ(Png.m_Width, Width);
	EXPECT_TRUE(Png.m_Rgba == vWide) << "pixels differ";
}

// The filter strategy chosen per picture by trial, and large pictures split
// into bands packed on several threads.
namespace
{

// A picture of few colours, each pixel one of three at random, as pixel art
// is: deflate packs the rows best unfiltered, where every pixel is one of
// three byte strings; a filter turns them into the many differences between
// colours.
std::vector<uint8_t> FewColours(unsigned Width, unsigned Height)
{
	static const uint8_t s_aColours[3][4] = {{0, 0, 0, 0}, {200, 40, 90, 255}, {30, 160, 220, 255}};
	const std::vector<uint8_t> vNoise = test_noise_bytes(size_t(Width) * Height, Width + Height);
	std::vector<uint8_t> vPixels(size_t(Width) * Height * 4);
	for(size_t i = 0; i < vNoise.size(); i++)
		memcpy(&vPixels[i * 4], s_aColours[vNoise[i] % 3], 4);
	return vPixels;
}

// Smooth shading with a little noise: filters predict it, unfiltered rows
// do not repeat.
std::vector<uint8_t> Shaded(unsigned Width, unsigned Height, uint32_t Seed)
{
	std::vector<uint8_t> vPixels = test_pattern_pixels(Width, Height, Seed);
	for(size_t i = 0; i < vPixels.size(); i++)
	{
		const size_t Pixel = i / 4, x = Pixel % Width, y = Pixel / Width;
		vPixels[i] = uint8_t((x * (i % 4 + 1) + y * 3) / 4 + (vPixels[i] & 3));
	}
	return vPixels;
}

// The bands the PNG's image data was packed in: one more than the empty
// stored blocks that end every band but the last, found by zlib's inflate
// stopping at each block's end (Z_BLOCK). An empty stored block gives no
// bytes, ends on a byte boundary and its last four bytes are its length, 0,
// and the length's complement. 0 when the stream does not inflate whole to
// `Inflated` bytes.
int BandCount(const std::vector<unsigned char> &vPng, size_t Inflated)
{
	const std::vector<unsigned char> vStream = ImageData(vPng);
	z_stream Stream = {};
	if(vStream.empty() || inflateInit(&Stream) != Z_OK)
		return 0;
	static const unsigned char s_aEmptyStoredEnd[4] = {0x00, 0x00, 0xff, 0xff};
	std::vector<unsigned char> vSink(1 << 16);
	Stream.next_in = const_cast<unsigned char *>(vStream.data());
	Stream.avail_in = uInt(vStream.size());
	uLong BlockStart = 0; // bytes inflated before the block that ends next
	int EmptyStored = 0;
	int Status = Z_OK;
	while(Status == Z_OK)
	{
		Stream.next_out = vSink.data();
		Stream.avail_out = uInt(vSink.size());
		Status = inflate(&Stream, Z_BLOCK);
		// 128: just after a block (or the zlib header); 64: in the final
		// block; the low bits: bits of the last byte not used yet.
		if(Status != Z_OK || !(Stream.data_type & 128) || (Stream.data_type & 64))
			continue;
		if(Stream.total_out == BlockStart && (Stream.data_type & 63) == 0 && Stream.total_in >= 6 &&
			memcmp(vStream.data() + Stream.total_in - 4, s_aEmptyStoredEnd, 4) == 0)
			EmptyStored++;
		BlockStart = Stream.total_out;
	}
	const bool Whole = Status == Z_STREAM_END && Stream.total_out == Inflated && Stream.avail_in == 0;
	inflateEnd(&Stream);
	return Whole ? EmptyStored + 1 : 0;
}

// Encoded as the export encodes: on a worker of a pool, with its state and a
// stock of buffers kept from picture to picture.
CEncoded EncodeOnPool(int Threads, const std::vector<uint8_t> &vPixels, unsigned Width, unsigned Height, buffer_stock *pStock = nullptr)
{
	CEncoded Result;
	work_pool Pool(Threads);
	Pool.submit([&](worker_state &Worker) { Result = Encode(vPixels, Width, Height, {&Worker, &Pool, pStock}); });
	return Result;
}

} // namespace

// The trial keeps rows unfiltered where a picture has few colours and filters
// them where it is shaded; whichever it keeps, at every shape it tries
// (one row, one column, a picture just past the size that is not tried), the
// picture decodes back exactly.
TEST(PngWriterStrategy, TrialChoosesAndEveryChoiceDecodesBack)
{
	struct CCase
	{
		const char *m_pName;
		unsigned m_Width;
		unsigned m_Height;
		bool m_Repeated;
		bool m_Checked; // whether unfiltered rows are expected exactly for few colours
	};
	// A single row takes "up" against the row of zeros above where it wins:
	// the same bytes as no filter, and the weighted choice wins the tie.
	const CCase aCases[] = {
		{"few colours", 256, 256, true, true},
		{"shaded", 256, 256, false, true},
		{"few colours, one row", 20000, 1, true, false},
		{"shaded, one row", 20000, 1, false, true},
		{"few colours, one column", 1, 20000, true, true},
		{"shaded, one column", 1, 20000, false, true},
		{"few colours, just tried", 128, 129, true, true},
		{"shaded, just tried", 128, 129, false, true},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		const std::vector<uint8_t> vPixels = Case.m_Repeated ? FewColours(Case.m_Width, Case.m_Height) : Shaded(Case.m_Width, Case.m_Height, 3);
		const CEncoded Png = Encode(vPixels, Case.m_Width, Case.m_Height);
		ASSERT_TRUE(Png.m_Ok);
		const CDecodedPng Decoded = Case.m_Width > 1000000 ? DecodeWideRow(Png.m_Bytes.data(), Png.m_Bytes.size()) : test_decode_png_bytes(Png.m_Bytes.data(), Png.m_Bytes.size());
		test_expect_tool_png(Decoded, Case.m_Width, Case.m_Height, vPixels);
		const std::vector<int> vFilters = RowFilters(Png.m_Bytes, Case.m_Width, Case.m_Height);
		ASSERT_EQ(vFilters.size(), Case.m_Height);
		const bool Unfiltered = std::all_of(vFilters.begin(), vFilters.end(), [](int Filter) { return Filter == 0; });
		if(Case.m_Checked)
		{
			EXPECT_EQ(Unfiltered, Case.m_Repeated);
		}
	}
}

// Diagonal shading with the same small noise in every row: each row is the one
// above plus a constant, so "up" makes every row the same bytes, which deflate
// packs to almost nothing, while the plain least sum takes other filters
// that pack several times larger. Filtering beats no filter by far, so the
// weighted choice must be tried and must win: every row below the first "up".
TEST(PngWriterStrategy, WeightedChoiceWinsWhereRowsRepeatTheRowAbove)
{
	const unsigned Width = 256, Height = 256;
	const std::vector<uint8_t> vNoise = test_noise_bytes(size_t(Width) * 4, 1);
	std::vector<uint8_t> vPixels(size_t(Width) * Height * 4);
	for(unsigned y = 0; y < Height; y++)
	{
		for(unsigned i = 0; i < Width * 4; i++)
			vPixels[size_t(y) * Width * 4 + i] = uint8_t((i / 4 + y) * 3 + vNoise[i] % 5);
	}
	const CEncoded Png = Encode(vPixels, Width, Height);
	ASSERT_TRUE(Png.m_Ok);
	test_expect_tool_png(test_decode_png_bytes(Png.m_Bytes.data(), Png.m_Bytes.size()), Width, Height, vPixels);
	const std::vector<int> vFilters = RowFilters(Png.m_Bytes, Width, Height);
	ASSERT_EQ(vFilters.size(), Height);
	EXPECT_EQ(std::count(vFilters.begin() + 1, vFilters.end(), 2), Height - 1);
}

// A picture past the size that is split into bands (here its last band one
// row) gives a stream that zlib and libpng take, with the same bytes whether
// one thread packs it or a pool of 16 does, also while other workers encode
// the same picture at the same time.
TEST(PngWriterStrategy, BandsGiveOneStreamWhateverTheThreads)
{
	const unsigned Width = 2048, Height = 255 * 5 + 1;
	std::vector<uint8_t> vPixels = Shaded(Width, Height, 8);
	// The fourth band (rows 765 to 1019) has few colours.
	const std::vector<uint8_t> vTiles = FewColours(Width, 255);
	memcpy(&vPixels[size_t(Width) * 4 * 765], vTiles.data(), vTiles.size());
	const CEncoded Alone = Encode(vPixels, Width, Height);
	ASSERT_TRUE(Alone.m_Ok);
	test_expect_tool_png(test_decode_png_bytes(Alone.m_Bytes.data(), Alone.m_Bytes.size()), Width, Height, vPixels);
	const std::vector<int> vFilters = RowFilters(Alone.m_Bytes, Width, Height);
	ASSERT_EQ(vFilters.size(), Height) << "zlib inflates the stream";
	EXPECT_EQ(std::count(vFilters.begin() + 765, vFilters.begin() + 1020, 0), 255) << "the band of few colours unfiltered";
	EXPECT_LT(std::count(vFilters.begin(), vFilters.begin() + 765, 0), 10) << "shaded bands filtered";

	const CEncoded Pooled = EncodeOnPool(16, vPixels, Width, Height);
	EXPECT_TRUE(Pooled.m_Ok && Pooled.m_Bytes == Alone.m_Bytes) << "16 threads";
	buffer_stock Stock(size_t(256) << 20);
	for(int Round = 0; Round < 2; Round++)
	{
		const CEncoded Stocked = EncodeOnPool(4, vPixels, Width, Height, &Stock);
		EXPECT_TRUE(Stocked.m_Ok && Stocked.m_Bytes == Alone.m_Bytes) << "buffers from a stock, round " << Round;
	}
	EXPECT_EQ(Stock.used_bytes(), 0u) << "every buffer given back";
	EXPECT_GT(Stock.kept_bytes(), 0u);

	std::vector<CEncoded> vAtOnce(3);
	{
		work_pool Pool(4);
		for(CEncoded &Result : vAtOnce)
			Pool.submit([&](worker_state &Worker) { Result = Encode(vPixels, Width, Height, {&Worker, &Pool, &Stock}); });
	}
	for(const CEncoded &Result : vAtOnce)
		EXPECT_TRUE(Result.m_Ok && Result.m_Bytes == Alone.m_Bytes) << "three at once on 4 threads";
}

// Memory that runs out inside an encoding fails it or changes nothing: with
// each allocation of the encoding's thread failed in turn, the encoding gives
// no PNG or the very bytes it gives with all its memory, on pictures whose
// trial keeps rows unfiltered (noise, and few colours, which also asks for
// the higher settings), filters them (shading), or does so band by band. A
// run short of memory must not save other bytes than a run that is not.
TEST(PngWriterStrategy, FailedAllocationFailsTheEncodingOrChangesNothing)
{
	const struct
	{
		const char *m_pName;
		unsigned m_Width;
		unsigned m_Height;
		std::vector<uint8_t> m_Pixels;
	} aCases[] = {
		{"noise", 256, 256, test_noise_bytes(size_t(256) * 256 * 4, 11)},
		{"few colours", 256, 256, FewColours(256, 256)},
		{"shaded", 256, 256, Shaded(256, 256, 4)},
		{"shaded, in bands", 1024, 2048, Shaded(1024, 2048, 6)},
	};
	for(const auto &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		const CEncoded Whole = Encode(Case.m_Pixels, Case.m_Width, Case.m_Height);
		ASSERT_TRUE(Whole.m_Ok);
		int Failed = 0;
		for(long Passing = 0;; Passing++)
		{
			const png_writer_context Context;
			unsigned char *pPng = nullptr;
			size_t Size = 0;
			const long Before = test_allocations_made();
			test_fail_one_allocation(Passing);
			const bool Encoded = png_writer_encode(Context, Case.m_Pixels.data(), Case.m_Width, Case.m_Height, &pPng, &Size);
			test_fail_one_allocation(-1);
			const bool AllPassed = test_allocations_made() - Before <= Passing;
			const bool Same = Encoded && std::vector<unsigned char>(pPng, pPng + Size) == Whole.m_Bytes;
			png_writer_free(Context, pPng);
			if(AllPassed)
			{
				EXPECT_TRUE(Same) << "no allocation failed";
				break;
			}
			Failed += !Encoded;
			EXPECT_TRUE(!Encoded || Same) << "allocation " << Passing << " failed, other bytes saved";
		}
		EXPECT_GT(Failed, 0) << "some failed allocation failed the encoding";
	}
}

// A picture is split into bands only once its filtered rows, (width * 4 + 1)
// * height bytes, pass 8 MiB: at 1024 pixels wide (4097 bytes a row), 2047
// rows stay within it and pack as one band; 2048 rows pass it and are cut
// into bands of 511 rows (2 MiB of rows each, whole rows), the last of 4.
TEST(PngWriterStrategy, SplitIntoBandsOneRowPastTheSplitSize)
{
	const unsigned Width = 1024;
	const size_t Row = size_t(Width) * 4 + 1;
	ASSERT_LE(Row * 2047, size_t(8) << 20);
	ASSERT_GT(Row * 2048, size_t(8) << 20);
	struct CCase
	{
		unsigned m_Height;
		int m_Bands;
	};
	for(const CCase &Case : {CCase{2047, 1}, CCase{2048, 5}})
	{
		SCOPED_TRACE(std::to_string(Case.m_Height) + " rows");
		const std::vector<uint8_t> vPixels = Shaded(Width, Case.m_Height, 5);
		const CEncoded Png = Encode(vPixels, Width, Case.m_Height);
		ASSERT_TRUE(Png.m_Ok);
		EXPECT_EQ(BandCount(Png.m_Bytes, Row * Case.m_Height), Case.m_Bands);
	}
}

// The memory an encoding holds: past the filtered rows and their worst-case
// stream, and nothing a picture past the limits could be given.
TEST(PngWriterStrategy, MemoryBytesCoverTheEncoding)
{
	const size_t Small = png_writer_memory_bytes(64, 64);
	EXPECT_GE(Small, 2 * size_t(257 * 64));
	const size_t Large = png_writer_memory_bytes(4096, 4096);
	const size_t Filtered = size_t(4096 * 4 + 1) * 4096;
	EXPECT_GE(Large, 2 * Filtered);
	EXPECT_LE(Large, 3 * Filtered);
	EXPECT_EQ(png_writer_memory_bytes(0, 5), SIZE_MAX);
	EXPECT_EQ(png_writer_memory_bytes(70000, 70000), SIZE_MAX);
}

namespace
{

// A sheet of tiles: `Count` tiles of `Tile` x `Tile` pixels of noise, opaque,
// laid in a grid in an order of their own. Filters turn the repeated tiles
// into other bytes at every edge; unfiltered, every tile row repeats exactly
// in many places, and the trial keeps the rows so.
std::vector<uint8_t> TileSheet(unsigned Width, unsigned Height, unsigned Tile, unsigned Count, uint32_t Seed)
{
	const std::vector<uint8_t> vTiles = test_noise_bytes(size_t(Tile) * Tile * Count * 3, Seed);
	std::vector<uint8_t> vPixels(size_t(Width) * Height * 4);
	for(unsigned y = 0; y < Height; y++)
	{
		for(unsigned x = 0; x < Width; x++)
		{
			const unsigned Which = ((x / Tile) * 2654435761u ^ (y / Tile) * 40503u) % Count;
			uint8_t *pPixel = &vPixels[(size_t(y) * Width + x) * 4];
			memcpy(pPixel, &vTiles[((size_t(Which) * Tile + y % Tile) * Tile + x % Tile) * 3], 3);
			pPixel[3] = 255;
		}
	}
	return vPixels;
}

// The rows as the PNG holds them unfiltered: each behind a type byte of 0.
std::vector<unsigned char> UnfilteredRows(const std::vector<uint8_t> &vPixels, unsigned Width, unsigned Height)
{
	std::vector<unsigned char> vRows;
	for(unsigned y = 0; y < Height; y++)
	{
		vRows.push_back(0);
		vRows.insert(vRows.end(), vPixels.begin() + long(y) * Width * 4, vPixels.begin() + long(y + 1) * Width * 4);
	}
	return vRows;
}

// The zlib stream of the settings of the kind `Rows` for `vRows`.
std::vector<unsigned char> KindStream(const std::vector<unsigned char> &vRows, pack_rows Rows)
{
	std::vector<unsigned char> vOut(size_t(pack_zlib_compress_bound(int(vRows.size()))));
	int Size = 0;
	EXPECT_TRUE(pack_image_compress(nullptr, vRows.data(), int(vRows.size()), Rows, vOut.data(), int(vOut.size()), &Size));
	vOut.resize(size_t(Size));
	return vOut;
}

} // namespace

// Unfiltered rows take the higher settings exactly where the engine says they
// pay on the trial's sample: the image data is then that kind's stream (in the
// zlib build the same as the lower one's), and otherwise the lower kind's; at
// every shape tried, on one thread or sixteen, the picture decodes back
// exactly.
TEST(PngWriterStrategy, UnfilteredRowsTakeTheirKindsSettings)
{
	struct CCase
	{
		const char *m_pName;
		unsigned m_Width;
		unsigned m_Height;
		unsigned m_Tile;
		unsigned m_Count;
		int m_High; // 1: the higher settings pay (libdeflate), 0: they do not, -1: not looked at
	};
	// Pictures of at most 128 KiB of rows are tried whole; the larger ones on
	// a sample, a picture past 8 MiB band by band.
	const CCase aCases[] = {
		{"small tiles", 128, 200, 8, 16, 1},
		{"large tiles", 128, 200, 16, 16, 0},
		{"small tiles, one column", 1, 20000, 8, 16, -1},
		{"small tiles, wide", 20000, 8, 8, 16, -1},
		{"small tiles, in bands", 2048, 1100, 8, 16, -1},
	};
	const bool Libdeflate = std::string(pack_engine_name()) == "libdeflate";
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		const std::vector<uint8_t> vPixels = TileSheet(Case.m_Width, Case.m_Height, Case.m_Tile, Case.m_Count, 5);
		const CEncoded Png = Encode(vPixels, Case.m_Width, Case.m_Height);
		ASSERT_TRUE(Png.m_Ok);
		test_expect_tool_png(test_decode_png_bytes(Png.m_Bytes.data(), Png.m_Bytes.size()), Case.m_Width, Case.m_Height, vPixels);
		const CEncoded Pooled = EncodeOnPool(16, vPixels, Case.m_Width, Case.m_Height);
		EXPECT_TRUE(Pooled.m_Ok && Pooled.m_Bytes == Png.m_Bytes) << "16 threads";
		if(Case.m_High < 0)
			continue;
		const std::vector<int> vFilters = RowFilters(Png.m_Bytes, Case.m_Width, Case.m_Height);
		EXPECT_EQ(std::count(vFilters.begin(), vFilters.end(), 0), long(Case.m_Height)) << "unfiltered";
		const std::vector<unsigned char> vRows = UnfilteredRows(vPixels, Case.m_Width, Case.m_Height);
		const std::vector<unsigned char> vHigh = KindStream(vRows, PACK_ROWS_NONE_HIGH), vLow = KindStream(vRows, PACK_ROWS_NONE);
		const bool Pays = vHigh.size() * 25 < vLow.size() * 24;
		EXPECT_EQ(Pays, Libdeflate && Case.m_High == 1);
		EXPECT_TRUE(ImageData(Png.m_Bytes) == (Pays ? vHigh : vLow)) << (Pays ? "the higher settings' stream" : "the lower settings' stream");
	}
}
