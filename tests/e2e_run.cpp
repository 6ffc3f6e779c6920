// End-to-end tests of the run flow: the program copied beside its own
// Extracted folder and run on maps made by the map writer.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

void AddPicture(CMapWriter &Writer, const CPicture &Pic)
{
	Writer.AddEmbeddedImage(Pic.m_Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
}

// An embedded image whose pixel block is one byte short.
void AddShortImage(CMapWriter &Writer, const std::string &Name)
{
	int NameIndex = Writer.AddString(Name);
	std::vector<uint8_t> Short(4 * 4 * 4 - 1, 0x55);
	int PixelIndex = Writer.AddData(Short.data(), Short.size());
	Writer.AddItem(2, 0, {1, 4, 4, 0, NameIndex, PixelIndex});
}

// The standard-error line of an image that AddShortImage made.
std::string ShortImageLine(const std::string &MapFile, const std::string &Name)
{
	return "pictorake: " + MapFile + ": " + Name + ".png: pixel data cut short (needs 64 bytes, holds 63)\n";
}

const CPicture GRASS = e2e_picture("grass_main", 16, 16, 1);
const CPicture DESERT = e2e_picture("desert_main", 7, 3, 2);
const CPicture GOOD = e2e_picture("good", 3, 2, 3);

} // namespace

// A run of four maps, byte for byte: a good map, one without images, a text
// file and a map whose only image is cut short.
TEST(E2eRun, ConsoleTranscript)
{
	CSandbox Box;
	CMapWriter Castle;
	Castle.AddItem(0, 0, {1});
	AddPicture(Castle, GRASS);
	Castle.AddExternalImage("bg_cloud1");
	AddPicture(Castle, DESERT);
	ASSERT_TRUE(Castle.Save(Box.Map("castle.map")));
	CMapWriter Empty;
	Empty.AddItem(0, 0, {1});
	ASSERT_TRUE(Empty.Save(Box.Map("empty.map")));
	ASSERT_TRUE(test_write_file(Box.Map("notes.map"), std::string("Shopping: bread, milk.\nNot a map at all.\n")));
	CMapWriter Bad;
	AddShortImage(Bad, "broken");
	ASSERT_TRUE(Bad.Save(Box.Map("bad 100%.map")));

	CProcessResult Result = Box.Run({"castle.map", "empty.map", "notes.map", "bad 100%.map"});

	const std::string EXPECTED_OUT =
		"Pictorake v1.5\n"
		"by the Pictorake developers\n"
		"\n"
		"\n"
		"\n"
		"Extracting map... 'castle.map'...\n"
		"Founded 3 Pictures!\n"
		"Starting extraction....\n"
		"[EMBEBED] grass_main.png -- EXTRACTION COMPLETED!\n"
		"[EXTERN] bg_cloud1.png -- EXTRACTION OMITTED\n"
		"[EMBEBED] desert_main.png -- EXTRACTION COMPLETED!\n"
		"\n"
		"\n"
		"Extracting map... 'empty.map'...\n"
		"Founded 0 Pictures!\n"
		"Starting extraction....\n"
		"Not found any images embedded in the map 'empty.map'\n"
		"\n"
		"Extracting map... 'notes.map'...\n"
		"Error: The map are broken or not is a map of plonkvale! :S\n"
		"\n"
		"\n"
		"Extracting map... 'bad 100%.map'...\n"
		"Founded 1 Pictures!\n"
		"Starting extraction....\n"
		"[EMBEBED] broken.png -- EXTRACTION FAILED!\n"
		"Not found any images embedded in the map 'bad 100%.map'** Oops! 1 Errors while extracting images from 'bad 100%.map'...\n";
	EXPECT_EQ(Result.m_Out, EXPECTED_OUT);
	EXPECT_EQ(Result.m_Err,
		"pictorake: notes.map: not a map file\n" + ShortImageLine("bad 100%.map", "broken") +
			"Pictorake - Error!: ** Oops! 1 Errors while extracting images from 'bad 100%.map'...\n" +
			console_pictures_line(Box.Extracted()));
	EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";

	EXPECT_EQ(test_list_tree(Box.m_ProgramFolder),
		(std::vector<std::string>{"Extracted/", "Extracted/castle/", "Extracted/castle/desert_main.png", "Extracted/castle/grass_main.png", "pictorake"}));
	EXPECT_EQ(test_list_tree(Box.m_MapFolder), (std::vector<std::string>{"bad 100%.map", "castle.map", "empty.map", "notes.map"}));
	e2e_expect_picture(Box.Extracted("castle/grass_main.png"), GRASS);
	e2e_expect_picture(Box.Extracted("castle/desert_main.png"), DESERT);
	// Four maps close with the file browser on the current folder, which
	// without a graphical session does nothing: the last line names Extracted.
	EXPECT_TRUE(e2e_helper_calls(Box.m_FakeBin, "xdg-open").empty());
}

