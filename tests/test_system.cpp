// The base layer: allocation, the exact-name rule of io_open, file streams and
// string comparison.
#include <base/system.h>
#include <platform/files.h>
#include <platform/posix_internal.h>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// The reason io_open_checked gives for `path`, with its text; the handle, if
// any, is closed again.
std::pair<int, std::string> OpenReason(const std::string &Path, int Mode)
{
	io_error Why;
	memset(&Why, 0x55, sizeof(Why)); // every field must be written
	io_handle File = io_open_checked(Path.c_str(), Mode, &Why);
	if(File)
		io_close(File);
	// Sized for a name and a message together, because a letter-case error quotes the name on disk
	// inside its text. What happens in a buffer that is too small is checked on its own, with 8
	// bytes, in SaysWhyItGivesNoHandle.
	char aText[IO_NAME_SIZE + IO_MESSAGE_SIZE];
	io_error_text(&Why, aText, sizeof(aText));
	// A handle and IO_ERROR_NONE must come together. A handle with an error code, or a refusal
	// without a reason, fails here for each path sent through this helper. The handle is already
	// closed at this point and is only compared with null.
	EXPECT_EQ(File != nullptr, Why.code == IO_ERROR_NONE) << Path;
	return {Why.code, aText};
}

// Takes the wording from strerror, so the expected text follows the system the test runs on
// instead of a fixed string.
std::string CannotRead(int Errno)
{
	return std::string("cannot be read: ") + strerror(Errno);
}

} // namespace

// Both functions get the same pair in each row, since a pair can overflow one and fit the other:
// Max and 1 multiply to Max but cannot be added, while Max / 2 + 1 and 2 can be added but multiply
// to 2^63, one past INT64_MAX.
TEST(SizeArithmetic, ProductsAndSumsRefuseWhatWouldOverflow)
{
	const int64_t Max = INT64_MAX;
	struct CCase
	{
		int64_t m_A, m_B;
		bool m_MulOk;
		int64_t m_Product;
		bool m_AddOk;
		int64_t m_Sum;
	};
	// INT64_MAX is odd, so Max / 2 rounds down and doubling it gives Max - 1. That is the largest
	// even value that fits; raising the first factor by one is already refused.
	const CCase aCases[] = {
		{0, 0, true, 0, true, 0},
		{12, 0x7FFFFFFF, true, 12 * int64_t(0x7FFFFFFF), true, 12 + int64_t(0x7FFFFFFF)},
		{Max, 1, true, Max, false, 0},
		{Max, 0, true, 0, true, Max},
		{Max / 2, 2, true, Max - 1, true, Max / 2 + 2},
		{Max / 2 + 1, 2, false, 0, true, Max / 2 + 3},
		{int64_t(1) << 31, int64_t(1) << 31, true, int64_t(1) << 62, true, int64_t(1) << 32},
		{int64_t(1) << 32, int64_t(1) << 31, false, 0, true, (int64_t(1) << 32) + (int64_t(1) << 31)}, // 2^63
		{-1, 4, false, 0, false, 0}, // sizes are never negative
		{4, -1, false, 0, false, 0},
	};
	for(const CCase &Case : aCases)
	{
		// 77 is a marker that no row expects as a result. After a refusal it must still be there,
		// which shows that a failed call leaves the caller's variable alone.
		int64_t Result = 77;
		EXPECT_EQ(mem_size_mul(Case.m_A, Case.m_B, &Result), Case.m_MulOk) << Case.m_A << " * " << Case.m_B;
		if(Case.m_MulOk)
			EXPECT_EQ(Result, Case.m_Product) << Case.m_A << " * " << Case.m_B;
		else
			EXPECT_EQ(Result, 77) << Case.m_A << " * " << Case.m_B;
		// The marker is set again because a successful product has replaced it, and the check for
		// a refused sum depends on it.
		Result = 77;
		EXPECT_EQ(mem_size_add(Case.m_A, Case.m_B, &Result), Case.m_AddOk) << Case.m_A << " + " << Case.m_B;
		if(Case.m_AddOk)
			EXPECT_EQ(Result, Case.m_Sum) << Case.m_A << " + " << Case.m_B;
		else
			EXPECT_EQ(Result, 77) << Case.m_A << " + " << Case.m_B;
	}
}

