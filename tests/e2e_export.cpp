// End-to-end tests of the image export: what lands on disk, and every way an
// image item can fail.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

std::vector<std::string> Sorted(std::vector<std::string> v)
{
	std::sort(v.begin(), v.end());
	return v;
}

const CPicture GOOD = e2e_picture("good", 3, 2, 3);

// Adds an image item with the given words after a name block and a pixel
// block of `PixelBytes` bytes; -1 for either index means "the block just made".
void AddRawImage(CMapWriter &Writer, const std::string &Name, size_t PixelBytes, std::vector<int32_t> Payload)
{
	Writer.AddImageWords(Name, test_pattern_bytes(PixelBytes, 9), Payload);
}

} // namespace

// Both container versions and both signatures; pixel order, word 0 and a pixel
// block longer than needed.
TEST(E2eExport, VersionsAndSignatures)
{
	struct CCase
	{
		int m_Version;
		const char *m_pSignature;
	};
	const CCase aCases[] = {{3, "DATA"}, {4, "DATA"}, {3, "ATAD"}, {4, "ATAD"}};
	const CPicture Wide = e2e_picture("wide", 2, 1, 31), Tall = e2e_picture("tall", 1, 2, 32), Odd = e2e_picture("odd", 5, 3, 33);
	const CPicture Surplus = e2e_picture("surplus", 2, 2, 34);
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(std::to_string(Case.m_Version) + " " + Case.m_pSignature);
		CSandbox Box;
		CMapWriter Writer;
		Writer.m_Version = Case.m_Version;
		std::copy(Case.m_pSignature, Case.m_pSignature + 4, Writer.m_aSignature);
		Writer.AddItem(0, 0, {1});
		Writer.AddItem(1, 0, {1, -1, -1, -1, -1});
		Writer.AddEmbeddedImage(Wide.m_Name, Wide.m_Width, Wide.m_Height, Wide.m_Rgba);
		Writer.AddExternalImage("outside");
		Writer.AddEmbeddedImage(Tall.m_Name, Tall.m_Width, Tall.m_Height, Tall.m_Rgba);
		// Word 0 holds any value; the block carries 7 bytes beyond the picture.
		int Name = Writer.AddString(Surplus.m_Name);
		std::vector<uint8_t> Long = Surplus.m_Rgba;
		Long.insert(Long.end(), {1, 2, 3, 4, 5, 6, 7});
		int Pixels = Writer.AddData(Long.data(), Long.size());
		Writer.AddItem(2, 0, {-12345, 2, 2, 0, Name, Pixels});
		Writer.AddEmbeddedImage(Odd.m_Name, Odd.m_Width, Odd.m_Height, Odd.m_Rgba);
		Writer.AddItem(5, 0, {3, 2, 0});
		ASSERT_TRUE(Writer.Save(Box.Map("castle.map")));

		CProcessResult Result = Box.Run({"castle.map"});

		EXPECT_EQ(Result.m_Out,
			std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(5) + console_embedded_line("wide", true) +
				console_external_line("outside") + console_embedded_line("tall", true) + console_embedded_line("surplus", true) +
				console_embedded_line("odd", true));
		EXPECT_EQ(Result.m_Err, console_pictures_line(Box.Extracted("castle")));
		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(test_list_tree(Box.Extracted()),
			(std::vector<std::string>{"castle/", "castle/odd.png", "castle/surplus.png", "castle/tall.png", "castle/wide.png"}));
		e2e_expect_picture(Box.Extracted("castle/wide.png"), Wide);
		e2e_expect_picture(Box.Extracted("castle/tall.png"), Tall);
		e2e_expect_picture(Box.Extracted("castle/surplus.png"), Surplus);
		e2e_expect_picture(Box.Extracted("castle/odd.png"), Odd);
	}
}