// Counts belong to one map: each map's error text names only its own failures.
TEST(E2eRun, SeveralMapsCountPerMap)
{
	CSandbox Box;
	const CPicture A1 = e2e_picture("a1", 2, 2, 11), A2 = e2e_picture("a2", 1, 3, 12), B1 = e2e_picture("b1", 5, 1, 13);
	CMapWriter A;
	AddPicture(A, A1);
	AddShortImage(A, "a_bad");
	AddPicture(A, A2);
	ASSERT_TRUE(A.Save(Box.Map("a.map")));
	CMapWriter B;
	AddPicture(B, B1);
	ASSERT_TRUE(B.Save(Box.Map("b.map")));
	CMapWriter C;
	AddShortImage(C, "c_bad1");
	AddShortImage(C, "c_bad2");
	ASSERT_TRUE(C.Save(Box.Map("c.map")));

	CProcessResult Result = Box.Run({"a.map", "b.map", "c.map"});

	std::string Expected = std::string(CONSOLE_BANNER) + console_announcement("a.map") + console_founded(3) + console_embedded_line("a1", true) +
		console_embedded_line("a_bad", false) + console_embedded_line("a2", true) + console_error_text(1, "a") +
		console_announcement("b.map") + console_founded(1) + console_embedded_line("b1", true) +
		console_announcement("c.map") + console_founded(2) + console_embedded_line("c_bad1", false) + console_embedded_line("c_bad2", false) +
		console_not_found("c") + console_error_text(2, "c");
	EXPECT_EQ(Result.m_Out, Expected);
	EXPECT_EQ(Result.m_Err,
		ShortImageLine("a.map", "a_bad") + console_error_line(1, "a") + ShortImageLine("c.map", "c_bad1") +
			ShortImageLine("c.map", "c_bad2") + console_error_line(2, "c") + console_pictures_line(Box.Extracted()));
	EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
	EXPECT_EQ(test_list_tree(Box.Extracted()), (std::vector<std::string>{"a/", "a/a1.png", "a/a2.png", "b/", "b/b1.png"}));
	e2e_expect_picture(Box.Extracted("a/a1.png"), A1);
	e2e_expect_picture(Box.Extracted("a/a2.png"), A2);
	e2e_expect_picture(Box.Extracted("b/b1.png"), B1);
}

