// The PNG writer: what it encodes decodes to the same pixels, what it refuses
// it refuses before reading a pixel, and a write that fails leaves the older
// file untouched.
#include <pictorake/png_writer.h>

#include <gtest/gtest.h>

#include "png_decode.h"
#include "support/files.h"
#include "support/noise.h"
#include "support/temp_folder.h"
#include <png.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
		ASSERT_TRUE(png_writer_encode(vPixels.data(), Size.m_Width, Size.m_Height, &pPng, &PngSize));
		CDecodedPng Png = test_decode_png_bytes(pPng, PngSize);
		png_writer_free(pPng);
		test_expect_tool_png(Png, Size.m_Width, Size.m_Height, vPixels);
	}
}

// Rows so long that the per-row filter estimate would overflow its int sum
// (every byte 0x80 weighs the most) still encode, and correctly.
TEST(PngWriter, EncodesRowsTooLongForTheFilterEstimate)
{
	const unsigned Width = unsigned(INT_MAX / 128 / 4) + 64;
	std::vector<uint8_t> vPixels(size_t(Width) * 4, 0x80);
	vPixels[5] = 0x01;
	vPixels[vPixels.size() - 1] = 0xFE;
	unsigned char *pPng = nullptr;
	size_t PngSize = 0;
	ASSERT_TRUE(png_writer_encode(vPixels.data(), Width, 1, &pPng, &PngSize));
	CDecodedPng Png = DecodeWideRow(pPng, PngSize);
	png_writer_free(pPng);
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
		EXPECT_FALSE(png_writer_encode(vTiny.data(), Size.m_Width, Size.m_Height, &pPng, &PngSize));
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