// Every failure of one embedded image: "FAILED!", the failed count, the error
// text and box, no file for it anywhere, and the next image still exported.
TEST(E2eExport, FailureClasses)
{
	struct CCase
	{
		const char *m_pWhat;
		std::function<void(CMapWriter &)> m_Add;
		std::string m_Shown; // the image name in its console line
		std::vector<std::string> m_Left; // what the test put in the output folder, left as it was
		std::function<void(const CSandbox &)> m_Prepare;
		std::string m_Reason; // on standard error; {out} stands for the output folder
	};
	const std::string TooLong(300, 'n');
	const std::vector<CCase> aCases = {
		{"0 x 5 pixels", [](CMapWriter &w) { AddRawImage(w, "flat", 80, {1, 0, 5, 0, -1, -1}); }, "flat", {}, nullptr, "size 0x5 not valid"},
		{"5 x 0 pixels", [](CMapWriter &w) { AddRawImage(w, "thin", 80, {1, 5, 0, 0, -1, -1}); }, "thin", {}, nullptr, "size 5x0 not valid"},
		{"pixel block one byte short", [](CMapWriter &w) { AddRawImage(w, "short", 3 * 3 * 4 - 1, {1, 3, 3, 0, -1, -1}); }, "short", {}, nullptr, "pixel data cut short (needs 36 bytes, holds 35)"},
		// Width x Height x 4 is 2^32, 0 once it wraps in 32 bits.
		{"byte count that wraps 32 bits", [](CMapWriter &w) { AddRawImage(w, "wrap", 64, {1, 0x10000, 0x4000, 0, -1, -1}); }, "wrap", {}, nullptr, "pixel data cut short (needs 4294967296 bytes, holds 64)"},
		// Width x Height is 2^32.
		{"pixel count that wraps 32 bits", [](CMapWriter &w) { AddRawImage(w, "wrap", 64, {1, 0x10000, 0x10000, 0, -1, -1}); }, "wrap", {},
			nullptr, "pixel data cut short (needs 17179869184 bytes, holds 64)"},
		{"largest width and height", [](CMapWriter &w) { AddRawImage(w, "huge", 64, {1, -1, -1, 0, -1, -1}); }, "huge", {}, nullptr, "pixel data cut short (needs 73786976260478468100 bytes, holds 64)"},
		{"pixel block index past the last block",
			[](CMapWriter &w) {
				int Name = w.AddString("missing");
				w.AddItem(2, 0, {1, 2, 2, 0, Name, Name + 1});
			},
			"missing", {}, nullptr, "pixel data missing"},
		{"negative pixel block index",
			[](CMapWriter &w) {
				int Name = w.AddString("negative");
				w.AddItem(2, 0, {1, 2, 2, 0, Name, -7});
			},
			"negative", {}, nullptr, "pixel data missing"},
		// The sub folder exists, so a write through the slash would succeed.
		{"name holding a slash", [](CMapWriter &w) { AddRawImage(w, "sub/evil", 16, {1, 2, 2, 0, -1, -1}); }, "sub/evil", {"sub/"},
			[](const CSandbox &Box) { test_make_folders(Box.Extracted("castle/sub")); }, "name holds a path separator"},
		{"name climbing out of the folder", [](CMapWriter &w) { AddRawImage(w, "../../escape", 16, {1, 2, 2, 0, -1, -1}); }, "../../escape", {},
			nullptr, "name holds a path separator"},
		{"name holding a backslash", [](CMapWriter &w) { AddRawImage(w, "back\\slash", 16, {1, 2, 2, 0, -1, -1}); }, "back\\slash", {}, nullptr,
			"name holds a path separator"},
		{"folder standing at the PNG's path", [](CMapWriter &w) { AddRawImage(w, "taken", 16, {1, 2, 2, 0, -1, -1}); }, "taken",
			{"taken.png/", "taken.png/inside"},
			[](const CSandbox &Box) {
				test_make_folders(Box.Extracted("castle/taken.png"));
				test_write_file(Box.Extracted("castle/taken.png/inside"), std::string("kept"));
			},
			"cannot write {out}/taken.png: Is a directory"},
		{"name too long for the file system", [TooLong](CMapWriter &w) { AddRawImage(w, TooLong, 16, {1, 2, 2, 0, -1, -1}); }, TooLong, {},
			nullptr, "cannot write {out}/" + TooLong + ".png: File name too long"},
		// Items that cannot be read are shown as "?".
		{"payload of five words", [](CMapWriter &w) { AddRawImage(w, "five", 16, {1, 2, 2, 0, -1}); }, "?", {}, nullptr, "image item cut short"},
		{"payload too short for the External word", [](CMapWriter &w) { AddRawImage(w, "three", 16, {1, 2, 2}); }, "?", {}, nullptr, "image item cut short"},
		// The next item's key, where a fourth word would be, is not zero.
		{"payload too short for the External word, another item after it",
			[](CMapWriter &w) {
				AddRawImage(w, "three", 16, {1, 2, 2});
				w.AddItem(3, 1, {0});
			},
			"?", {}, nullptr, "image item cut short"},
		{"empty payload", [](CMapWriter &w) { w.AddItem(2, 0, {}); }, "?", {}, nullptr, "image item cut short"},
		{"name block without a zero byte",
			[](CMapWriter &w) {
				int Name = w.AddData("abc", 3);
				std::vector<uint8_t> Pixels(16, 7);
				int Pix = w.AddData(Pixels.data(), Pixels.size());
				w.AddItem(2, 0, {1, 2, 2, 0, Name, Pix});
			},
			"?", {}, nullptr, "name unreadable"},
		{"name block index out of range", [](CMapWriter &w) { AddRawImage(w, "lost", 16, {1, 2, 2, 0, 999, -1}); }, "?", {}, nullptr, "name unreadable"},
		{"negative name block index", [](CMapWriter &w) { AddRawImage(w, "lost", 16, {1, 2, 2, 0, -3, -1}); }, "?", {}, nullptr, "name unreadable"},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CSandbox Box;
		CMapWriter Writer;
		Writer.AddEmbeddedImage(GOOD.m_Name, GOOD.m_Width, GOOD.m_Height, GOOD.m_Rgba);
		Case.m_Add(Writer);
		ASSERT_TRUE(Writer.Save(Box.Map("castle.map")));
		if(Case.m_Prepare)
			Case.m_Prepare(Box);

		CProcessResult Result = Box.Run({"castle.map"});

		EXPECT_EQ(Result.m_Out,
			std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(2) + console_embedded_line("good", true) +
				console_embedded_line(Case.m_Shown, false) + console_error_text(1, "castle"));
		std::string Reason = Case.m_Reason;
		size_t Out = Reason.find("{out}");
		if(Out != std::string::npos)
			Reason.replace(Out, 5, Box.Extracted("castle"));
		EXPECT_EQ(Result.m_Err,
			"pictorake: castle.map: " + Case.m_Shown + ".png: " + Reason + "\n" + console_error_line(1, "castle") +
				console_pictures_line(Box.Extracted("castle")));
		EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
		std::vector<std::string> vExpected = {"bin/", "maps/", "maps/castle.map", "prog/", "prog/Extracted/", "prog/Extracted/castle/",
			"prog/Extracted/castle/good.png", "prog/pictorake"};
		for(const std::string &Left : Case.m_Left)
			vExpected.push_back("prog/Extracted/castle/" + Left);
		// The whole sandbox: nothing was written anywhere else.
		std::vector<std::string> vTree;
		for(const std::string &Entry : test_list_tree(Box.m_Root.Path()))
		{
			if(Entry.compare(0, 4, "bin/") != 0 || Entry == "bin/")
				vTree.push_back(Entry);
		}
		EXPECT_EQ(vTree, Sorted(vExpected));
		e2e_expect_picture(Box.Extracted("castle/good.png"), GOOD);
	}
}