// Size 0 must give a pointer that is not null and that mem_free takes back, so a caller can read
// null as failure without treating empty blocks apart.
TEST(Memory, ZeroBytesGiveARealBlock)
{
	void *pBlock = mem_alloc_debug(__FILE__, __LINE__, 0);
	EXPECT_NE(pBlock, nullptr);
	mem_free(pBlock);
}

TEST(Memory, NegativeSizeGivesNull)
{
	EXPECT_EQ(mem_alloc_debug(__FILE__, __LINE__, -1), nullptr);
	// The smallest int is written as a subtraction because 2147483648 does not fit an int, so a
	// plain minus sign in front of it would give a wider type.
	EXPECT_EQ(mem_alloc_debug(__FILE__, __LINE__, -2147483647 - 1), nullptr);
}

TEST(Memory, ZeroClearsExactlyTheGivenBytes)
{
	unsigned char *pBlock = static_cast<unsigned char *>(mem_alloc(8));
	ASSERT_NE(pBlock, nullptr);
	// The 0xAA fill makes untouched bytes recognisable. With 5 of 8 bytes cleared, bytes 5 to 7
	// must keep it, so a clear that runs too far is caught as well as one that stops short.
	memset(pBlock, 0xAA, 8);
	mem_zero(pBlock, 5);
	const unsigned char aExpected[8] = {0, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA};
	EXPECT_EQ(memcmp(pBlock, aExpected, 8), 0);
	mem_free(pBlock);
}

TEST(Strings, CompareIsByteWiseAndUnsigned)
{
	struct CCase
	{
		const char *m_pA;
		const char *m_pB;
		int m_Sign;
	};
	// As a signed char, 0x80 would be -128 and sort before 'a', which is 97. The last two rows put
	// a high byte on either side to rule that out.
	const CCase aCases[] = {
		{"grass.map", "grass.map", 0},
		{"", "", 0},
		{"Grass.map", "grass.map", -1}, // differ only in letter case
		{"grass.map", "GRASS.MAP", 1},
		{"ab", "abc", -1},
		{"abc", "ab", 1},
		{"\x80", "a", 1}, // bytes compare as unsigned values
		{"a", "\xff", -1},
	};
	for(const CCase &Case : aCases)
	{
		int Result = str_comp(Case.m_pA, Case.m_pB);
		// Only the sign of the comparison counts, so any positive result becomes 1 and any
		// negative one -1 before it is compared with the row.
		int Sign = (Result > 0) - (Result < 0);
		EXPECT_EQ(Sign, Case.m_Sign) << '"' << Case.m_pA << "\" vs \"" << Case.m_pB << '"';
	}
	EXPECT_EQ(str_length(""), 0);
	// Length is counted in bytes: five letters and one lone high byte make 6, although that byte
	// is not valid UTF-8.
	EXPECT_EQ(str_length("grass\xe9"), 6);
}

