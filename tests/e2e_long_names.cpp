// End-to-end tests of names that fill the fixed 255-byte buffers with
// characters of several bytes: the cut at 254 bytes ends before a character
// that does not fit whole, so every line on standard output and standard
// error and every box text is valid UTF-8, and the boxes are shown.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// True when `Text` is valid UTF-8: no overlong form, no surrogate, nothing
// past U+10FFFF, no sequence cut short.
bool ValidUtf8(const std::string &Text)
{
	const unsigned char *p = reinterpret_cast<const unsigned char *>(Text.data());
	const unsigned char *pEnd = p + Text.size();
	while(p < pEnd)
	{
		unsigned Lead = *p;
		int Length = Lead < 0x80 ? 1 : (Lead >= 0xC2 && Lead <= 0xDF ? 2 : (Lead >= 0xE0 && Lead <= 0xEF ? 3 : (Lead >= 0xF0 && Lead <= 0xF4 ? 4 : 0)));
		if(Length == 0 || pEnd - p < Length)
			return false;
		unsigned Low = Lead == 0xE0 ? 0xA0 : (Lead == 0xF0 ? 0x90 : 0x80);
		unsigned High = Lead == 0xED ? 0x9F : (Lead == 0xF4 ? 0x8F : 0xBF);
		if(Length > 1 && (p[1] < Low || p[1] > High))
			return false;
		for(int i = 2; i < Length; i++)
		{
			if((p[i] & 0xC0) != 0x80)
				return false;
		}
		p += Length;
	}
	return true;
}

std::string Repeat(const std::string &Text, int Times)
{
	std::string Out;
	for(int i = 0; i < Times; i++)
		Out += Text;
	return Out;
}

std::string WithoutLineEnds(std::string Text)
{
	Text.erase(std::remove(Text.begin(), Text.end(), '\n'), Text.end());
	return Text;
}

// A picture whose pixel block is one byte short: it fails.
void AddShortImage(CMapWriter &Writer, const std::string &Name)
{
	int NameIndex = Writer.AddString(Name);
	std::vector<uint8_t> Short(4 * 4 * 4 - 1, 0x55);
	int PixelIndex = Writer.AddData(Short.data(), Short.size());
	Writer.AddItem(2, 0, {1, 4, 4, 0, NameIndex, PixelIndex});
}

} // namespace

// Map names of CJK characters (three bytes each) and emoji (four), of 253 to
// 255 bytes: one picture fails, so the error box and then the information box
// are shown, with the name cut where a character ends.
TEST(E2eLongNames, CutsEndBetweenCharacters)
{
	const std::string Cat = "\xe7\x8c\xab"; // 猫
	const std::string Grin = "\xf0\x9f\x98\x80"; // 😀
	struct CCase
	{
		const char *m_pWhat;
		std::string m_File; // at most 255 bytes, as a file system takes it
		std::string m_Named; // the file name as the run names it (cut at 254 bytes)
		std::string m_Stem; // that name without its extension
	};
	const CCase aCases[] = {
		{"85 CJK characters, no extension", Repeat(Cat, 85), Repeat(Cat, 84), Repeat(Cat, 84)},
		{"83 CJK characters and .map", Repeat(Cat, 83) + ".map", Repeat(Cat, 83) + ".map", Repeat(Cat, 83)},
		{"emoji and .map", "ab" + Repeat(Grin, 62) + ".map", "ab" + Repeat(Grin, 62) + ".map", "ab" + Repeat(Grin, 62)},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		ASSERT_LE(Case.m_File.size(), 255u);
		CSandbox Box;
		CMapWriter Writer;
		AddShortImage(Writer, "bad");
		ASSERT_TRUE(Writer.Save(Box.Map(Case.m_File)));

		CRunOptions Options;
		Options.m_Display = true;
		CProcessResult Result = Box.Run({Case.m_File}, Options);

		EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
		EXPECT_TRUE(ValidUtf8(Result.m_Out)) << Result.m_Out;
		EXPECT_TRUE(ValidUtf8(Result.m_Err)) << Result.m_Err;
		EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_map_block(Case.m_Named, Case.m_Stem, {{"bad", false, false}}));
		// Both boxes were shown, so neither is on standard error.
		EXPECT_EQ(Result.m_Err, "pictorake: " + Case.m_Named + ": bad.png: pixel data cut short (needs 64 bytes, holds 63)\n");

		std::vector<CHelperCall> vBoxes = e2e_helper_calls(Box.m_FakeBin, "zenity");
		ASSERT_EQ(vBoxes.size(), 2u);
		const std::string Texts[2] = {console_error_text(1, Case.m_Stem), console_cut(console_not_found(Case.m_Stem))};
		for(int i = 0; i < 2; i++)
		{
			ASSERT_EQ(vBoxes[i].m_Args.size(), 4u);
			EXPECT_EQ(vBoxes[i].m_Args[0], i == 0 ? "--error" : "--info");
			const std::string &Text = vBoxes[i].m_Args[2];
			EXPECT_TRUE(ValidUtf8(Text)) << Text;
			// The box breaks long runs into lines; the text is the cut one.
			EXPECT_EQ(WithoutLineEnds(Text), "--text=" + WithoutLineEnds(Texts[i]));
			EXPECT_LE(Texts[i].size(), 254u);
			EXPECT_GE(Texts[i].size(), 251u);
		}
	}
}