// External images are listed and count in neither count, whatever their other
// words hold; one whose name cannot be read is listed as "?".
TEST(E2eExport, ExternalImages)
{
	CSandbox Box;
	CMapWriter Writer;
	Writer.AddExternalImage("cloud");
	AddRawImage(Writer, "minus_one", 0, {1, 0, 0, -1, -1, -99});
	AddRawImage(Writer, "junk_words", 0, {77, 0x7fffffff, 0x7fffffff, 5, -1, 123456});
	AddRawImage(Writer, "five_words", 0, {1, 0, 0, 1, -1});
	AddRawImage(Writer, "no_name", 0, {1, 0, 0, 1, 4242, -1});
	ASSERT_TRUE(Writer.Save(Box.Map("sky.map")));

	CProcessResult Result = Box.Run({"sky.map"});

	EXPECT_EQ(Result.m_Out,
		std::string(CONSOLE_BANNER) + console_announcement("sky.map") + console_founded(5) + console_external_line("cloud") +
			console_external_line("minus_one") + console_external_line("junk_words") + console_external_line("?") +
			console_external_line("?") + console_not_found("sky"));
	EXPECT_EQ(Result.m_Err, "Pictorake - Information: Not found any images embedded in the map 'sky.map'\n");
	EXPECT_EQ(test_list_tree(Box.Extracted()), std::vector<std::string>{});
}

