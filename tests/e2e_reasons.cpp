// End-to-end tests of the reasons on standard error: one line right after the
// console line of every embedded image that fails, saying why, and names shown
// with their control bytes made visible.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

// Adds an image item whose words are `Payload`, with -1 in words 4 and 5
// standing for a fresh name block and a fresh pixel block of `PixelBytes`.
int AddImageWords(CMapWriter &Writer, const std::string &Name, size_t PixelBytes, std::vector<int32_t> Payload)
{
	return Writer.AddImageWords(Name, test_pattern_bytes(PixelBytes, 5), Payload);
}

} // namespace

// One map holding one failing image per reason between good ones: standard
// output and standard error joined show each reason right after its line.
TEST(E2eReasons, EveryReasonAfterItsLine)
{
	struct CRow
	{
		const char *m_pWhat;
		std::string m_Shown; // the name in the console line
		std::string m_Reason; // {out} stands for the output folder
		// Adds the image; gives the data index of a block to patch, or -1.
		std::function<int(CMapWriter &)> m_Add;
		// Patches the built file at that block.
		std::function<void(std::vector<uint8_t> &, const CMapLayout &, int)> m_Patch;
	};
	const std::vector<CRow> aRows = {
		{"item cut short", "?", "image item cut short", [](CMapWriter &w) { return AddImageWords(w, "cut", 16, {1, 2, 2, 0, -1}); }, nullptr},
		{"name unreadable", "?", "name unreadable", [](CMapWriter &w) { return AddImageWords(w, "lost", 16, {1, 2, 2, 0, 4000, -1}); }, nullptr},
		{"size not valid", "flat", "size 0x3 not valid", [](CMapWriter &w) { return AddImageWords(w, "flat", 16, {1, 0, 3, 0, -1, -1}); },
			nullptr},
		{"pixel data missing", "gone", "pixel data missing", [](CMapWriter &w) { return AddImageWords(w, "gone", 16, {1, 2, 2, 0, -1, 4000}); },
			nullptr},
		{"pixel data damaged", "damaged", "pixel data damaged (does not inflate to its size)",
			[](CMapWriter &w) { return AddImageWords(w, "damaged", 16, {1, 2, 2, 0, -1, -1}); },
			[](std::vector<uint8_t> &File, const CMapLayout &Layout, int Block) {
				// The stream's checksum is its last four bytes.
				File[Layout.m_vBlockPos[Block] + Layout.m_vBlockStoredSize[Block] - 1] ^= 0xFF;
			}},
		{"pixel data cut short", "short", "pixel data cut short (needs 16 bytes, holds 15)",
			[](CMapWriter &w) { return AddImageWords(w, "short", 15, {1, 2, 2, 0, -1, -1}); }, nullptr},
		{"path separator", "a/b", "name holds a path separator", [](CMapWriter &w) { return AddImageWords(w, "a/b", 16, {1, 2, 2, 0, -1, -1}); },
			nullptr},
		{"cannot write", "taken", "cannot write {out}/taken.png: Is a directory",
			[](CMapWriter &w) { return AddImageWords(w, "taken", 16, {1, 2, 2, 0, -1, -1}); }, nullptr},
		// 1 x 500,000,000 pixels: 2,000,000,000 bytes of pixels fit the
		// container's sizes, but its 2,500,000,000 filtered bytes do not fit a
		// PNG encoder that counts in int. The recorded size is patched in; a
		// stored block of 2 MB may claim it (deflate's 1032:1).
		{"too large for a PNG", "tall", "too large for a PNG",
			[](CMapWriter &w) { return AddImageWords(w, "tall", 2 << 20, {1, 1, 500000000, 0, -1, -1}); },
			[](std::vector<uint8_t> &File, const CMapLayout &Layout, int Block) {
				map_put_u32(File, Layout.m_UnpackedSizes + 4 * size_t(Block), 2000000000u);
			}},
	};

	CSandbox Box;
	const CPicture First = e2e_picture("first", 3, 2, 61), Last = e2e_picture("last", 2, 3, 62);
	CMapWriter Writer;
	Writer.AddEmbeddedImage(First.m_Name, First.m_Width, First.m_Height, First.m_Rgba);
	std::vector<int> vBlocks;
	for(const CRow &Row : aRows)
		vBlocks.push_back(Row.m_Add(Writer));
	Writer.AddEmbeddedImage(Last.m_Name, Last.m_Width, Last.m_Height, Last.m_Rgba);
	CMapLayout Layout;
	std::vector<uint8_t> File = Writer.Build(&Layout);
	for(size_t i = 0; i < aRows.size(); i++)
	{
		if(aRows[i].m_Patch)
			aRows[i].m_Patch(File, Layout, vBlocks[i]);
	}
	ASSERT_TRUE(test_write_file(Box.Map("castle.map"), File));
	ASSERT_TRUE(test_make_folders(Box.Extracted("castle/taken.png")));

	CRunOptions Options;
	Options.m_ErrToOut = true;
	CProcessResult Result = Box.Run({"castle.map"}, Options);

	std::string Expected = std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(int(aRows.size()) + 2) +
		console_embedded_line("first", true);
	for(const CRow &Row : aRows)
	{
		SCOPED_TRACE(Row.m_pWhat);
		std::string Reason = Row.m_Reason;
		size_t Out = Reason.find("{out}");
		if(Out != std::string::npos)
			Reason.replace(Out, 5, Box.Extracted("castle"));
		Expected += console_embedded_line(Row.m_Shown, false) + "pictorake: castle.map: " + Row.m_Shown + ".png: " + Reason + "\n";
	}
	Expected += console_embedded_line("last", true) + console_error_text(int(aRows.size()), "castle") + console_error_line(int(aRows.size()), "castle") +
		console_pictures_line(Box.Extracted("castle"));
	EXPECT_EQ(Result.m_Out, Expected);
	EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
	EXPECT_EQ(test_list_tree(Box.Extracted()), (std::vector<std::string>{"castle/", "castle/first.png", "castle/last.png", "castle/taken.png/"}));
	e2e_expect_picture(Box.Extracted("castle/first.png"), First);
	e2e_expect_picture(Box.Extracted("castle/last.png"), Last);
}

