// The file dialog's answer, read as the Windows backend reads it, and the
// map picker's starting folder.
#include <pictorake/picker.h>
#include <platform/dialog_answer.h>
#include <platform/files.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
const std::string SEP(1, PLAT_SEPARATOR);
// The answer buffer of the Windows dialog as it was: 2048 characters.
const size_t DIALOG_BUFFER_SIZE = 2048;

bool PickerParseAnswer(const char *pBuffer, size_t Size, unsigned FileOffset, std::vector<std::string> *pMaps)
{
	return dialog_parse_answer<char>(pBuffer, Size, FileOffset, PLAT_SEPARATOR, pMaps);
}

// A dialog answer: `bytes` are the first `bytes.size()` bytes of the buffer the
// parser is given. Behind them the test places bytes the parser must never
// reach: text that would show up in a path, then zeros that would end it.
struct CAnswer
{
	const char *m_pName;
	std::string m_Bytes;
	unsigned m_FileOffset;
	std::vector<std::string> m_Expected;
};

std::vector<std::string> ParseGuarded(const std::string &Bytes, unsigned FileOffset, bool *pTaken)
{
	std::string Storage = Bytes + "BEYOND" + std::string(4, '\0');
	std::vector<std::string> Maps = {"kept"};
	*pTaken = PickerParseAnswer(Storage.data(), Bytes.size(), FileOffset, &Maps);
	EXPECT_EQ(Maps.front(), "kept") << "maps already in the list stay first";
	Maps.erase(Maps.begin());
	return Maps;
}

std::string Z(const char *pText)
{
	return std::string(pText) + '\0';
}

// Each answer gives exactly its expected maps, and is taken when it gives any.
void ExpectParsed(const std::vector<CAnswer> &vCases)
{
	for(const CAnswer &Case : vCases)
	{
		SCOPED_TRACE(Case.m_pName);
		bool Taken = false;
		EXPECT_EQ(ParseGuarded(Case.m_Bytes, Case.m_FileOffset, &Taken), Case.m_Expected);
		EXPECT_EQ(Taken, !Case.m_Expected.empty());
	}
}
} // namespace