namespace
{

// Pixels made of what an allocator's bookkeeping in front of a block could
// look like, over and over: 16-byte records of a tag mixed with a plausible
// heap or mapping address, and a plausible capacity (a whole number of 64 KiB
// grains). Wherever a buffer holding them ends, the bytes in front of the
// next block there read like a header.
std::vector<uint8_t> BookkeepingPixels(unsigned Width, unsigned Height, unsigned Seed)
{
	const uint64_t TAG = 0x9e3779b97f4a7c15ull;
	std::vector<uint8_t> vPixels(size_t(Width) * Height * 4);
	for(size_t At = 0; At + 16 <= vPixels.size(); At += 16)
	{
		const uint64_t Record = At / 16 + Seed;
		const uint64_t Address = (Record % 2 == 0 ? 0x000055d4c0a00000ull : 0x00007f3a12000000ull) + (Record % 4096) * 0x10000 + 0x10;
		const uint64_t aWords[2] = {TAG ^ Address, (Record % 64 + 1) * 0x10000};
		for(int Word = 0; Word < 2; Word++)
		{
			for(int Byte = 0; Byte < 8; Byte++)
				vPixels[At + size_t(Word) * 8 + size_t(Byte)] = uint8_t(aWords[Word] >> (8 * Byte));
		}
	}
	return vPixels;
}

} // namespace