// Controls in map and image names (C0, DEL and C1) and the bidirectional
// embeddings, overrides and isolates reach neither the console nor a box:
// each shows as '?', a name without them prints as it is, and the files keep
// the real names.
TEST(E2eReasons, ControlBytesInNamesAreShownAsQuestionMarks)
{
	struct CName
	{
		std::string m_Real;
		std::string m_Shown;
	};
	const std::vector<CName> aImages = {
		{"hide\x1b[8m", "hide?[8m"},
		{"title\x1b]0;owned\x07", "title?]0;owned?"},
		{"clip\x1b]52;c;SGVsbG8=\x07", "clip?]52;c;SGVsbG8=?"},
		{std::string("line\nforged COMPLETED!\r\x7f\x01", 25), "line?forged COMPLETED!???"},
		{"plain \xc3\xa9t\xc3\xa9", "plain \xc3\xa9t\xc3\xa9"},
		// Split literals end a hex escape; each case stays on its line.
		// clang-format off
		// C1 controls: CSI as UTF-8 and as a lone byte; valid UTF-8 whose
		// continuation bytes lie in 0x80-0x9F prints as it is.
		{"c1\xc2\x9b" "2J\x9b" "8m", "c1?2J?8m"},
		{"\xe2\x80\x9cquoted\xe2\x80\x9d \xc3\x9f", "\xe2\x80\x9cquoted\xe2\x80\x9d \xc3\x9f"},
		// Bidirectional overrides and isolates, which would show the name's
		// end turned round ("w<U+202E>gnp.exe" as "wexe.png"): U+202E and
		// U+2067.
		{"w\xe2\x80\xaegnp.exe", "w?gnp.exe"},
		{"x\xe2\x81\xa7" "fdp.exe\xe2\x81\xa9", "x?fdp.exe?"},
		// clang-format on
	};
	const std::string MapFile = "e\x1b[8mvil.map", MapShown = "e?[8mvil.map";

	CSandbox Box;
	CMapWriter Writer;
	std::vector<CPicture> vPictures;
	for(size_t i = 0; i < aImages.size(); i++)
	{
		vPictures.push_back(e2e_picture(aImages[i].m_Real, 2, 2, unsigned(70 + i)));
		Writer.AddEmbeddedImage(vPictures.back().m_Name, 2, 2, vPictures.back().m_Rgba);
	}
	// One failure, so that the error text and box name the map too.
	AddImageWords(Writer, "\x1b[2Jbad", 3, {1, 2, 2, 0, -1, -1});
	ASSERT_TRUE(Writer.Save(Box.Map(MapFile)));

	for(bool Display : {false, true})
	{
		SCOPED_TRACE(Display ? "with a display" : "without a display");
		test_remove_tree(Box.Extracted());
		CRunOptions Options;
		Options.m_Display = Display;
		CProcessResult Result = Box.Run({MapFile}, Options);

		std::string Expected = std::string(CONSOLE_BANNER) + console_announcement(MapShown) + console_founded(int(aImages.size()) + 1);
		for(const CName &Name : aImages)
			Expected += console_embedded_line(Name.m_Shown, true);
		Expected += console_embedded_line("?[2Jbad", false) + console_error_text(1, "e?[8mvil");
		EXPECT_EQ(Result.m_Out, Expected);
		std::string Reason = "pictorake: " + MapShown + ": ?[2Jbad.png: pixel data cut short (needs 16 bytes, holds 3)\n";
		// Without a browser, the line that names the pictures' folder masks
		// the map's name as well.
		EXPECT_EQ(Result.m_Err, Display ? Reason : Reason + console_error_line(1, "e?[8mvil") + console_pictures_line(Box.Extracted("e?[8mvil")));
		if(Display)
		{
			std::vector<CHelperCall> vBoxes = e2e_helper_calls(Box.m_FakeBin, "zenity");
			ASSERT_EQ(vBoxes.size(), 1u);
			ASSERT_EQ(vBoxes[0].m_Args.size(), 4u);
			EXPECT_EQ(vBoxes[0].m_Args[2], "--text=" + console_error_text(1, "e?[8mvil"));
		}
		for(const CPicture &Picture : vPictures)
			e2e_expect_picture(Box.Extracted("e\x1b[8mvil/" + Picture.m_Name + ".png"), Picture);
	}
}
