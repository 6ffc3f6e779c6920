/*
 * Decodes a PNG to RGBA and keeps three header fields as stored, since the conversion to RGBA
 * would hide them. The file variant reads everything and hands it to the memory variant. m_Ok is
 * set last, so each early return reports failure.
 */
#include "png_decode.h"

#include "support/files.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>

CDecodedPng test_decode_png_bytes(const void *pData, size_t Size)
{
	CDecodedPng Result;
	const unsigned char *pBytes = static_cast<const unsigned char *>(pData);
	// The header chunk follows the 8-byte signature: length, "IHDR", width,
	// height, bit depth, colour type, compression, filter, interlace.
	if(!pBytes || Size < 29 || memcmp(pBytes + 12, "IHDR", 4) != 0)
		return Result;
	// Signature, length, chunk name, width and height take 8 + 4 + 4 + 4 + 4 = 24 bytes.
	Result.m_BitDepth = pBytes[24];
	Result.m_ColourType = pBytes[25];
	Result.m_Interlace = pBytes[28];

	png_image Image;
	memset(&Image, 0, sizeof(Image));
	Image.version = PNG_IMAGE_VERSION;
	if(!png_image_begin_read_from_memory(&Image, pBytes, Size))
		return Result;
	// Must precede PNG_IMAGE_SIZE, which depends on the format: 32 x 32 RGBA needs 4096 bytes.
	Image.format = PNG_FORMAT_RGBA;
	Result.m_Width = Image.width;
	Result.m_Height = Image.height;
	Result.m_Rgba.resize(PNG_IMAGE_SIZE(Image));
	if(!png_image_finish_read(&Image, nullptr, Result.m_Rgba.data(), 0, nullptr))
	{
		png_image_free(&Image);
		Result.m_Rgba.clear();
		return Result;
	}
	Result.m_Ok = true;
	return Result;
}

CDecodedPng test_decode_png_file(const std::string &Path)
{
	std::string Bytes = test_read_file(Path);
	return test_decode_png_bytes(Bytes.data(), Bytes.size());
}

void test_expect_tool_png(const CDecodedPng &Png, unsigned Width, unsigned Height, const std::vector<uint8_t> &Rgba)
{
	// Ends only this function on failure; the calling test carries on.
	ASSERT_TRUE(Png.m_Ok) << "does not decode";
	EXPECT_EQ(Png.m_Width, Width);
	EXPECT_EQ(Png.m_Height, Height);
	EXPECT_EQ(Png.m_BitDepth, 8);
	EXPECT_EQ(Png.m_ColourType, 6);
	EXPECT_EQ(Png.m_Interlace, 0);
	EXPECT_TRUE(Png.m_Rgba == Rgba) << "pixels differ";
}

// Ties favour Left, then Up. Left 10, Up 20, UpLeft 15 gives P = 15, so UpLeft wins.
int test_paeth_prediction(int Left, int Up, int UpLeft)
{
	const int P = Left + Up - UpLeft, PLeft = abs(P - Left), PUp = abs(P - Up), PUpLeft = abs(P - UpLeft);
	if(PLeft <= PUp && PLeft <= PUpLeft)
		return Left;
	return PUp <= PUpLeft ? Up : UpLeft;
}