// Pixels that imitate allocator bookkeeping are pixels like any other:
// pictures of sizes that reuse one another's buffers (small ones the C library
// serves, and large ones of 256 KiB to 4 MiB, each size twice), in a map whose
// blocks are deflated and one whose blocks are stored as they are, all come
// out exactly.
TEST(E2eExport, PixelsThatImitateAllocatorBookkeeping)
{
	const unsigned aSides[] = {1024, 256, 512, 16, 1024, 300, 512, 256, 64, 700};
	std::vector<CPicture> vPictures;
	for(unsigned i = 0; i < sizeof(aSides) / sizeof(aSides[0]); i++)
		vPictures.push_back(CPicture{"ledger" + std::to_string(i), aSides[i], aSides[i], BookkeepingPixels(aSides[i], aSides[i], 977 * i)});
	CSandbox Box;
	std::vector<std::string> vArgs;
	for(int Version : {4, 3})
	{
		CMapWriter Writer;
		Writer.m_Version = Version;
		Writer.m_CompressionLevel = 1;
		for(const CPicture &Pic : vPictures)
			Writer.AddEmbeddedImage(Pic.m_Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
		vArgs.push_back("ledger" + std::to_string(Version) + ".map");
		ASSERT_TRUE(Writer.Save(Box.Map(vArgs.back())));
	}

	CProcessResult Result = Box.Run(vArgs);

	std::string Expected = CONSOLE_BANNER;
	for(const std::string &Map : vArgs)
	{
		Expected += console_announcement(Map) + console_founded(int(vPictures.size()));
		for(const CPicture &Pic : vPictures)
			Expected += console_embedded_line(Pic.m_Name, true);
	}
	EXPECT_EQ(Result.m_Out, Expected);
	EXPECT_EQ(Result.m_Err, console_pictures_line(Box.Extracted()));
	EXPECT_EQ(Result.m_ExitStatus, 0);
	for(const std::string &Map : vArgs)
	{
		for(const CPicture &Pic : vPictures)
			e2e_expect_picture(Box.Extracted(Map.substr(0, Map.size() - 4) + "/" + Pic.m_Name + ".png"), Pic);
	}
}

// A write that fails leaves the older PNG of that name exactly as it was, and
// no temporary file behind.
TEST(E2eExport, FailedWriteKeepsTheOlderFile)
{
	struct CCase
	{
		const char *m_pWhat;
		bool m_FullDisk; // otherwise a file size limit
		const char *m_pSystemMessage;
	};
	const CCase aCases[] = {{"full disk", true, "No space left on device"}, {"file size limit", false, "File too large"}};
	// Noise does not compress: its PNG is far larger than either limit.
	const CPicture Noise = e2e_picture("noise", 96, 96, 41);
	const std::string OLDER = "an older picture, kept whole";
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CSandbox Box;
		CMapWriter Writer;
		Writer.AddEmbeddedImage(Noise.m_Name, Noise.m_Width, Noise.m_Height, Noise.m_Rgba);
		ASSERT_TRUE(Writer.Save(Box.Map("castle.map")));
		ASSERT_TRUE(test_make_folders(Box.Extracted()));

		CRunOptions Options;
		struct CMountGuard
		{
			std::string m_Folder;
			~CMountGuard()
			{
				if(!m_Folder.empty())
					e2e_unmount(m_Folder);
			}
		} Guard;
		if(Case.m_FullDisk)
		{
			std::string Why;
			if(!e2e_mount_small_tmpfs(Box.Extracted(), 16 * 1024, &Why))
				GTEST_SKIP() << Why;
			Guard.m_Folder = Box.Extracted();
		}
		else
			Options.m_FileSizeLimit = 4096;
		ASSERT_TRUE(test_make_folders(Box.Extracted("castle")));
		ASSERT_TRUE(test_write_file(Box.Extracted("castle/noise.png"), OLDER));

		CProcessResult Result = Box.Run({"castle.map"}, Options);

		EXPECT_EQ(Result.m_Out,
			std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(1) + console_embedded_line("noise", false) +
				console_not_found("castle") + console_error_text(1, "castle"));
		EXPECT_EQ(Result.m_Err,
			"pictorake: castle.map: noise.png: cannot write " + Box.Extracted("castle/noise.png") + ": " +
				Case.m_pSystemMessage + "\n" + console_error_line(1, "castle") +
				"Pictorake - Information: Not found any images embedded in the map 'castle.map'\n");
		EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
		EXPECT_TRUE(test_read_file(Box.Extracted("castle/noise.png")) == OLDER) << "the older file changed";
		// The folder still holds a file, so it stays; nothing else is in it.
		EXPECT_EQ(test_list_tree(Box.Extracted()), (std::vector<std::string>{"castle/", "castle/noise.png"}));
	}
}