TEST(PickerParse, AnswerForms)
{
	const std::string Folder = SEP + "maps" + SEP + "dl";
	const std::vector<CAnswer> aCases = {
		{"one file", Z((Folder + SEP + "castle.map").c_str()) + '\0', (unsigned)Folder.size() + 1, {Folder + SEP + "castle.map"}},
		{"one file, offset at the path's start", Z((Folder + SEP + "castle.map").c_str()) + '\0', 0, {Folder + SEP + "castle.map"}},
		{"one file, second zero missing at the buffer's end", Z((Folder + SEP + "castle.map").c_str()), (unsigned)Folder.size() + 1, {Folder + SEP + "castle.map"}},
		{"three files in dialog order", Z(Folder.c_str()) + Z("b.map") + Z("a.map") + Z("c.map") + '\0', (unsigned)Folder.size() + 1,
			{Folder + SEP + "b.map", Folder + SEP + "a.map", Folder + SEP + "c.map"}},
		{"several-file form naming one file", Z(Folder.c_str()) + Z("only.map") + '\0', (unsigned)Folder.size() + 1, {Folder + SEP + "only.map"}},
		{"root folder gets no second separator", Z(SEP.c_str()) + Z("a.map") + Z("b.map") + '\0', 2, {SEP + "a.map", SEP + "b.map"}},
		{"folder ending in a separator", Z((Folder + SEP).c_str()) + Z("a.map") + Z("b.map") + '\0', (unsigned)Folder.size() + 2,
			{Folder + SEP + "a.map", Folder + SEP + "b.map"}},
		{"names holding folders below the first string", Z(SEP.c_str()) + Z(("home" + SEP + "a.map").c_str()) + Z(("tmp" + SEP + "b.map").c_str()) + '\0', 2,
			{SEP + "home" + SEP + "a.map", SEP + "tmp" + SEP + "b.map"}},
		{"names with blanks, quotes, pipes, dollars and 8-bit bytes", Z(Folder.c_str()) + Z("my map 'x' \"y\".map") + Z("a|b$HOME.map") + Z("caf\xc3\xa9 \xe9.map") + '\0',
			(unsigned)Folder.size() + 1, {Folder + SEP + "my map 'x' \"y\".map", Folder + SEP + "a|b$HOME.map", Folder + SEP + "caf\xc3\xa9 \xe9.map"}},
		{"last name cut by the buffer's end is dropped", Z(Folder.c_str()) + Z("a.map") + "b.ma", (unsigned)Folder.size() + 1, {Folder + SEP + "a.map"}},
		{"list without its closing zero keeps its whole names", Z(Folder.c_str()) + Z("a.map") + Z("b.map"), (unsigned)Folder.size() + 1,
			{Folder + SEP + "a.map", Folder + SEP + "b.map"}},
		{"first string without a terminator", Folder + SEP + "castle.map", 0, {}},
		{"first string without a terminator, offset inside", Folder + SEP + "castle.map", (unsigned)Folder.size() + 1, {}},
		{"empty first string", std::string(8, '\0'), 0, {}},
		{"empty first string before names", Z("") + Z("a.map") + '\0', 1, {}},
		{"folder without names", Z(Folder.c_str()) + '\0', (unsigned)Folder.size() + 1, {}},
		{"offset at the buffer's end", Z(Folder.c_str()) + Z("a.map") + '\0', (unsigned)(Folder.size() + 8), {}},
		{"offset past the buffer's end", Z(Folder.c_str()) + Z("a.map") + '\0', 0xFFFF, {}},
		{"offset past the buffer's end, largest value", Z(Folder.c_str()) + Z("a.map") + '\0', 0xFFFFFFFFu, {}},
	};
	ExpectParsed(aCases);
}

TEST(PickerParse, NullOrEmptyBufferGivesNothing)
{
	std::vector<std::string> Maps;
	EXPECT_FALSE(PickerParseAnswer(nullptr, DIALOG_BUFFER_SIZE, 0, &Maps));
	const char aOne[] = "x.map\0";
	EXPECT_FALSE(PickerParseAnswer(aOne, 0, 0, &Maps));
	EXPECT_TRUE(Maps.empty());
}

// Answers that use the dialog buffer up to its last byte: every name is taken,
// and the bytes behind the buffer are never reached.
TEST(PickerParse, AnswersFillingTheWholeBuffer)
{
	const size_t Size = DIALOG_BUFFER_SIZE;
	const std::string Folder = SEP + "maps";

	// Several files: names of 99 characters plus a zero, then one shorter name
	// that brings the closing zero onto the last byte.
	std::string Bytes = Z(Folder.c_str());
	std::vector<std::string> Expected;
	for(int i = 0; Bytes.size() + 100 + 1 < Size - 100; i++)
	{
		std::string Name = std::string(95, 'a' + i % 26) + ".map";
		Bytes += Z(Name.c_str());
		Expected.push_back(Folder + SEP + Name);
	}
	std::string Last = std::string(Size - Bytes.size() - 2 - 4, 'z') + ".map";
	Bytes += Z(Last.c_str()) + '\0';
	Expected.push_back(Folder + SEP + Last);
	ASSERT_EQ(Bytes.size(), Size);

	// The same list one byte longer has no room for its last name's zero:
	// the cut name is left out, the others are whole.
	std::string Longer = Bytes.substr(0, Size - 2) + "pq";
	std::vector<std::string> AllButLast(Expected.begin(), Expected.end() - 1);

	// One file whose path and two zeros fill the buffer; the path is not cut.
	std::string Path = Folder + SEP + std::string(Size - 2 - Folder.size() - 1 - 4, 'p') + ".map";
	std::string One = Z(Path.c_str()) + '\0';
	ASSERT_EQ(One.size(), Size);

	ExpectParsed({
		{"several files filling the buffer", Bytes, (unsigned)Folder.size() + 1, Expected},
		{"the same list one byte longer", Longer, (unsigned)Folder.size() + 1, AllButLast},
		{"one file filling the buffer", One, (unsigned)Folder.size() + 1, {Path}},
	});
}