// Every control a terminal could act on becomes one '?': C0, DEL, the C1
// controls as UTF-8 and as lone bytes, the bidirectional overrides and
// isolates; all other text stays byte for byte.
TEST(StrMaskControls, ControlsBecomeOneQuestionMarkEach)
{
	struct CCase
	{
		std::string m_Text;
		std::string m_Shown;
	};
	const CCase aCases[] = {
		{"grass_main", "grass_main"},
		{"", ""},
		{"a\x1b[8mb", "a?[8mb"},
		{std::string("nul\0byte", 8), "nul?byte"},
		{"\x01\x1f\x20\x7e\x7f", "?? ~?"},
		// Split literals end a hex escape; each case stays on its line.
		// clang-format off
		{"del\x7f" "end", "del?end"},
		// C1 controls in UTF-8: U+0080, U+009B (CSI), U+009F; U+00A0 is text.
		{"\xc2\x80\xc2\x9b" "x\xc2\x9f", "??x?"},
		{"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
		// Lone bytes 0x80 to 0x9F: each one '?'; a lone 0xA0 or 0xFF stays.
		{"\x80", "?"},
		{"a\x9b" "b\x9f\x90", "a?b??"},
		{"\xa0\xff", "\xa0\xff"},
		// A lead byte whose sequence breaks off stays; what follows is read anew.
		{"\xc3\x9b", "\xc3\x9b"},
		{"\xc3" "a\x9b", "\xc3" "a?"},
		{"\xe2\x80", "\xe2?"},
		{"\xe0\x80\x80", "\xe0??"}, // overlong
		{"\xed\xa0\x80", "\xed\xa0?"}, // a surrogate
		{"\xf4\x90\x80\x80", "\xf4???"}, // past U+10FFFF
		// Valid UTF-8 whose continuation bytes lie in 0x80 to 0x9F prints as it is.
		{"caf\xc3\xa9 \xc3\x80\xc3\x9f", "caf\xc3\xa9 \xc3\x80\xc3\x9f"},
		{"\xe2\x80\x9c" "q\xe2\x80\x9d \xe2\x82\xac", "\xe2\x80\x9c" "q\xe2\x80\x9d \xe2\x82\xac"},
		{"\xe6\x97\xa5\xf0\x9f\x98\x80\xf0\x90\x80\x80", "\xe6\x97\xa5\xf0\x9f\x98\x80\xf0\x90\x80\x80"},
		{"\xed\x9f\xbf\xf4\x8f\xbf\xbf", "\xed\x9f\xbf\xf4\x8f\xbf\xbf"},
		// The bidirectional embeddings and overrides U+202A to U+202E and the
		// isolates U+2066 to U+2069 turn what follows round: "w<U+202E>gnp.exe"
		// would show as "wexe.png". Their neighbours U+2029, U+202F, U+2065
		// and U+206A stay.
		{"w\xe2\x80\xae" "gnp.exe", "w?gnp.exe"},
		{"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "????"},
		{"\xe2\x81\xa6" "a\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "?a???"},
		// clang-format on
		{"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(testing::PrintToString(Case.m_Text));
		std::string Text = Case.m_Text;
		int Length = str_mask_controls(&Text[0], int(Text.size()));
		ASSERT_GE(Length, 0);
		ASSERT_LE(size_t(Length), Text.size());
		EXPECT_EQ(Text.substr(0, size_t(Length)), Case.m_Shown);
	}
}

// Only A to Z change; the bytes beside them in ASCII, and UTF-8, stay.
TEST(StringLower, AsciiLettersOnly)
{
	// '@' and '[' stand directly before 'A' and after 'Z', where a range check that is off by one
	// would show: '@' plus 32 would come out as '`'. C3 89 and C3 A9 are a capital and a small
	// accented e, and the capital must not be lowered.
	const std::string Text = "@AZ[`az{09 \xc3\x89\xc3\xa9\x7f\xff";
	std::string Lower;
	for(char c : Text)
		Lower += str_lower_ascii(c);
	EXPECT_EQ(Lower, "@az[`az{09 \xc3\x89\xc3\xa9\x7f\xff");
}

TEST(StringTrim, TrailingBytesGoButTheFirstStays)
{
	const struct
	{
		const char *m_pText;
		const char *m_pTrimmed;
	} aCases[] = {
		{"", ""},
		{"/", "/"},
		{"//", "/"},
		{"/srv/Extracted/", "/srv/Extracted"},
		{"/srv/Extracted//", "/srv/Extracted"},
		{"/srv/Extracted", "/srv/Extracted"},
		{"a/b/c", "a/b/c"},
	};
	// The caller decides through this predicate which bytes count as trailing; here it is the
	// slash alone.
	auto Slash = [](char c) { return c == '/'; };
	for(const auto &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pText);
		const std::string Text = Case.m_pText;
		// Nothing is written to the text: the function returns the length to keep and the caller
		// cuts. "/srv/Extracted//" has 16 bytes and gives 14. "//" gives 1 and not 0, so the root
		// folder does not turn into an empty path.
		int Length = str_trim_trailing(Text.data(), int(Text.size()), Slash);
		EXPECT_EQ(Text.substr(0, size_t(Length)), Case.m_pTrimmed);
	}
}

TEST(NameMatch, PathMustEndWithTheStoredNameExactly)
{
	const std::string Sep(1, PLAT_SEPARATOR);
	// Puts the separator between parts only, so no joined path ends with one. The row that needs a
	// trailing separator adds it itself.
	auto Join = [&Sep](std::initializer_list<const char *> Parts) {
		std::string Path;
		for(const char *pPart : Parts)
		{
			if(!Path.empty())
				Path += Sep;
			Path += pPart;
		}
		return Path;
	};
	struct CCase
	{
		std::string m_Path;
		const char *m_pStored;
		bool m_Matches;
	};
	const CCase aCases[] = {
		{"grass.map", "grass.map", true},
		{Join({"maps", "grass.map"}), "grass.map", true},
		{Join({"MAPS", "Downloaded", "grass.map"}), "grass.map", true}, // only the last component counts
		{Join({"maps", "Grass.map"}), "grass.map", false},
		{Join({"maps", "grass.MAP"}), "grass.map", false},
		{"rass.map", "grass.map", false}, // stored name longer than the path
		{Join({"maps", "grass.map"}) + Sep, "grass.map", false}, // trailing separator
		{"", "grass.map", false},
		{"grass.map", "", false},
	};
	for(const CCase &Case : aCases)
		EXPECT_EQ(io_name_matches(Case.m_Path.c_str(), Case.m_pStored), Case.m_Matches) << Case.m_Path << " / " << Case.m_pStored;
}

TEST(NameMatch, LongerStoredNameReadsNothingBeforeThePath)
{
	// The path sits at the very start of its own heap block, so a read before
	// it is an overflow the address sanitizer reports.
	const char *pText = "b.map";
	std::unique_ptr<char[]> pPath(new char[strlen(pText) + 1]);
	memcpy(pPath.get(), pText, strlen(pText) + 1);
	// Lined up at their ends, the 16-byte name would begin 11 bytes before the 5-byte path, and
	// "ab.map" below just one byte before it. The two calls cover a far and a nearest miss.
	EXPECT_FALSE(io_name_matches(pPath.get(), "verylongname.map"));
	EXPECT_FALSE(io_name_matches(pPath.get(), "ab.map"));
}

TEST(FileOpen, ReadModeOpensOnlyTheExactName)
{
	CTempFolder Folder;
	Folder.Write("grass.map", "grass");
	// Each file holds its own text, so the content shows which one was opened. If "a*.map" were
	// taken as a pattern, ab.map could be opened and "ab" read instead of "star".
	Folder.Write("a*.map", "star");
	Folder.Write("ab.map", "ab");
	fs::create_directory(Folder.Path("sub"));
	std::error_code Error;
	fs::create_symlink(Folder.Path("grass.map"), Folder.Path("link.map"), Error);
	ASSERT_FALSE(Error) << Error.message();
	// Only files are maps: a pipe or a device would keep the checksum pass
	// reading for ever.
	ASSERT_EQ(mkfifo(Folder.Path("pipe.map").c_str(), 0600), 0);

	struct CCase
	{
		std::string m_Path;
		const char *m_pContent; // null: must not open
	};
	const CCase aCases[] = {
		{Folder.Path("grass.map"), "grass"},
		{Folder.Path("Grass.map"), nullptr},
		{Folder.Path("GRASS.MAP"), nullptr},
		{Folder.Path("grass.map") + PLAT_SEPARATOR, nullptr},
		{Folder.Path("sub") + PLAT_SEPARATOR, nullptr},
		{Folder.Path("missing.map"), nullptr},
		{Folder.Path("missing") + "/grass.map", nullptr},
		{Folder.Path("a*.map"), "star"}, // an ordinary character of a name
		{Folder.Path("a?.map"), nullptr}, // not a pattern for ab.map
		{Folder.Path("*.map"), nullptr},
		{Folder.Path("link.map"), "grass"},
		{Folder.Path("sub"), nullptr},
		{Folder.Path("pipe.map"), nullptr},
		{"/dev/zero", nullptr},
		{"", nullptr},
	};
	for(const CCase &Case : aCases)
	{
		io_handle File = io_open(Case.m_Path.c_str(), IO_MODE_READ);
		if(!Case.m_pContent)
		{
			EXPECT_EQ(File, nullptr) << Case.m_Path;
			// An open that should have been refused is still closed, so the failure is reported
			// without leaking a handle into the remaining rows.
			if(File)
				io_close(File);
			continue;
		}
		ASSERT_NE(File, nullptr) << Case.m_Path;
		// The buffer starts zeroed and at most 15 of its 16 bytes are read, so the content is
		// terminated for the string comparison. Asking for more than the file holds also checks
		// that the count returned is the real one.
		char aBuffer[16] = {0};
		EXPECT_EQ(io_read(File, aBuffer, sizeof(aBuffer) - 1), int(strlen(Case.m_pContent))) << Case.m_Path;
		EXPECT_STREQ(aBuffer, Case.m_pContent) << Case.m_Path;
		EXPECT_EQ(io_close(File), 1);
	}
	EXPECT_EQ(io_open(nullptr, IO_MODE_READ), nullptr);
}

TEST(FileOpen, OtherModesTouchNothing)
{
	CTempFolder Folder;
	Folder.Write("grass.map", "grass");
	// Each mode is tried on a present and on an absent file. Falling through to a write would
	// empty the first or create the second, and the two checks after the loop would show it.
	for(int Mode : {0, 3, -1})
	{
		EXPECT_EQ(io_open(Folder.Path("grass.map").c_str(), Mode), nullptr) << Mode;
		EXPECT_EQ(io_open(Folder.Path("new.map").c_str(), Mode), nullptr) << Mode;
	}
	EXPECT_EQ(Folder.Read("grass.map"), "grass");
	EXPECT_FALSE(Folder.Exists("new.map"));
}

TEST(FileOpen, WriteModeCreatesOrEmptiesWithoutNameCheck)
{
	CTempFolder Folder;
	Folder.Write("grass.map", "grass");

	io_handle File = io_open(Folder.Path("grass.map").c_str(), IO_MODE_WRITE);
	ASSERT_NE(File, nullptr);
	// Closed without a single write, so the empty content found below comes from the open itself.
	EXPECT_EQ(io_close(File), 1);
	EXPECT_TRUE(Folder.Exists("grass.map"));
	EXPECT_EQ(Folder.Read("grass.map"), "");

	File = io_open(Folder.Path("New.map").c_str(), IO_MODE_WRITE);
	ASSERT_NE(File, nullptr);
	EXPECT_EQ(io_close(File), 1);
	EXPECT_TRUE(Folder.Exists("New.map"));

	// Write mode creates the file but not the folder above it.
	EXPECT_EQ(io_open(Folder.Path("missing/new.map").c_str(), IO_MODE_WRITE), nullptr);
}

TEST(FileStream, ReadCountsAndSeeking)
{
	CTempFolder Folder;
	Folder.Write("data.bin", "0123456789ABCD");
	io_handle File = io_open(Folder.Path("data.bin").c_str(), IO_MODE_READ);
	ASSERT_NE(File, nullptr);

	char aBuffer[16];
	EXPECT_EQ(io_read(File, aBuffer, 0), 0);
	EXPECT_EQ(io_read(File, aBuffer, 10), 10);
	EXPECT_EQ(std::string(aBuffer, 10), "0123456789");
	// 10 wanted, 4 left.
	EXPECT_EQ(io_read(File, aBuffer, 10), 4);
	EXPECT_EQ(std::string(aBuffer, 4), "ABCD");
	// At the end of the file a read gives 0, the same as a read of no bytes.
	EXPECT_EQ(io_read(File, aBuffer, 10), 0);

	EXPECT_EQ(io_seek(File, 0, IO_SEEK_START), 0);
	EXPECT_EQ(io_read(File, aBuffer, 1), 1);
	EXPECT_EQ(aBuffer[0], '0');

	// The one-byte read left the position at 1, so skipping 2 leads to offset 3, which holds '3'.
	EXPECT_EQ(io_seek(File, 2, IO_SEEK_CURRENT), 0);
	EXPECT_EQ(io_read(File, aBuffer, 1), 1);
	EXPECT_EQ(aBuffer[0], '3');

	// The file has 14 bytes; two back from the end is offset 12, with only "CD" left to read.
	EXPECT_EQ(io_seek(File, -2, IO_SEEK_END), 0);
	EXPECT_EQ(io_read(File, aBuffer, 10), 2);
	EXPECT_EQ(std::string(aBuffer, 2), "CD");

	// An origin other than the three used above is refused, and so is a position before the start
	// of the file. The stream must still close normally afterwards.
	EXPECT_NE(io_seek(File, 0, 3), 0);
	EXPECT_NE(io_seek(File, -1, IO_SEEK_START), 0);
	EXPECT_EQ(io_close(File), 1);
}

TEST(FileOpen, SaysWhyItGivesNoHandle)
{
	CTempFolder Folder;
	Folder.Write("grass.map", "grass");
	Folder.Write("Castle.map", "castle");
	Folder.Write("locked.map", "locked");
	fs::permissions(Folder.Path("locked.map"), fs::perms::none);
	fs::create_directory(Folder.Path("sub"));
	// Opening a pipe for reading normally waits for a writer, and none comes here, so the test
	// would hang if the open did not turn the pipe away first.
	ASSERT_EQ(mkfifo(Folder.Path("pipe.map").c_str(), 0600), 0);
	std::error_code Error;
	// A link to itself can never be resolved and counts as a read error, ELOOP. A link to a
	// missing name, made below, counts as no such file.
	fs::create_symlink("loop.map", Folder.Path("loop.map"), Error);
	ASSERT_FALSE(Error) << Error.message();
	fs::create_symlink("gone.map", Folder.Path("dangling.map"), Error);
	ASSERT_FALSE(Error) << Error.message();
	// A folder path longer than the system takes: the listing itself fails.
	const std::string TooLong = Folder.Path(std::string(5000, 'x')) + "/grass.map";
	// The effective user is what the system checks file permissions against, so it decides whether
	// the locked file can be refused at all.
	const bool Root = geteuid() == 0;

	struct CCase
	{
		std::string m_Path;
		int m_Mode;
		int m_Code;
		std::string m_Text;
		bool m_NeedsPermissions = false; // root opens any file
	};
	// Being absent covers more than a missing last component: a path that goes through a regular
	// file, such as grass.map/x.map, is reported the same way. A name that differs only in letter
	// case has its own code, and its text quotes the spelling on disk, not the one asked for.
	const CCase aCases[] = {
		{Folder.Path("grass.map"), IO_MODE_READ, IO_ERROR_NONE, ""},
		{Folder.Path("missing.map"), IO_MODE_READ, IO_ERROR_NOT_FOUND, "no such file"},
		{Folder.Path("missing") + "/grass.map", IO_MODE_READ, IO_ERROR_NOT_FOUND, "no such file"},
		{Folder.Path("grass.map") + "/x.map", IO_MODE_READ, IO_ERROR_NOT_FOUND, "no such file"},
		{Folder.Path("dangling.map"), IO_MODE_READ, IO_ERROR_NOT_FOUND, "no such file"},
		{"", IO_MODE_READ, IO_ERROR_NOT_FOUND, "no such file"},
		{Folder.Path("sub"), IO_MODE_READ, IO_ERROR_NOT_FILE, "not a regular file"},
		{Folder.Path("sub") + "/", IO_MODE_READ, IO_ERROR_NOT_FILE, "not a regular file"},
		{Folder.Path("pipe.map"), IO_MODE_READ, IO_ERROR_NOT_FILE, "not a regular file"},
		{"/dev/null", IO_MODE_READ, IO_ERROR_NOT_FILE, "not a regular file"},
		{Folder.Path("Grass.map"), IO_MODE_READ, IO_ERROR_NAME_CASE, "the name on disk is `grass.map` (other letter case)"},
		{Folder.Path("CASTLE.MAP"), IO_MODE_READ, IO_ERROR_NAME_CASE, "the name on disk is `Castle.map` (other letter case)"},
		{Folder.Path("loop.map"), IO_MODE_READ, IO_ERROR_CANNOT_READ, CannotRead(ELOOP)},
		{TooLong, IO_MODE_READ, IO_ERROR_CANNOT_READ, CannotRead(ENAMETOOLONG)},
		{Folder.Path("locked.map"), IO_MODE_READ, IO_ERROR_CANNOT_READ, CannotRead(EACCES), true},
		{Folder.Path("missing") + "/new.map", IO_MODE_WRITE, IO_ERROR_CANNOT_WRITE, std::string("cannot be written: ") + strerror(ENOENT)},
		{Folder.Path("grass.map"), 3, IO_ERROR_BAD_MODE, "not a valid open mode"},
	};
	for(const CCase &Case : aCases)
	{
		if(Case.m_NeedsPermissions && Root)
		{
			std::cout << "skipped " << Case.m_Path << ": running as root, which opens a file whatever its permissions\n";
			continue;
		}
		std::pair<int, std::string> Reason = OpenReason(Case.m_Path, Case.m_Mode);
		// Paths are cut to 200 bytes in messages because the one in TooLong is over 5000 long.
		EXPECT_EQ(Reason.first, Case.m_Code) << Case.m_Path.substr(0, 200);
		EXPECT_EQ(Reason.second, Case.m_Text) << Case.m_Path.substr(0, 200);
		// The plain open agrees on whether there is a handle.
		io_handle File = io_open(Case.m_Path.c_str(), Case.m_Mode);
		EXPECT_EQ(File != nullptr, Case.m_Code == IO_ERROR_NONE) << Case.m_Path.substr(0, 200);
		if(File)
			io_close(File);
	}

	// A null record is allowed; a cut text stays terminated.
	EXPECT_EQ(io_open_checked(Folder.Path("missing.map").c_str(), IO_MODE_READ, nullptr), nullptr);
	io_error Why;
	EXPECT_EQ(io_open_checked(Folder.Path("Grass.map").c_str(), IO_MODE_READ, &Why), nullptr);
	// Eight bytes hold seven characters and the terminator, so "the name on disk is" is cut to
	// "the nam".
	char aShort[8];
	io_error_text(&Why, aShort, sizeof(aShort));
	EXPECT_STREQ(aShort, "the nam");
}

TEST(FolderListing, ListedOncePerFolderAndAgainOnAMiss)
{
	CTempFolder Folder;
	const int NumFiles = 300;
	for(int i = 0; i < NumFiles; i++)
		Folder.Write("map" + std::to_string(i) + ".map", "m");

	const unsigned long Before = posix_internal::folder_listing_count();
	for(int i = 0; i < NumFiles; i++)
	{
		io_handle File = io_open(Folder.Path("map" + std::to_string(i) + ".map").c_str(), IO_MODE_READ);
		ASSERT_NE(File, nullptr) << i;
		io_close(File);
	}
	EXPECT_EQ(posix_internal::folder_listing_count() - Before, 1u);

	// Added after the listing: found all the same, by listing once more.
	Folder.Write("late.map", "late");
	io_handle Late = io_open(Folder.Path("late.map").c_str(), IO_MODE_READ);
	EXPECT_NE(Late, nullptr);
	if(Late)
		io_close(Late);
	EXPECT_EQ(posix_internal::folder_listing_count() - Before, 2u);
	// Letter case is judged on the fresh listing too.
	Folder.Write("Later.map", "later");
	EXPECT_EQ(OpenReason(Folder.Path("later.map"), IO_MODE_READ).second, "the name on disk is `Later.map` (other letter case)");

	// Removed after the listing: gone, whatever the listing remembers.
	fs::remove(Folder.Path("map7.map"));
	EXPECT_EQ(OpenReason(Folder.Path("map7.map"), IO_MODE_READ).first, IO_ERROR_NOT_FOUND);

	// The same folder reached from a relative path shares the listing.
	const unsigned long BeforeRelative = posix_internal::folder_listing_count();
	const fs::path Previous = fs::current_path();
	fs::current_path(fs::path(Folder.Path("map1.map")).parent_path());
	io_handle Relative = io_open("map1.map", IO_MODE_READ);
	fs::current_path(Previous);
	EXPECT_NE(Relative, nullptr);
	if(Relative)
		io_close(Relative);
	EXPECT_EQ(posix_internal::folder_listing_count(), BeforeRelative);
}

TEST(FolderListing, SharedSafelyBetweenThreads)
{
	CTempFolder Folder;
	const int NumThreads = 8, FilesPerThread = 40;
	for(int i = 0; i < NumThreads * FilesPerThread; i++)
		Folder.Write("t" + std::to_string(i) + ".map", "t");
	const unsigned long Before = posix_internal::folder_listing_count();
	std::vector<std::thread> vThreads;
	std::vector<int> vOpened(NumThreads, 0);
	for(int t = 0; t < NumThreads; t++)
	{
		vThreads.emplace_back([&, t]() {
			for(int i = 0; i < FilesPerThread; i++)
			{
				io_handle File = io_open(Folder.Path("t" + std::to_string(t * FilesPerThread + i) + ".map").c_str(), IO_MODE_READ);
				if(File)
				{
					vOpened[t]++;
					io_close(File);
				}
			}
		});
	}
	for(std::thread &Thread : vThreads)
		Thread.join();
	for(int t = 0; t < NumThreads; t++)
		EXPECT_EQ(vOpened[t], FilesPerThread) << "thread " << t;
	EXPECT_EQ(posix_internal::folder_listing_count() - Before, 1u);
}