// An existing output folder is reused: same names overwritten, other files
// kept, and it is not removed while it holds files.
TEST(E2eExport, ExistingOutputFolderIsReused)
{
	CSandbox Box;
	ASSERT_TRUE(test_make_folders(Box.Extracted("castle")));
	ASSERT_TRUE(test_write_file(Box.Extracted("castle/notes.txt"), std::string("mine")));
	ASSERT_TRUE(test_write_file(Box.Extracted("castle/twice.png"), std::string("older")));
	const CPicture First = e2e_picture("twice", 2, 2, 51), Second = e2e_picture("twice", 3, 1, 52);
	CMapWriter Writer;
	Writer.AddEmbeddedImage(First.m_Name, First.m_Width, First.m_Height, First.m_Rgba);
	Writer.AddEmbeddedImage(Second.m_Name, Second.m_Width, Second.m_Height, Second.m_Rgba);
	ASSERT_TRUE(Writer.Save(Box.Map("castle.map")));

	CProcessResult Result = Box.Run({"castle.map"});

	EXPECT_EQ(Result.m_Out,
		std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(2) + console_embedded_line("twice", true) +
			console_embedded_line("twice", true));
	EXPECT_EQ(Result.m_Err, console_pictures_line(Box.Extracted("castle")));
	e2e_expect_picture(Box.Extracted("castle/twice.png"), Second);
	EXPECT_EQ(test_read_file(Box.Extracted("castle/notes.txt")), "mine");

	// A map of the same name that exports nothing leaves the folder in place.
	CMapWriter Nothing;
	Nothing.AddExternalImage("cloud");
	ASSERT_TRUE(Nothing.Save(Box.Map("castle.map")));
	Result = Box.Run({"castle.map"});
	EXPECT_EQ(Result.m_Out,
		std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(1) + console_external_line("cloud") +
			console_not_found("castle"));
	EXPECT_EQ(test_list_tree(Box.Extracted()), (std::vector<std::string>{"castle/", "castle/notes.txt", "castle/twice.png"}));
}

// Output lands beside the program wherever the run starts and however the
// program is named on its command line.
TEST(E2eExport, OutputBesideTheProgram)
{
	CSandbox Box;
	ASSERT_TRUE(test_make_folders(Box.m_Root / "elsewhere"));
	CMapWriter Writer;
	Writer.AddEmbeddedImage(GOOD.m_Name, GOOD.m_Width, GOOD.m_Height, GOOD.m_Rgba);
	ASSERT_TRUE(Writer.Save(Box.Map("castle.map")));
	ASSERT_TRUE(Writer.Save(Box.Map("second.map")));

	CRunOptions Options;
	Options.m_Cwd = Box.m_Root / "elsewhere";
	Options.m_Argv0 = "pictorake";
	CProcessResult Result = Box.Run({"../maps/castle.map", Box.Map("second.map")}, Options);

	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(test_list_tree(Box.Extracted()), (std::vector<std::string>{"castle/", "castle/good.png", "second/", "second/good.png"}));
	EXPECT_EQ(test_list_tree(Box.m_Root / "elsewhere"), std::vector<std::string>{});
}