// Every export leaves Extracted current; relative paths still name the files
// the user gave, and a path given twice is processed twice.
TEST(E2eRun, RelativePathsAfterAMapThatOpened)
{
	CSandbox Box;
	ASSERT_TRUE(test_make_folders(Box.Map("sub")));
	const CPicture P1 = e2e_picture("p1", 2, 2, 21), P2 = e2e_picture("p2", 2, 2, 22), P3 = e2e_picture("p3", 2, 2, 23);
	CMapWriter First, Second, Third;
	AddPicture(First, P1);
	AddPicture(Second, P2);
	AddPicture(Third, P3);
	ASSERT_TRUE(First.Save(Box.Map("first.map")));
	ASSERT_TRUE(Second.Save(Box.Map("sub/second.map")));
	ASSERT_TRUE(Third.Save(Box.Map("third.map")));

	CProcessResult Result = Box.Run({"first.map", "sub/second.map", "./third.map", "../maps/first.map"});

	std::string Expected = std::string(CONSOLE_BANNER) + console_announcement("first.map") + console_founded(1) + console_embedded_line("p1", true) +
		console_announcement("second.map") + console_founded(1) + console_embedded_line("p2", true) +
		console_announcement("third.map") + console_founded(1) + console_embedded_line("p3", true) +
		console_announcement("first.map") + console_founded(1) + console_embedded_line("p1", true);
	EXPECT_EQ(Result.m_Out, Expected);
	EXPECT_EQ(Result.m_Err, console_pictures_line(Box.Extracted()));
	EXPECT_EQ(test_list_tree(Box.Extracted()),
		(std::vector<std::string>{"first/", "first/p1.png", "second/", "second/p2.png", "third/", "third/p3.png"}));
	e2e_expect_picture(Box.Extracted("second/p2.png"), P2);
}

