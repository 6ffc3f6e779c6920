// The cut of the fixed text buffers: never inside a UTF-8 character.
#include <common/strings.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace
{

// Two, three and four bytes: é, 猫, 😀.
const std::string E_ACUTE = "\xc3\xa9";
const std::string CAT = "\xe7\x8c\xab";
const std::string GRIN = "\xf0\x9f\x98\x80";

std::string Repeat(const std::string &Text, int Times)
{
	std::string Out;
	for(int i = 0; i < Times; i++)
		Out += Text;
	return Out;
}

std::string Format(int Size, const char *pFormat, ...)
{
	std::string Buffer(static_cast<size_t>(Size) + 8, '#');
	va_list Args;
	va_start(Args, pFormat);
	int Length = str_format_cut(&Buffer[0], Size, pFormat, Args);
	va_end(Args);
	// Written: the text and its zero, nothing past the buffer's size.
	EXPECT_LT(Length, Size);
	EXPECT_EQ(Buffer[Length], '\0');
	EXPECT_EQ(Buffer.substr(static_cast<size_t>(Size)), std::string(8, '#'));
	return Buffer.substr(0, static_cast<size_t>(Length));
}

} // namespace

TEST(StrUtf8Cut, EndsBeforeTheCharacterThatDoesNotFitWhole)
{
	struct CCase
	{
		const char *m_pWhat;
		std::string m_Text;
		int m_Limit;
		int m_Cut;
	};
	const CCase aCases[] = {
		{"within the limit", "castle", 254, 6},
		{"exactly the limit", std::string(254, 'a'), 254, 254},
		{"ASCII past the limit", std::string(300, 'a'), 254, 254},
		// 84 cats are 252 bytes; the 85th would need 255.
		{"85 CJK characters", Repeat(CAT, 85), 254, 252},
		{"84 CJK characters and more", Repeat(CAT, 84) + "ab", 254, 254},
		{"one byte of ASCII before the cats", "a" + Repeat(CAT, 85), 254, 253},
		{"two-byte characters, the last one split", "a" + Repeat(E_ACUTE, 127), 254, 253},
		{"two-byte characters, none split", Repeat(E_ACUTE, 128), 254, 254},
		{"a four-byte character split after one byte", std::string(253, 'a') + GRIN, 254, 253},
		{"a four-byte character split after three bytes", std::string(251, 'a') + GRIN, 254, 251},
		{"a four-byte character that fits", std::string(250, 'a') + GRIN + "b", 254, 254},
		// Bytes of no valid sequence are characters of their own: a legacy
		// name is cut at the limit, as before.
		{"a lone continuation byte", std::string(253, 'a') + "\x80\x80", 254, 254},
		{"a lead byte without its continuation", std::string(253, 'a') + "\xe7" + "b", 254, 254},
		{"a Windows-1252 name", Repeat("caf\xe9", 70), 254, 254},
		{"a limit of zero", CAT, 0, 0},
		{"a limit inside the first character", CAT + "a", 2, 0},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		EXPECT_EQ(str_utf8_cut(Case.m_Text.data(), static_cast<int>(Case.m_Text.size()), Case.m_Limit), Case.m_Cut);
	}
}

TEST(StrFormatCut, FormatsWholeOrCutsBetweenCharacters)
{
	const std::string Cats = Repeat(CAT, 85);
	// The message of a map of 85 CJK characters: 48 bytes before the name
	// leave room for 206 of its bytes, 68 whole characters.
	EXPECT_EQ(Format(255, "** Oops! %d Errors while extracting images from '%s.map'...\n", 1, Cats.c_str()),
		"** Oops! 1 Errors while extracting images from '" + Repeat(CAT, 68));
	EXPECT_EQ(Format(255, "%s", Cats.c_str()), Repeat(CAT, 84));
	EXPECT_EQ(Format(255, "%s", "castle.map"), "castle.map");
	EXPECT_EQ(Format(255, "%s", std::string(300, 'x').c_str()), std::string(254, 'x'));
	EXPECT_EQ(Format(255, "%d %s", 42, (GRIN + GRIN).c_str()), "42 " + GRIN + GRIN);
	EXPECT_EQ(Format(6, "%s", (std::string("ab") + GRIN).c_str()), "ab");
	EXPECT_EQ(Format(1, "%s", "anything"), "");
}