// When no output folder can be had, every embedded image fails, nothing is
// written, and the turn ends with the not-found text, the error text and box.
TEST(E2eExport, NoFolderCanBeMade)
{
	struct CCase
	{
		const char *m_pWhat;
		std::vector<std::string> m_Files; // plain files put below the program folder
		std::string m_Blocked; // the folder that cannot be made, below the program folder
		std::string m_Output; // the output folder, below the program folder
	};
	const CCase aCases[] = {
		{"a file named Extracted", {"Extracted"}, "Extracted", "Extracted/castle"},
		{"files named after the map and the fallback folder", {"Extracted/castle", "Extracted/PVRescueIMG"}, "Extracted/PVRescueIMG",
			"Extracted/PVRescueIMG"},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CSandbox Box;
		CMapWriter Writer;
		Writer.AddEmbeddedImage(GOOD.m_Name, GOOD.m_Width, GOOD.m_Height, GOOD.m_Rgba);
		Writer.AddExternalImage("cloud");
		Writer.AddEmbeddedImage("second", GOOD.m_Width, GOOD.m_Height, GOOD.m_Rgba);
		ASSERT_TRUE(Writer.Save(Box.Map("castle.map")));
		std::vector<std::string> vExpected = {"pictorake"};
		for(const std::string &File : Case.m_Files)
		{
			size_t Slash = File.rfind('/');
			if(Slash != std::string::npos)
			{
				ASSERT_TRUE(test_make_folders(Box.m_ProgramFolder + "/" + File.substr(0, Slash)));
				if(std::find(vExpected.begin(), vExpected.end(), File.substr(0, Slash + 1)) == vExpected.end())
					vExpected.push_back(File.substr(0, Slash + 1));
			}
			ASSERT_TRUE(test_write_file(Box.m_ProgramFolder + "/" + File, std::string("in the way")));
			vExpected.push_back(File);
		}

		// The user's data folder cannot hold Extracted either.
		ASSERT_TRUE(test_write_file(Box.m_Root / "data", std::string("in the way")));
		CRunOptions Options;
		Options.m_ExtraEnv.push_back("XDG_DATA_HOME=" + (Box.m_Root / "data"));
		CProcessResult Result = Box.Run({"castle.map"}, Options);

		EXPECT_EQ(Result.m_Out,
			std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(3) + console_embedded_line("good", false) +
				console_external_line("cloud") + console_embedded_line("second", false) + console_not_found("castle") +
				console_error_text(2, "castle"));
		const std::string Output = Box.m_ProgramFolder + "/" + Case.m_Output + "/";
		// Extracted beside the program that cannot be had is reported once
		// for the run, with the user's folder that cannot stand in for it.
		const std::string RunLine = Case.m_Blocked == "Extracted" ?
			"pictorake: cannot write " + Box.m_ProgramFolder + "/Extracted: Not a directory, nor " + (Box.m_Root / "data") +
				"/pictorake/Extracted: Not a directory\n" :
			std::string();
		const std::string FolderLine = "pictorake: castle.map: cannot make folder " + Box.m_ProgramFolder + "/" + Case.m_Blocked +
			": a file of that name is in the way\n";
		const std::string GoodLine = "pictorake: castle.map: good.png: cannot write " + Output + "good.png: its folder cannot be made\n";
		const std::string SecondLine = "pictorake: castle.map: second.png: cannot write " + Output + "second.png: its folder cannot be made\n";
		const std::string InformationLine = "Pictorake - Information: Not found any images embedded in the map 'castle.map'\n";
		EXPECT_EQ(Result.m_Err, RunLine + FolderLine + GoodLine + SecondLine + console_error_line(2, "castle") + InformationLine);
		EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
		EXPECT_EQ(test_list_tree(Box.m_ProgramFolder), Sorted(vExpected));
		EXPECT_EQ(test_list_tree(Box.m_MapFolder), std::vector<std::string>{"castle.map"});

		// Both streams in one: the folder's line follows the count of
		// pictures, and each picture's reason follows its line.
		Options.m_ErrToOut = true;
		Result = Box.Run({"castle.map"}, Options);
		EXPECT_EQ(Result.m_Out,
			std::string(CONSOLE_BANNER) + console_announcement("castle.map") + RunLine + console_founded(3) + FolderLine +
				console_embedded_line("good", false) + GoodLine + console_external_line("cloud") +
				console_embedded_line("second", false) + SecondLine + console_not_found("castle") +
				console_error_text(2, "castle") + console_error_line(2, "castle") + InformationLine);
		EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
	}
}