// A relative map path given in a working folder whose own path passes the
// system's length limit (about 4,190 bytes, twenty folders of 200 characters
// and one more): taken against that folder its absolute form would be too
// long to open, so it is opened as it was given, and extracted.
TEST(E2eRun, RelativePathInAVeryDeepFolder)
{
	CSandbox Box;
	const CPicture Pic = e2e_picture("deep", 4, 3, 31);
	CMapWriter Writer;
	AddPicture(Writer, Pic);
	const std::vector<uint8_t> Bytes = Writer.Build();

	// The folders are made one below the other through descriptors: their
	// whole path is too long for the system's calls that take one. They are
	// taken down the same way, from the bottom up.
	struct CDeepFolders
	{
		std::vector<int> m_vFds; // the map folder's, then each one's below it
		std::vector<std::string> m_vNames;
		~CDeepFolders()
		{
			if(!m_vFds.empty() && m_vFds.size() == m_vNames.size() + 1)
				unlinkat(m_vFds.back(), "castle.map", 0);
			for(size_t i = m_vFds.size(); i-- > 0;)
			{
				close(m_vFds[i]);
				if(i > 0)
					unlinkat(m_vFds[i - 1], m_vNames[i - 1].c_str(), AT_REMOVEDIR);
			}
		}
	} Tree;
	const size_t TARGET = 4190;
	Tree.m_vFds.push_back(open(Box.m_MapFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_GE(Tree.m_vFds.back(), 0);
	std::string Deep = Box.m_MapFolder;
	while(Deep.size() < TARGET)
	{
		const size_t Length = std::min<size_t>(200, TARGET - Deep.size() - 1);
		const std::string Name(Length, char('a' + Tree.m_vNames.size() % 26));
		ASSERT_EQ(mkdirat(Tree.m_vFds.back(), Name.c_str(), 0755), 0) << strerror(errno);
		Tree.m_vNames.push_back(Name);
		const int Fd = openat(Tree.m_vFds.back(), Name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(Fd, 0) << strerror(errno);
		Tree.m_vFds.push_back(Fd);
		Deep += "/" + Name;
	}
	ASSERT_EQ(Deep.size(), TARGET);
	ASSERT_GT(Deep.size(), size_t(PATH_MAX));
	int MapFd = openat(Tree.m_vFds.back(), "castle.map", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	ASSERT_GE(MapFd, 0);
	ASSERT_EQ(write(MapFd, Bytes.data(), Bytes.size()), ssize_t(Bytes.size()));
	ASSERT_EQ(close(MapFd), 0);

	CRunOptions Options;
	Options.m_Cwd = Deep;
	Options.m_Home = Box.m_Root.Path();
	CProcessResult Result = Box.Run({"castle.map"}, Options);

	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(1) + console_embedded_line("deep", true));
	EXPECT_EQ(Result.m_Err, console_pictures_line(Box.Extracted("castle")));
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(test_list_tree(Box.Extracted()), (std::vector<std::string>{"castle/", "castle/deep.png"}));
	e2e_expect_picture(Box.Extracted("castle/deep.png"), Pic);
}

// The last component must spell the stored name in its exact letter case.
TEST(E2eRun, ExactCaseOfTheMapName)
{
	struct CCase
	{
		const char *m_pGiven;
		bool m_Opens;
	};
	const CCase aCases[] = {
		{"Castle.map", false},
		{"castle.MAP", false},
		{"CASTLE.MAP", false},
		{"castle.map", true},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pGiven);
		CSandbox Box;
		CMapWriter Castle;
		AddPicture(Castle, GOOD);
		ASSERT_TRUE(Castle.Save(Box.Map("castle.map")));

		CProcessResult Result = Box.Run({Case.m_pGiven});

		std::string Expected = std::string(CONSOLE_BANNER) + console_announcement(Case.m_pGiven);
		if(Case.m_Opens)
			Expected += console_founded(1) + console_embedded_line("good", true);
		else
			Expected += CONSOLE_BROKEN_MAP;
		EXPECT_EQ(Result.m_Out, Expected);
		// A single map that did not open gets no information box, only the
		// reason, which names the file as the disk spells it.
		EXPECT_EQ(Result.m_Err,
			Case.m_Opens ? console_pictures_line(Box.Extracted("castle")) :
				       "pictorake: " + std::string(Case.m_pGiven) + ": the name on disk is `castle.map` (other letter case)\n");
		EXPECT_EQ(Result.m_ExitStatus, Case.m_Opens ? 0 : 1);
		EXPECT_EQ(test_list_tree(Box.Extracted()),
			Case.m_Opens ? (std::vector<std::string>{"castle/", "castle/good.png"}) : std::vector<std::string>{});
	}
}

// Map name, output folder and the name the messages use, for file names that
// test the extension cut, the fallback folder and the formatter.
TEST(E2eRun, MapNamesAndOutputFolders)
{
	struct CCase
	{
		std::string m_File;
		std::string m_Folder; // inside Extracted
		std::string m_Named; // map name without extension
		std::function<void(const CSandbox &)> m_Prepare;
	};
	const std::string Long(251, 'a');
	const std::vector<CCase> aCases = {
		{"castle.night.map", "castle.night", "castle.night", nullptr},
		{"castle", "castle", "castle", nullptr},
		{"castle.map.map", "castle.map", "castle.map", nullptr},
		{"bad 100%.map", "bad 100%", "bad 100%", nullptr},
		{"100%d %s %n%%.map", "100%d %s %n%%", "100%d %s %n%%", nullptr},
		{"back\\slash.map", "back\\slash", "back\\slash", nullptr},
		{".map", "PVRescueIMG", "", nullptr},
		{"..map", "PVRescueIMG", ".", nullptr},
		{"...map", "PVRescueIMG", "..", nullptr},
		// A name of 255 bytes: the map name keeps its first 254 characters,
		// "aaa...a.ma", and loses ".ma" as its extension.
		{Long + ".map", Long, Long, nullptr},
		// A file where the map's folder would go: no folder can be made there.
		{"castle.map", "PVRescueIMG", "castle",
			[](const CSandbox &Box) {
				test_make_folders(Box.Extracted());
				test_write_file(Box.Extracted("castle"), std::string("a file, not a folder"));
			}},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_File);
		CSandbox Box;
		CMapWriter Writer;
		AddPicture(Writer, GOOD);
		AddShortImage(Writer, "bad");
		ASSERT_TRUE(Writer.Save(Box.Map(Case.m_File)));
		if(Case.m_Prepare)
			Case.m_Prepare(Box);

		CProcessResult Result = Box.Run({Case.m_File});

		std::string Expected = std::string(CONSOLE_BANNER) + console_announcement(Case.m_File) + console_founded(2) + console_embedded_line("good", true) +
			console_embedded_line("bad", false) + console_error_text(1, Case.m_Named);
		EXPECT_EQ(Result.m_Out, Expected);
		EXPECT_EQ(Result.m_Err,
			ShortImageLine(Case.m_File.substr(0, 254), "bad") + console_error_line(1, Case.m_Named) +
				console_pictures_line(Box.Extracted(Case.m_Folder)));
		EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
		e2e_expect_picture(Box.Extracted(Case.m_Folder + "/good.png"), GOOD);
		std::vector<std::string> vTree = test_list_tree(Box.Extracted());
		std::vector<std::string> vExpected = {Case.m_Folder + "/", Case.m_Folder + "/good.png"};
		if(Case.m_Prepare)
			vExpected.push_back("castle");
		std::sort(vExpected.begin(), vExpected.end());
		EXPECT_EQ(vTree, vExpected);
	}
}

// The closing action with a graphical session: the file browser and the
// information box reach the fake helpers with exactly these arguments.
TEST(E2eRun, ClosingActionWithADisplay)
{
	struct CCase
	{
		const char *m_pWhat;
		std::vector<std::string> m_Args;
		std::vector<std::string> m_BrowserArgs; // empty: no browser
		bool m_BrowserInExtracted;
		// The boxes in order; each must get every argument listed.
		std::vector<std::vector<std::string>> m_Boxes;
		std::string m_InTheWay; // a file put in Extracted under this name before the run
	};
	const std::vector<CCase> aCases = {
		{"one map with images", {"castle.map"}, {"./castle"}, true, {}, ""},
		{"one map into the fallback folder", {".map"}, {"./PVRescueIMG"}, true, {}, ""},
		{"one map whose folder is blocked by a file", {"castle.map"}, {"./PVRescueIMG"}, true, {}, "castle"},
		{"one map without images", {"external.map"}, {}, false,
			{{"--info", "--title=Pictorake - Information", "--text=Not found any images embedded in the map 'external.map'", "--no-markup"}}, ""},
		{"one map whose only image fails", {"broken.map"}, {}, false,
			{{"--error", "--title=Pictorake - Error!", "--text=** Oops! 1 Errors while extracting images from 'broken.map'...\n", "--no-markup"},
				{"--info", "--title=Pictorake - Information", "--text=Not found any images embedded in the map 'broken.map'", "--no-markup"}},
			""},
		{"one map with images and a failure", {"mixed.map"}, {"./mixed"}, true,
			{{"--error", "--title=Pictorake - Error!", "--text=** Oops! 1 Errors while extracting images from 'mixed.map'...\n", "--no-markup"}}, ""},
		{"one map that does not open", {"notes.map"}, {}, false, {}, ""},
		{"several maps", {"castle.map", "external.map"}, {"."}, true, {}, ""},
		{"several maps, none opens", {"notes.map", "missing.map"}, {"."}, false, {}, ""},
	};
	// A map that does not open, or one with a picture that fails, ends the
	// run with status 1.
	auto Failing = [](const std::vector<std::string> &vArgs) {
		for(const std::string &Arg : vArgs)
		{
			if(Arg == "broken.map" || Arg == "mixed.map" || Arg == "notes.map" || Arg == "missing.map")
				return true;
		}
		return false;
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CSandbox Box;
		CMapWriter Castle, External, Broken, Mixed;
		AddPicture(Castle, GOOD);
		External.AddExternalImage("sky");
		AddShortImage(Broken, "bad");
		AddPicture(Mixed, GOOD);
		AddShortImage(Mixed, "bad");
		ASSERT_TRUE(Mixed.Save(Box.Map("mixed.map")));
		ASSERT_TRUE(Castle.Save(Box.Map("castle.map")));
		ASSERT_TRUE(Castle.Save(Box.Map(".map")));
		ASSERT_TRUE(External.Save(Box.Map("external.map")));
		ASSERT_TRUE(Broken.Save(Box.Map("broken.map")));
		ASSERT_TRUE(test_write_file(Box.Map("notes.map"), std::string("notes")));
		if(!Case.m_InTheWay.empty())
		{
			ASSERT_TRUE(test_make_folders(Box.Extracted()));
			ASSERT_TRUE(test_write_file(Box.Extracted(Case.m_InTheWay), std::string("a file, not a folder")));
		}

		CRunOptions Options;
		Options.m_Display = true;
		CProcessResult Result = Box.Run(Case.m_Args, Options);

		EXPECT_EQ(Result.m_ExitStatus, Failing(Case.m_Args) ? 1 : 0);
		// Boxes go to the fake helper; standard error holds only the reasons.
		std::string ExpectedErr;
		for(const std::string &Arg : Case.m_Args)
		{
			if(Arg == "broken.map" || Arg == "mixed.map")
				ExpectedErr += ShortImageLine(Arg, "bad");
			else if(Arg == "notes.map")
				ExpectedErr += "pictorake: notes.map: not a map file\n";
			else if(Arg == "missing.map")
				ExpectedErr += "pictorake: missing.map: no such file\n";
		}
		EXPECT_EQ(Result.m_Err, ExpectedErr);
		std::vector<CHelperCall> vBrowser = e2e_await_helper_calls(Box.m_FakeBin, "xdg-open", Case.m_BrowserArgs.empty() ? 0 : 1);
		if(Case.m_BrowserArgs.empty())
			EXPECT_TRUE(vBrowser.empty());
		else
		{
			ASSERT_EQ(vBrowser.size(), 1u);
			EXPECT_EQ(vBrowser[0].m_Args, Case.m_BrowserArgs);
			EXPECT_EQ(vBrowser[0].m_Cwd, Case.m_BrowserInExtracted ? Box.Extracted() : Box.m_MapFolder);
		}
		std::vector<CHelperCall> vBoxes = e2e_helper_calls(Box.m_FakeBin, "zenity");
		ASSERT_EQ(vBoxes.size(), Case.m_Boxes.size());
		for(size_t i = 0; i < vBoxes.size(); i++)
		{
			for(const std::string &Arg : Case.m_Boxes[i])
				EXPECT_NE(std::find(vBoxes[i].m_Args.begin(), vBoxes[i].m_Args.end(), Arg), vBoxes[i].m_Args.end()) << "box " << i << " lacks " << Arg;
		}
		EXPECT_TRUE(e2e_helper_calls(Box.m_FakeBin, "kdialog").empty());
	}
}

// Without a graphical session nothing is started; a box becomes one line on
// standard error.
TEST(E2eRun, ClosingActionWithoutADisplay)
{
	CSandbox Box;
	CMapWriter External;
	External.AddExternalImage("sky");
	ASSERT_TRUE(External.Save(Box.Map("external.map")));

	CProcessResult Result = Box.Run({"external.map"});

	EXPECT_EQ(Result.m_Out,
		std::string(CONSOLE_BANNER) + console_announcement("external.map") + console_founded(1) + console_external_line("sky") +
			console_not_found("external"));
	EXPECT_EQ(Result.m_Err, "Pictorake - Information: Not found any images embedded in the map 'external.map'\n");
	EXPECT_EQ(Result.m_ExitStatus, 0);
	for(const char *pHelper : {"zenity", "kdialog", "xdg-open"})
		EXPECT_TRUE(e2e_helper_calls(Box.m_FakeBin, pHelper).empty()) << pHelper;
	// The empty output folder went again.
	EXPECT_EQ(test_list_tree(Box.Extracted()), std::vector<std::string>{});
}

// The exit status tells how the run went: 0 when every picture was saved, 1
// when an image failed or a map did not open (a broken one, a missing one),
// 255 when no map was given and the dialog was cancelled. An argument that
// looks like an option and names no file gets, after its reason, one line
// that every argument is a map (`--help` names no file here); a map file whose
// name begins with '-' is a map like any other.
TEST(E2eRun, ExitStatusOfEachKindOfRun)
{
	struct CCase
	{
		const char *m_pWhat;
		std::vector<std::string> m_Args;
		bool m_Display; // with a fake zenity that answers "cancelled"
		int m_Status;
		std::string m_Out; // after the banner
		std::string m_Err; // "@" stands for the sandbox's Extracted folder
	};
	const std::string ONLY_MAPS = "pictorake: every argument is a map file, there are no options; the manual: man pictorake (Pictorake v1.5)\n";
	const std::vector<CCase> aCases = {
		{"every picture saved", {"castle.map"}, false, 0, console_announcement("castle.map") + console_founded(1) + console_embedded_line("good", true),
			console_pictures_line("@/castle")},
		{"an image failed", {"mixed.map"}, false, 1,
			console_announcement("mixed.map") + console_founded(2) + console_embedded_line("good", true) + console_embedded_line("bad", false) +
				console_error_text(1, "mixed"),
			ShortImageLine("mixed.map", "bad") + console_error_line(1, "mixed") + console_pictures_line("@/mixed")},
		{"a broken map", {"notes.map"}, false, 1, console_announcement("notes.map") + CONSOLE_BROKEN_MAP, "pictorake: notes.map: not a map file\n"},
		{"a missing map", {"missing.map"}, false, 1, console_announcement("missing.map") + CONSOLE_BROKEN_MAP, "pictorake: missing.map: no such file\n"},
		{"a broken map after a good one", {"castle.map", "notes.map"}, false, 1,
			console_announcement("castle.map") + console_founded(1) + console_embedded_line("good", true) + console_announcement("notes.map") +
				CONSOLE_BROKEN_MAP,
			"pictorake: notes.map: not a map file\n" + console_pictures_line("@")},
		{"no map given, the dialog cancelled", {}, true, 255, "Error 1: You must indicate a Map!\n\n\tSintaxis: pictorake the_map.map\n", ""},
		{"--help", {"--help"}, false, 1, console_announcement("--help") + CONSOLE_BROKEN_MAP, "pictorake: --help: no such file\n" + ONLY_MAPS},
		{"a map named -x.map", {"-x.map"}, false, 0, console_announcement("-x.map") + console_founded(1) + console_embedded_line("good", true),
			console_pictures_line("@/-x")},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CSandbox Box;
		CMapWriter Castle, Mixed;
		AddPicture(Castle, GOOD);
		AddPicture(Mixed, GOOD);
		AddShortImage(Mixed, "bad");
		ASSERT_TRUE(Castle.Save(Box.Map("castle.map")));
		ASSERT_TRUE(Castle.Save(Box.Map("-x.map")));
		ASSERT_TRUE(Mixed.Save(Box.Map("mixed.map")));
		ASSERT_TRUE(test_write_file(Box.Map("notes.map"), std::string("notes")));
		ASSERT_TRUE(e2e_write_fake_helper(Box.m_FakeBin, "zenity", 1));

		CRunOptions Options;
		Options.m_Display = Case.m_Display;
		CProcessResult Result = Box.Run(Case.m_Args, Options);

		std::string Err = Case.m_Err;
		for(size_t At; (At = Err.find('@')) != std::string::npos;)
			Err.replace(At, 1, Box.Extracted());
		EXPECT_EQ(Result.m_ExitStatus, Case.m_Status);
		EXPECT_EQ(Result.m_Out, CONSOLE_BANNER + Case.m_Out);
		EXPECT_EQ(Result.m_Err, Err);
	}
}

// No map on the command line and none chosen: the usage error and 255 (-1).
TEST(E2eRun, NoArgumentAndNoChoice)
{
	CSandbox Box;
	CProcessResult Result = Box.Run({});
	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + "Error 1: You must indicate a Map!\n\n\tSintaxis: pictorake the_map.map\n");
	EXPECT_EQ(Result.m_Err, "pictorake: no file dialog can be shown (no graphical session); maps can be given on the command line\n");
	EXPECT_EQ(Result.m_ExitStatus, 255);
	EXPECT_FALSE(test_exists(Box.Extracted()));
}
