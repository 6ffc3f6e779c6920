// PNG files read back with libpng, a decoder independent of the one that
// writes them, for checking what the tool wrote.
#ifndef TESTS_PNG_DECODE_H
#define TESTS_PNG_DECODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CDecodedPng
{
	bool m_Ok = false; // false when the bytes do not decode
	unsigned m_Width = 0;
	unsigned m_Height = 0;
	// From the IHDR chunk as stored in the file.
	int m_BitDepth = -1;
	int m_ColourType = -1;
	int m_Interlace = -1;
	// Pixels as 8-bit RGBA, top row first.
	std::vector<uint8_t> m_Rgba;
};

CDecodedPng test_decode_png_bytes(const void *pData, size_t Size);
// A missing or unreadable file does not decode.
CDecodedPng test_decode_png_file(const std::string &Path);

// Expects `Png` to have decoded as what the tool writes, an 8-bit RGBA PNG
// without interlacing, of exactly this size and these pixels.
void test_expect_tool_png(const CDecodedPng &Png, unsigned Width, unsigned Height, const std::vector<uint8_t> &Rgba);

// The paeth predictor as the PNG format defines it, from the bytes to the
// left, above and above left (0 outside the picture), for building and
// checking filtered rows.
int test_paeth_prediction(int Left, int Up, int UpLeft);

#endif