// A program folder that cannot hold Extracted (an installed program's, a
// read-only medium's, one where something else bears the name): the pictures
// go to the user's data folder instead, one line says where and why, and the
// browser opens the map's folder there. What bore the name is left as it was.
TEST(E2eExport, ExtractedInTheUserDataFolder)
{
	struct CCase
	{
		const char *m_pWhat;
		bool m_Link; // a symbolic link to a path that does not exist, else a file
		const char *m_pWhy;
	};
	const CCase aCases[] = {
		{"a file named Extracted", false, "Not a directory"},
		{"a dangling symbolic link named Extracted", true, "a symbolic link that leads nowhere"},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CSandbox Box;
		CMapWriter Writer;
		Writer.AddEmbeddedImage(GOOD.m_Name, GOOD.m_Width, GOOD.m_Height, GOOD.m_Rgba);
		ASSERT_TRUE(Writer.Save(Box.Map("castle.map")));
		const std::string InTheWay = Box.m_ProgramFolder + "/Extracted";
		const std::string Nowhere = Box.m_Root / "nowhere";
		if(Case.m_Link)
		{
			ASSERT_EQ(symlink(Nowhere.c_str(), InTheWay.c_str()), 0);
		}
		else
		{
			ASSERT_TRUE(test_write_file(InTheWay, std::string("in the way")));
		}
		const std::string Data = Box.m_Root / "data";

		CRunOptions Options;
		Options.m_Display = true;
		Options.m_ExtraEnv.push_back("XDG_DATA_HOME=" + Data);
		CProcessResult Result = Box.Run({"castle.map"}, Options);

		const std::string Extracted = Data + "/pictorake/Extracted";
		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(1) + console_embedded_line("good", true));
		EXPECT_EQ(Result.m_Err, "pictorake: cannot write " + InTheWay + ": " + Case.m_pWhy + "; the pictures go to " + Extracted + "\n");
		EXPECT_EQ(test_list_tree(Extracted), (std::vector<std::string>{"castle/", "castle/good.png"}));
		e2e_expect_picture(Extracted + "/castle/good.png", GOOD);
		if(Case.m_Link)
		{
			char aTarget[4096];
			const ssize_t Length = readlink(InTheWay.c_str(), aTarget, sizeof(aTarget));
			EXPECT_EQ(std::string(aTarget, Length > 0 ? size_t(Length) : 0), Nowhere);
			EXPECT_FALSE(test_exists(Nowhere));
		}
		else
		{
			EXPECT_EQ(test_read_file(InTheWay), "in the way");
		}
		std::vector<CHelperCall> vBrowser = e2e_await_helper_calls(Box.m_FakeBin, "xdg-open", 1);
		ASSERT_EQ(vBrowser.size(), 1u);
		EXPECT_EQ(vBrowser[0].m_Args, std::vector<std::string>{"./castle"});
		EXPECT_EQ(vBrowser[0].m_Cwd, Extracted);
	}
}

// The check that Extracted can be written leaves no probe behind, and clears
// what runs that were killed outright left in it (a probe or a temporary file
// whose lock is free, a minute old), never a live writer's (its lock held).
TEST(E2eExport, ExtractedIsLeftWithoutProbesOrDeadRunsFiles)
{
	CSandbox Box;
	CMapWriter Writer;
	Writer.AddEmbeddedImage(GOOD.m_Name, GOOD.m_Width, GOOD.m_Height, GOOD.m_Rgba);
	ASSERT_TRUE(Writer.Save(Box.Map("castle.map")));
	pid_t Dead = fork();
	if(Dead == 0)
		_exit(0);
	ASSERT_GT(Dead, 0);
	int Status;
	ASSERT_EQ(waitpid(Dead, &Status, 0), Dead);
	const std::string DeadName = ".pictorake-" + std::to_string(Dead) + "-0.tmp";
	const std::string LiveName = ".pictorake-" + std::to_string(getpid()) + "-0.tmp";
	ASSERT_TRUE(test_make_folders(Box.Extracted()));
	ASSERT_TRUE(test_write_file(Box.Extracted(DeadName), std::string("cut")));
	ASSERT_TRUE(test_write_file(Box.Extracted(LiveName), std::string("being written")));
	struct timespec aTimes[2];
	clock_gettime(CLOCK_REALTIME, &aTimes[0]);
	aTimes[0].tv_sec -= 60;
	aTimes[1] = aTimes[0];
	for(const std::string &Name : {DeadName, LiveName})
		ASSERT_EQ(utimensat(AT_FDCWD, Box.Extracted(Name).c_str(), aTimes, 0), 0);
	int Live = open(Box.Extracted(LiveName).c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_EQ(flock(Live, LOCK_EX), 0);

	CProcessResult Result = Box.Run({"castle.map"});
	close(Live);

	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(1) + console_embedded_line("good", true));
	EXPECT_EQ(Result.m_Err, console_pictures_line(Box.Extracted("castle")));
	EXPECT_EQ(test_list_tree(Box.Extracted()), (std::vector<std::string>{LiveName, "castle/", "castle/good.png"}));
	e2e_expect_picture(Box.Extracted("castle/good.png"), GOOD);
}