// Joined paths may pass the 254 characters of a fixed text buffer; they are
// kept whole.
TEST(PickerParse, LongJoinedPathsAreNotCut)
{
	const std::string Folder = SEP + std::string(300, 'f');
	const std::string Name = std::string(400, 'n') + ".map";
	ASSERT_EQ((Folder + SEP + Name).size(), 301u + 1u + 404u);
	ExpectParsed({{"a name of 404 characters in a folder of 301", Z(Folder.c_str()) + Z(Name.c_str()) + Z("b.map") + '\0', (unsigned)Folder.size() + 1,
		{Folder + SEP + Name, Folder + SEP + "b.map"}}});
}

TEST(PickerStartingFolder, FromAppdata)
{
	const std::string Suffix = SEP + "plonkvale" + SEP + "downloadedmaps";
	ASSERT_EQ(Suffix.size(), 25u);
	const std::string Fits(PICKER_FOLDER_MAX_LENGTH - Suffix.size(), 'r');
	const std::string TooLong(PICKER_FOLDER_MAX_LENGTH - Suffix.size() + 1, 'r');
	const std::string Home = SEP + "home" + SEP + "ann b" + SEP + ".local" + SEP + "share";

	struct CCase
	{
		const char *m_pName;
		const char *m_pAppdata;
		bool m_Found;
		std::string m_Folder;
	};
	const std::vector<CCase> aCases = {
		{"appdata set", Home.c_str(), true, Home + Suffix},
		{"appdata a single character", "x", true, "x" + Suffix},
		{"exactly 254 characters", Fits.c_str(), true, Fits + Suffix},
		{"one character too long", TooLong.c_str(), false, ""},
		{"appdata missing", nullptr, false, ""},
		{"appdata empty", "", false, ""},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		std::string Folder = "untouched";
		EXPECT_EQ(picker_starting_folder(Case.m_pAppdata, &Folder), Case.m_Found);
		EXPECT_EQ(Folder, Case.m_Found ? Case.m_Folder : std::string("untouched"));
	}
}

// The Windows backend reads its wide buffer the same way: UTF-16 names, the
// backslash joining folder and name.
TEST(PickerParse, WideAnswers)
{
	const std::u16string Folder = u"C:\\Users\\\u0410\u043d\u044f\\maps";
	std::u16string Answer = Folder + u'\0';
	std::vector<std::u16string> Expected;
	for(const std::u16string &Name : {std::u16string(u"\u732b.map"), std::u16string(u"\U0001F600.map"), std::u16string(u"Zo\u00EB.map")})
	{
		Answer += Name + u'\0';
		Expected.push_back(Folder + u"\\" + Name);
	}
	Answer += u'\0';
	std::vector<std::u16string> Paths;
	EXPECT_TRUE(dialog_parse_answer<char16_t>(Answer.data(), Answer.size(), unsigned(Folder.size() + 1), u'\\', &Paths));
	EXPECT_EQ(Paths, Expected);

	// One file: the whole path, whatever the offset inside it.
	const std::u16string One = Folder + u"\\\u732b.map";
	std::u16string OneAnswer = One + u'\0' + u'\0';
	Paths.clear();
	EXPECT_TRUE(dialog_parse_answer<char16_t>(OneAnswer.data(), OneAnswer.size(), unsigned(Folder.size() + 1), u'\\', &Paths));
	EXPECT_EQ(Paths, std::vector<std::u16string>{One});
}
