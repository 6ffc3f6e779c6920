// The Windows build, run under wine: the console text (compared after CR LF
// became LF), the exit status, the tree under Extracted, the PNG files, and the
// starts of the file browser, which a recording stand-in answers: the copy in
// the prefix's Windows folder (where the program starts it from, by its full
// path, for one folder and for the current one), one beside the program and
// one on the Windows search path (planted there, they must stay unused).
#include "wine_support.h"

#include <mapwriter.h>
#include <png_decode.h>
#include <support/console_text.h>
#include <support/files.h>
#include <support/noise.h>
#include <support/process.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PICTORAKE_ZLIB_TOOL
#define PICTORAKE_ZLIB_TOOL ""
#endif

namespace
{

const std::string BANNER = CONSOLE_BANNER;
const std::string BROKEN = CONSOLE_BROKEN_MAP;

// One image item of a test map and what the run should make of it.
struct CTestImage
{
	std::string m_Name;
	bool m_External = false;
	uint32_t m_Width = 0;
	uint32_t m_Height = 0;
	bool m_ShortBlock = false; // pixel block one byte short
	bool m_Exported = true; // "COMPLETED!" and a file (embedded images only)
	std::string m_Reason; // why it failed, on standard error
};

CTestImage Embedded(const std::string &Name, uint32_t Width, uint32_t Height)
{
	CTestImage Image;
	Image.m_Name = Name;
	Image.m_Width = Width;
	Image.m_Height = Height;
	return Image;
}

CTestImage External(const std::string &Name)
{
	CTestImage Image;
	Image.m_Name = Name;
	Image.m_External = true;
	Image.m_Exported = false;
	return Image;
}

CTestImage Failing(const std::string &Name, uint32_t Width, uint32_t Height, const std::string &Reason)
{
	CTestImage Image = Embedded(Name, Width, Height);
	Image.m_Exported = false;
	Image.m_Reason = Reason;
	return Image;
}

// The standard-error lines that explain the failed images of one map.
std::string ReasonLines(const std::string &MapFile, const std::vector<CTestImage> &Images)
{
	std::string Text;
	for(const CTestImage &Image : Images)
	{
		if(!Image.m_External && !Image.m_Exported)
			Text += "pictorake: " + MapFile + ": " + Image.m_Name + ".png: " + Image.m_Reason + "\n";
	}
	return Text;
}

// Pixels that differ from image to image and from pixel to pixel, alpha included.
std::vector<uint8_t> PixelsOf(const CTestImage &Image)
{
	return test_pattern_pixels(Image.m_Width, Image.m_Height, test_seed_of(Image.m_Name.c_str()));
}

bool SaveMap(const std::string &Path, const std::vector<CTestImage> &Images, int Version = 4)
{
	CMapWriter Writer;
	Writer.m_Version = Version;
	// A map holds other items before its images.
	Writer.AddItem(0, 0, {1});
	for(const CTestImage &Image : Images)
	{
		if(Image.m_External)
		{
			Writer.AddExternalImage(Image.m_Name);
			continue;
		}
		std::vector<uint8_t> Rgba = PixelsOf(Image);
		if(Image.m_ShortBlock)
			Rgba.pop_back();
		Writer.AddEmbeddedImage(Image.m_Name, Image.m_Width, Image.m_Height, Rgba);
	}
	return Writer.Save(Path);
}

int FailedCount(const std::vector<CTestImage> &Images)
{
	int Count = 0;
	for(const CTestImage &Image : Images)
		Count += !Image.m_External && !Image.m_Exported;
	return Count;
}

// The console text of one map that opens, from its announcement on.
std::string OpenedBlock(const std::string &MapName, const std::string &MapStem, const std::vector<CTestImage> &Images)
{
	std::vector<CConsoleImage> Lines;
	for(const CTestImage &Image : Images)
		Lines.push_back({Image.m_Name, Image.m_External, Image.m_Exported});
	return console_map_block(MapName, MapStem, Lines);
}

// The tree the export leaves in one output folder.
std::vector<std::string> OutputTree(const std::string &Folder, const std::vector<CTestImage> &Images)
{
	std::set<std::string> Entries;
	for(const CTestImage &Image : Images)
	{
		if(!Image.m_External && Image.m_Exported)
			Entries.insert(Folder + "/" + Image.m_Name + ".png");
	}
	std::vector<std::string> Tree;
	if(!Entries.empty())
		Tree.push_back(Folder + "/");
	Tree.insert(Tree.end(), Entries.begin(), Entries.end());
	return Tree;
}

void ExpectPngs(const std::string &Folder, const std::vector<CTestImage> &Images)
{
	for(const CTestImage &Image : Images)
	{
		if(Image.m_External || !Image.m_Exported)
			continue;
		SCOPED_TRACE(Image.m_Name);
		test_expect_tool_png(test_decode_png_file(Folder + "/" + Image.m_Name + ".png"), Image.m_Width, Image.m_Height, PixelsOf(Image));
	}
}

std::vector<std::string> Concat(std::vector<std::string> A, const std::vector<std::string> &B)
{
	A.insert(A.end(), B.begin(), B.end());
	std::sort(A.begin(), A.end());
	return A;
}

// One run's folders: the program folder with the tool and the browser
// stand-in, a folder of maps, and the folder put on the Windows search path.
struct CWorkspace
{
	std::string m_Root;
	std::string m_Program;
	std::string m_Maps;
	std::string m_SearchPath;
	std::string m_Browser; // where every copy of the recording browser logs its starts

	std::string Extracted() const { return m_Program + "/Extracted"; }

	std::vector<std::string> Env(std::vector<std::string> ExtraEnv) const
	{
		ExtraEnv.push_back(BrowserLogEnv(m_Browser));
		return ExtraEnv;
	}

	// Runs the tool in `WorkFolder` (the workspace's root when empty).
	CWineResult Run(const std::vector<std::string> &Args, const std::string &WorkFolder = "",
		const std::vector<std::string> &ExtraEnv = {}) const
	{
		return wine_run(m_Program + "/pictorake.exe", Args, WorkFolder.empty() ? m_Root : WorkFolder,
			wine_windows_path(m_SearchPath), Env(ExtraEnv));
	}

	// Starts that run without waiting for it (wine_finish collects it).
	CWineStarted Start(const std::vector<std::string> &Args, const std::vector<std::string> &ExtraEnv = {}) const
	{
		return wine_start(m_Program + "/pictorake.exe", Args, m_Root, wine_windows_path(m_SearchPath), Env(ExtraEnv));
	}
};

// The file browser the program must start: the shell's, in the Windows folder.
const std::string WINDOWS_BROWSER = "C:\\windows\\explorer.exe";

class CWineTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		CWineSuite &Suite = CWineSuite::Get();
		if(!Suite.Ready() && Suite.Broken())
			FAIL() << Suite.Reason();
		if(!Suite.Ready())
			GTEST_SKIP() << Suite.Reason();
	}

	CWorkspace NewWorkspace(const std::string &Name)
	{
		CWorkspace Space;
		Space.m_Root = CWineSuite::Get().NewFolder(Name);
		Space.m_Program = Space.m_Root + "/prog";
		Space.m_Maps = Space.m_Root + "/maps";
		Space.m_SearchPath = Space.m_Root + "/winepath";
		Space.m_Browser = Space.m_Root + "/browser";
		for(const std::string &Folder : {Space.m_Program, Space.m_Maps, Space.m_SearchPath, Space.m_Browser})
			EXPECT_TRUE(test_make_folders(Folder));
		EXPECT_TRUE(test_copy_file(PICTORAKE_WIN_EXE, Space.m_Program + "/pictorake.exe"));
		EXPECT_TRUE(test_copy_file(PICTORAKE_RECORDING_EXPLORER, Space.m_Program + "/explorer.exe"));
		EXPECT_TRUE(test_copy_file(PICTORAKE_RECORDING_EXPLORER, Space.m_SearchPath + "/explorer.exe"));
		return Space;
	}
};

// The browser was started once, directly and by its path in the Windows
// folder (not the copy beside the program, nor the one on the search path),
// on `Folder` relative to Extracted.
void ExpectFolderOpened(const CWorkspace &Space, const std::string &Folder)
{
	std::vector<CBrowserStart> Starts = BrowserAwaitStarts(Space.m_Browser, 1);
	ASSERT_EQ(Starts.size(), 1u);
	EXPECT_EQ(Starts[0].m_Program, WINDOWS_BROWSER);
	EXPECT_EQ(Starts[0].m_Args, std::vector<std::string>{Folder});
	EXPECT_EQ(Starts[0].m_Folder, wine_windows_path(Space.Extracted()));
}

// The browser was started once, directly as for one folder (no command
// processor), on "." in `WorkFolder`.
void ExpectCurrentFolderOpened(const CWorkspace &Space, const std::string &WorkFolder)
{
	std::vector<CBrowserStart> Starts = BrowserAwaitStarts(Space.m_Browser, 1);
	ASSERT_EQ(Starts.size(), 1u);
	EXPECT_EQ(Starts[0].m_Program, WINDOWS_BROWSER);
	EXPECT_EQ(Starts[0].m_Args, std::vector<std::string>{"."});
	EXPECT_EQ(Starts[0].m_Folder, wine_windows_path(WorkFolder));
}

void ExpectNoBrowser(const CWorkspace &Space)
{
	EXPECT_TRUE(BrowserStarts(Space.m_Browser).empty());
}

TEST_F(CWineTest, OneMapExportsItsEmbeddedImagesAndOpensItsFolder)
{
	struct CCase
	{
		int m_Version;
		const char *m_File;
		const char *m_Stem;
	};
	const CCase aCases[] = {
		{3, "castle.map", "castle"},
		{4, "castle.map", "castle"},
		// Blanks and a percent sign reach the browser as one argument, unchanged.
		{4, "old castle 100%.map", "old castle 100%"},
	};
	const std::vector<CTestImage> Images = {
		Embedded("grass_main", 16, 8), External("bg_cloud1"), Embedded("desert_main", 5, 7)};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(std::string(Case.m_File) + ", version " + std::to_string(Case.m_Version));
		CWorkspace Space = NewWorkspace("one-map");
		ASSERT_TRUE(SaveMap(Space.m_Maps + "/" + Case.m_File, Images, Case.m_Version));

		CWineResult Result = Space.Run({wine_windows_path(Space.m_Maps + "/" + Case.m_File)});

		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock(Case.m_File, Case.m_Stem, Images));
		EXPECT_EQ(Result.m_Err, "");
		// Standard output in text mode: every line ends in CR LF.
		EXPECT_EQ(Result.m_RawOut.size(), Result.m_Out.size() + std::count(Result.m_Out.begin(), Result.m_Out.end(), '\n'));
		EXPECT_EQ(test_list_tree(Space.Extracted()), OutputTree(Case.m_Stem, Images));
		ExpectPngs(Space.Extracted() + "/" + Case.m_Stem, Images);
		ExpectFolderOpened(Space, std::string(".\\") + Case.m_Stem);
	}
}

TEST_F(CWineTest, WildcardArgumentsAreExpandedByTheRuntime)
{
	CWorkspace Space = NewWorkspace("wildcards");
	const std::vector<CTestImage> Alpha = {Embedded("alpha_tiles", 4, 4)};
	const std::vector<CTestImage> Beta = {External("beta_sky")};
	const std::vector<CTestImage> Gamma = {Embedded("gamma_a", 3, 2), Embedded("gamma_b", 2, 3)};
	const std::vector<CTestImage> Delta = {Embedded("delta_sprite", 6, 1)};
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/alpha.map", Alpha));
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/beta.map", Beta));
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/gamma.map", Gamma));
	ASSERT_TRUE(test_make_folders(Space.m_Maps + "/sub"));
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/sub/delta.map", Delta));
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/sub/dx.map", Delta));
	ASSERT_TRUE(test_write_file(Space.m_Maps + "/notes.txt", "not a map\n"));

	// Relative patterns: the expanded paths are relative too, and still name
	// their files after the first map has made Extracted the current folder.
	CWineResult Result = Space.Run({"*.map", "sub\\d?lta.map"}, Space.m_Maps);

	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Err, "");
	// The runtime lists the matches of one pattern in the order the file
	// system gives them.
	std::vector<std::string> Announced;
	const std::string Mark = "\n\nExtracting map... '";
	for(size_t At = Result.m_Out.find(Mark); At != std::string::npos; At = Result.m_Out.find(Mark, At + 1))
	{
		size_t Start = At + Mark.size();
		Announced.push_back(Result.m_Out.substr(Start, Result.m_Out.find('\'', Start) - Start));
	}
	ASSERT_EQ(Announced.size(), 4u);
	EXPECT_EQ(std::set<std::string>(Announced.begin(), Announced.begin() + 3),
		(std::set<std::string>{"alpha.map", "beta.map", "gamma.map"}));
	EXPECT_EQ(Announced[3], "delta.map");
	std::string Expected = BANNER;
	for(const std::string &Name : Announced)
	{
		std::string Stem = Name.substr(0, Name.size() - 4);
		const std::vector<CTestImage> &Images = Stem == "alpha" ? Alpha : (Stem == "beta" ? Beta : (Stem == "gamma" ? Gamma : Delta));
		Expected += OpenedBlock(Name, Stem, Images);
	}
	EXPECT_EQ(Result.m_Out, Expected);

	EXPECT_EQ(test_list_tree(Space.Extracted()),
		Concat(Concat(OutputTree("alpha", Alpha), OutputTree("gamma", Gamma)), OutputTree("delta", Delta)));
	ExpectPngs(Space.Extracted() + "/gamma", Gamma);
	ExpectPngs(Space.Extracted() + "/delta", Delta);
	ExpectCurrentFolderOpened(Space, Space.Extracted());
}

TEST_F(CWineTest, RelativePathsNameTheFilesGivenAtStart)
{
	CWorkspace Space = NewWorkspace("relative");
	const std::vector<CTestImage> First = {Embedded("first_img", 2, 2)};
	const std::vector<CTestImage> Second = {Embedded("second_img", 3, 1)};
	ASSERT_TRUE(test_make_folders(Space.m_Maps + "/sub"));
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/first.map", First));
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/sub/second.map", Second));

	// Each path is read against the folder that was current at start, not
	// against Extracted, which the first map makes current. A rooted path
	// takes the current drive (Z: under wine), a drive-relative one that
	// drive's current folder.
	std::string Rooted = Space.m_Maps + "/first.map";
	for(char &c : Rooted)
		c = c == '/' ? '\\' : c;
	CWineResult Result = Space.Run({"first.map", "sub\\second.map", "..\\maps\\.\\first.map", Rooted, "Z:sub\\second.map"}, Space.m_Maps);

	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Out,
		BANNER + OpenedBlock("first.map", "first", First) + OpenedBlock("second.map", "second", Second) +
			OpenedBlock("first.map", "first", First) + OpenedBlock("first.map", "first", First) +
			OpenedBlock("second.map", "second", Second));
	EXPECT_EQ(Result.m_Err, "");
	EXPECT_EQ(test_list_tree(Space.Extracted()), Concat(OutputTree("first", First), OutputTree("second", Second)));
	ExpectPngs(Space.Extracted() + "/second", Second);
	ExpectCurrentFolderOpened(Space, Space.Extracted());
}

TEST_F(CWineTest, MapsThatDoNotOpenGetTheBrokenMapLine)
{
	CWorkspace Space = NewWorkspace("broken");
	const std::vector<CTestImage> Images = {Embedded("tiles", 4, 4)};
	ASSERT_TRUE(test_write_file(Space.m_Maps + "/notes.map", "These are notes, not a map.\n"));
	CMapWriter Writer;
	Writer.AddEmbeddedImage("tiles", 4, 4, PixelsOf(Images[0]));
	std::vector<uint8_t> Whole = Writer.Build();
	std::string Bytes(Whole.begin(), Whole.end());
	ASSERT_TRUE(test_write_file(Space.m_Maps + "/cut.map", Bytes.substr(0, Bytes.size() / 2)));
	std::vector<uint8_t> Unknown = Whole;
	map_put_u32(Unknown, MAP_HDR_VERSION, 5);
	ASSERT_TRUE(test_write_file(Space.m_Maps + "/v5.map", std::string(Unknown.begin(), Unknown.end())));

	ASSERT_TRUE(test_make_folders(Space.m_Maps + "/folder.map"));

	const std::vector<std::string> Names = {"notes.map", "cut.map", "v5.map", "missing.map", "folder.map"};
	std::vector<std::string> Args;
	std::string Expected = BANNER;
	for(const std::string &Name : Names)
	{
		Args.push_back(wine_windows_path(Space.m_Maps + "/" + Name));
		Expected += console_announcement(Name) + BROKEN;
	}
	CWineResult Result = Space.Run(Args);

	EXPECT_EQ(Result.m_ExitStatus, 1) << "a map did not open";
	EXPECT_EQ(Result.m_Out, Expected);
	// Each map's reason, as the Windows build finds it.
	EXPECT_EQ(Result.m_Err, "pictorake: notes.map: not a map file\n"
				"pictorake: cut.map: damaged tables (the item area runs past the end of the file)\n"
				"pictorake: v5.map: version 5 is not supported\n"
				"pictorake: missing.map: no such file\n"
				"pictorake: folder.map: not a regular file\n");
	EXPECT_FALSE(test_exists(Space.Extracted()));
	// No map opened, so the folder current at start is the one shown.
	ExpectCurrentFolderOpened(Space, Space.m_Root);
}

TEST_F(CWineTest, TheLastComponentMustSpellTheStoredName)
{
	struct CCase
	{
		const char *m_OnDisk; // relative to the workspace
		const char *m_Given; // relative to the workspace, Windows form
		bool m_Opens;
	};
	const CCase aCases[] = {
		{"maps/castle.map", "maps\\castle.map", true},
		{"maps/castle.map", "maps\\Castle.map", false},
		{"maps/castle.map", "maps\\CASTLE.MAP", false},
		{"maps/castle.map", "MAPS\\castle.map", true},
		{"maps/Castle.MAP", "Maps\\Castle.MAP", true},
		{"maps/Castle.MAP", "maps\\castle.map", false},
	};
	const std::vector<CTestImage> Images = {Embedded("grass_main", 3, 3)};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(std::string(Case.m_OnDisk) + " given as " + Case.m_Given);
		CWorkspace Space = NewWorkspace("case");
		ASSERT_TRUE(SaveMap(Space.m_Root + "/" + Case.m_OnDisk, Images));

		CWineResult Result = Space.Run({Case.m_Given});

		std::string Given = Case.m_Given;
		std::string MapName = Given.substr(Given.rfind('\\') + 1);
		std::string OnDisk = Case.m_OnDisk;
		EXPECT_EQ(Result.m_ExitStatus, Case.m_Opens ? 0 : 1);
		EXPECT_EQ(Result.m_Err,
			Case.m_Opens ? std::string() :
				       "pictorake: " + MapName + ": the name on disk is `" + OnDisk.substr(OnDisk.rfind('/') + 1) + "` (other letter case)\n");
		if(Case.m_Opens)
		{
			std::string Stem = MapName.substr(0, MapName.rfind('.'));
			EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock(MapName, Stem, Images));
			EXPECT_EQ(test_list_tree(Space.Extracted()), OutputTree(Stem, Images));
			ExpectFolderOpened(Space, ".\\" + Stem);
		}
		else
		{
			// One map that did not open: its line, no box, no browser.
			EXPECT_EQ(Result.m_Out, BANNER + console_announcement(MapName) + BROKEN);
			EXPECT_FALSE(test_exists(Space.Extracted()));
			ExpectNoBrowser(Space);
		}
	}
}

// A map given by the 8.3 alias of its long name opens: the alias is the
// system's own spelling of that entry, not another letter case of it.
TEST_F(CWineTest, TheShortNameOfAMapOpensIt)
{
	CWorkspace Space = NewWorkspace("short-name");
	const std::vector<CTestImage> Images = {Embedded("grass_main", 3, 3)};
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/castle at night.map", Images));
	ASSERT_TRUE(test_copy_file(PICTORAKE_PLATFORM_PROBE, Space.m_Program + "/platform_probe.exe"));
	const CWineResult Probe = wine_run(Space.m_Program + "/platform_probe.exe", {"short-name", wine_windows_path(Space.m_Maps + "/castle at night.map")},
		Space.m_Root, "");
	std::string Short = Probe.m_Out;
	ASSERT_FALSE(Short.empty());
	Short.pop_back();
	ASSERT_NE(Short, "castle at night.map");
	const std::string Stem = Short.substr(0, Short.rfind('.'));

	CWineResult Result = Space.Run({"maps\\" + Short});
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Err, "");
	EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock(Short, Stem, Images));
	EXPECT_EQ(test_list_tree(Space.Extracted()), OutputTree(Stem, Images));
}

// A relative map path keeps its last component as typed: a map file named
// like a device is announced under its own name, not as the device.
TEST_F(CWineTest, MapFilesNamedLikeDevicesKeepTheirNames)
{
	for(const char *pName : {"nul.map", "COM1.map", "aux.map"})
	{
		SCOPED_TRACE(pName);
		CWorkspace Space = NewWorkspace("device-map");
		ASSERT_TRUE(SaveMap(Space.m_Maps + "/" + pName, {Embedded("grass_main", 3, 3)}));
		CWineResult Result = Space.Run({pName}, Space.m_Maps);
		EXPECT_EQ(Result.m_ExitStatus, 1) << "the system opens no file of a device's name";
		EXPECT_EQ(Result.m_Out.compare(0, BANNER.size() + console_announcement(pName).size(), BANNER + console_announcement(pName)), 0)
			<< Result.m_Out;
		EXPECT_EQ(Result.m_Err.compare(0, 11 + strlen(pName) + 2, "pictorake: " + std::string(pName) + ": "), 0) << Result.m_Err;
	}
}

TEST_F(CWineTest, MapNamesNoFolderCanBearSendTheirImagesToPVRescueIMG)
{
	struct CCase
	{
		const char *m_File; // the map file in the maps folder
		const char *m_Stem; // the map name once its extension is cut
		bool m_FileInTheWay; // a file of the map's name already sits in Extracted
	};
	const CCase aCases[] = {
		{"a:b.map", "a:b", false}, // wine shows the colon of a POSIX name, and no folder takes it
		{".map", "", false},
		{"castle..map", "castle.", false}, // the system would make "castle" of it
		{"castle .map", "castle ", false},
		{"castle.map", "castle", true},
	};
	const std::vector<CTestImage> Images = {Embedded("grass_main", 4, 2), External("bg_cloud1"), Embedded("desert_main", 1, 1)};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_File);
		CWorkspace Space = NewWorkspace("rescue");
		ASSERT_TRUE(SaveMap(Space.m_Maps + "/" + Case.m_File, Images));
		std::vector<std::string> Others;
		if(Case.m_FileInTheWay)
		{
			ASSERT_TRUE(test_make_folders(Space.Extracted()));
			ASSERT_TRUE(test_write_file(Space.Extracted() + "/" + Case.m_Stem, "a file, not a folder"));
			Others.push_back(Case.m_Stem);
		}

		// By its full path: given alone, "a:b.map" would name drive A:.
		std::string Path = "Z:" + Space.m_Maps + "/" + Case.m_File;
		for(char &c : Path)
			c = c == '/' ? '\\' : c;
		CWineResult Result = Space.Run({Path}, Space.m_Maps);

		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock(Case.m_File, Case.m_Stem, Images));
		EXPECT_EQ(Result.m_Err, "");
		EXPECT_EQ(test_list_tree(Space.Extracted()), Concat(OutputTree("PVRescueIMG", Images), Others));
		ExpectPngs(Space.Extracted() + "/PVRescueIMG", Images);
		ExpectFolderOpened(Space, ".\\PVRescueIMG");
	}
}

TEST_F(CWineTest, ImageNamesTheSystemReservesFail)
{
	CWorkspace Space = NewWorkspace("reserved");
	const std::vector<CTestImage> Images = {
		Failing("CON", 2, 2, "name is a device name"),
		Failing("nul", 2, 2, "name is a device name"),
		Failing("con.tex", 2, 2, "name is a device name"), // a device with an extension is still the device
		Failing("Aux.a.b", 2, 2, "name is a device name"),
		Failing("PRN", 2, 2, "name is a device name"),
		Failing("com1", 2, 2, "name is a device name"),
		Failing("LPT9", 2, 2, "name is a device name"),
		Failing("lpt9 ", 2, 2, "name is a device name"), // blanks before the extension are dropped
		Failing("a:b", 2, 2, "name holds a character Windows forbids in file names"),
		Failing("a\\b", 2, 2, "name holds a path separator"),
		Failing("a/b", 2, 2, "name holds a path separator"),
		Failing("what?", 2, 2, "name holds a character Windows forbids in file names"),
		Embedded("COM10", 2, 2),
		Embedded("LPT", 2, 2),
		Embedded("console", 2, 2),
		Embedded("conx.tex", 2, 2),
		Embedded("tex.con", 2, 2),
		Embedded("nul_sky", 2, 2),
	};
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/names.map", Images));

	CWineResult Result = Space.Run({wine_windows_path(Space.m_Maps + "/names.map")});

	EXPECT_EQ(Result.m_ExitStatus, 1) << "pictures failed";
	EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock("names.map", "names", Images));
	EXPECT_EQ(Result.m_Err,
		ReasonLines("names.map", Images) + console_error_line(FailedCount(Images), "names"));
	EXPECT_EQ(test_list_tree(Space.Extracted()), OutputTree("names", Images));
	ExpectPngs(Space.Extracted() + "/names", Images);
	ExpectFolderOpened(Space, ".\\names");
}

TEST_F(CWineTest, BoxesThatCannotShowArePrintedOnStandardError)
{
	struct CCase
	{
		const char *m_File;
		const char *m_Stem;
		std::vector<CTestImage> m_Images;
		const char *m_Err;
	};
	CTestImage Short = Failing("broken", 4, 4, "pixel data cut short (needs 64 bytes, holds 63)");
	Short.m_ShortBlock = true;
	const CCase aCases[] = {
		{"bad 100%.map", "bad 100%", {Short},
			"Pictorake - Error!: ** Oops! 1 Errors while extracting images from 'bad 100%.map'...\n"
			"Pictorake - Information: Not found any images embedded in the map 'bad 100%.map'\n"},
		{"empty.map", "empty", {}, "Pictorake - Information: Not found any images embedded in the map 'empty.map'\n"},
		{"clouds.map", "clouds", {External("bg_cloud1"), External("bg_cloud2")},
			"Pictorake - Information: Not found any images embedded in the map 'clouds.map'\n"},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_File);
		CWorkspace Space = NewWorkspace("boxes");
		ASSERT_TRUE(SaveMap(Space.m_Maps + "/" + Case.m_File, Case.m_Images));

		CWineResult Result = Space.Run({wine_windows_path(Space.m_Maps + "/" + Case.m_File)});

		EXPECT_EQ(Result.m_ExitStatus, Case.m_Images.empty() || Case.m_Images[0].m_External ? 0 : 1) << "1 when a picture failed";
		EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock(Case.m_File, Case.m_Stem, Case.m_Images));
		EXPECT_EQ(Result.m_Err, ReasonLines(Case.m_File, Case.m_Images) + Case.m_Err);
		// The output folder stayed empty and is gone again.
		EXPECT_EQ(test_list_tree(Space.Extracted()), std::vector<std::string>{});
		EXPECT_TRUE(test_exists(Space.Extracted()));
		ExpectNoBrowser(Space);
	}
}

TEST_F(CWineTest, OlderFilesAreReplacedAndLinksNotWrittenThrough)
{
	CWorkspace Space = NewWorkspace("replace");
	const std::vector<CTestImage> Images = {Embedded("grass_main", 8, 8), Embedded("desert_main", 3, 5)};
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/castle.map", Images));
	std::string Castle = Space.Extracted() + "/castle";
	ASSERT_TRUE(test_make_folders(Castle));
	ASSERT_TRUE(test_write_file(Space.m_Root + "/victim.txt", "must stay as it is"));
	ASSERT_EQ(symlink((Space.m_Root + "/victim.txt").c_str(), (Castle + "/grass_main.png").c_str()), 0);
	ASSERT_TRUE(test_write_file(Castle + "/desert_main.png", "an older file of that name"));
	ASSERT_TRUE(test_write_file(Castle + "/keep.txt", "not the tool's"));

	CWineResult Result = Space.Run({wine_windows_path(Space.m_Maps + "/castle.map")});

	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock("castle.map", "castle", Images));
	EXPECT_EQ(test_read_file(Space.m_Root + "/victim.txt"), "must stay as it is");
	struct stat Info;
	ASSERT_EQ(lstat((Castle + "/grass_main.png").c_str(), &Info), 0);
	EXPECT_TRUE(S_ISREG(Info.st_mode));
	ExpectPngs(Castle, Images);
	// Nothing else is left behind, no temporary file either.
	EXPECT_EQ(test_list_tree(Space.Extracted()), Concat(OutputTree("castle", Images), {"castle/keep.txt"}));
}

TEST_F(CWineTest, WithoutMapsAndWithoutADialogTheRunEndsWithTheUsageError)
{
	CWorkspace Space = NewWorkspace("usage");

	CWineResult Result = Space.Run({});

	EXPECT_EQ(Result.m_ExitStatus, 255);
	EXPECT_EQ(Result.m_Out, BANNER + "Error 1: You must indicate a Map!\n\n\tSintaxis: pictorake.exe the_map.map\n");
	EXPECT_EQ(Result.m_Err, "");
	EXPECT_FALSE(test_exists(Space.Extracted()));
	ExpectNoBrowser(Space);
}

// The run ends while the browser it started stays open: the stand-in waits
// until the test releases it.
TEST_F(CWineTest, TheBrowserIsNotWaitedFor)
{
	const std::vector<CTestImage> Images = {Embedded("tiles", 4, 4)};
	struct CCase
	{
		const char *m_pName;
		std::vector<std::string> m_Maps;
		std::string m_Opened;
	};
	const CCase aCases[] = {
		{"one map", {"castle.map"}, ".\\castle"},
		{"several maps", {"castle.map", "keep.map"}, "."},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CWorkspace Space = NewWorkspace("linger");
		std::vector<std::string> Args;
		for(const std::string &Map : Case.m_Maps)
		{
			ASSERT_TRUE(SaveMap(Space.m_Maps + "/" + Map, Images));
			Args.push_back(wine_windows_path(Space.m_Maps + "/" + Map));
		}
		ASSERT_TRUE(test_write_file(Space.m_Browser + "/explorer-hold.txt", ""));

		CWineResult Result = Space.Run(Args);
		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(Result.m_Err, "");

		std::vector<CBrowserStart> Starts = BrowserAwaitStarts(Space.m_Browser, 1);
		ASSERT_EQ(Starts.size(), 1u);
		EXPECT_EQ(Starts[0].m_Program, WINDOWS_BROWSER);
		EXPECT_EQ(Starts[0].m_Args, std::vector<std::string>{Case.m_Opened});
		const std::string Log = Space.m_Browser + "/explorer-log.txt";
		EXPECT_EQ(test_read_file(Log).find("released"), std::string::npos);
		EXPECT_EQ(test_read_file(Log).find("gave up"), std::string::npos) << "the run waited for the browser";
		ASSERT_TRUE(test_write_file(Space.m_Browser + "/explorer-release.txt", ""));
		for(int Round = 0; Round < 3000 && test_read_file(Log).find("released") == std::string::npos; Round++)
			usleep(10000);
		EXPECT_NE(test_read_file(Log).find("released\n"), std::string::npos);
	}
}

// A temporary file left by a writer that is gone (nobody holds it open, and
// it is a minute old) goes with the next run that writes into its folder, and
// does not keep an empty output folder; names that are not ours stay, and so
// does a file just written, which its writer may be about to move.
TEST_F(CWineTest, StaleTemporaryFilesOfWritersThatAreGone)
{
	// No process has such an id: Windows ids are multiples of four below it.
	const std::string Stale = ".pictorake-4000001-0.tmp";
	CWorkspace Space = NewWorkspace("stale");
	const std::vector<CTestImage> Images = {Embedded("tiles", 4, 4)};
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/castle.map", Images));
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/clouds.map", {External("sky")}));
	ASSERT_TRUE(test_make_folders(Space.Extracted() + "/castle"));
	ASSERT_TRUE(test_make_folders(Space.Extracted() + "/clouds"));
	ASSERT_TRUE(test_write_file(Space.Extracted() + "/castle/" + Stale, "cut"));
	ASSERT_TRUE(test_write_file(Space.Extracted() + "/castle/.pictorake-x-0.tmp", "not ours"));
	ASSERT_TRUE(test_write_file(Space.Extracted() + "/clouds/" + Stale, "cut"));
	struct timespec aTimes[2];
	clock_gettime(CLOCK_REALTIME, &aTimes[0]);
	aTimes[0].tv_sec -= 60;
	aTimes[1] = aTimes[0];
	for(const std::string &Path : {Space.Extracted() + "/castle/" + Stale, Space.Extracted() + "/clouds/" + Stale})
		ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), aTimes, 0), 0);
	const std::string Young = ".pictorake-4000005-0.tmp";
	ASSERT_TRUE(test_write_file(Space.Extracted() + "/castle/" + Young, "being written"));

	CWineResult Result = Space.Run({wine_windows_path(Space.m_Maps + "/castle.map"), wine_windows_path(Space.m_Maps + "/clouds.map")});

	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock("castle.map", "castle", Images) + OpenedBlock("clouds.map", "clouds", {External("sky")}));
	std::vector<std::string> Expected = Concat(OutputTree("castle", Images), {"castle/" + Young, "castle/.pictorake-x-0.tmp"});
	std::sort(Expected.begin(), Expected.end());
	EXPECT_EQ(test_list_tree(Space.Extracted()), Expected);
	ExpectPngs(Space.Extracted() + "/castle", Images);
	ExpectCurrentFolderOpened(Space, Space.Extracted());
}

// What a console control event does during a write, through the platform
// unit: the temporary file goes and the older file stays whole.
TEST_F(CWineTest, InterruptedWriteLeavesTheOlderFile)
{
	bool Interrupted = false;
	// The removal must land while the file is written; a probe that came too
	// late is run again.
	for(int Attempt = 0; Attempt < 5 && !Interrupted; Attempt++)
	{
		CWorkspace Space = NewWorkspace("interrupt");
		const std::string Folder = Space.m_Root + "/out";
		ASSERT_TRUE(test_make_folders(Folder));
		ASSERT_TRUE(test_write_file(Folder + "/big.png", "an older PNG"));
		ASSERT_TRUE(test_copy_file(PICTORAKE_INTERRUPT_PROBE, Space.m_Program + "/interrupt_probe.exe"));

		CWineResult Result = wine_run(Space.m_Program + "/interrupt_probe.exe", {wine_windows_path(Folder)}, Space.m_Root, "");
		ASSERT_EQ(Result.m_ExitStatus, 0) << Result.m_Err;
		if(Result.m_Out == "too late\n")
			continue;
		EXPECT_EQ(Result.m_Out, "interrupted\n");
		Interrupted = Result.m_Out == "interrupted\n";
		EXPECT_EQ(test_list_tree(Folder), std::vector<std::string>{"big.png"});
		EXPECT_EQ(test_read_file(Folder + "/big.png"), "an older PNG");
		break;
	}
	EXPECT_TRUE(Interrupted);
}

// The ANSI code pages the tool is checked in, the locale that gives each, and
// what the legacy names "caf\xE9" and "caf\xE8" decode to there: at 932 both
// are cut double-byte sequences, so Windows-1252 decodes them.
struct CCodePage
{
	const char *m_pLocale;
	unsigned m_CodePage;
	const char *m_pE9;
	const char *m_pE8;
};
const CCodePage CODE_PAGES[] = {
	{"en_US", 1252, "caf\u00e9", "caf\u00e8"},
	{"ru_RU", 1251, "caf\u0439", "caf\u0438"},
	{"ja_JP", 932, "caf\u00e9", "caf\u00e8"},
	{"zh_CN", 936, "caf\u00e9", "caf\u00e8"},
};

std::vector<std::string> LocaleEnv(const CCodePage &Page)
{
	std::vector<std::string> Env = CWineSuite::Get().LocaleEnvironment(Page.m_pLocale);
	EXPECT_FALSE(Env.empty()) << "the locale " << Page.m_pLocale << " cannot be made";
	return Env;
}

// Moves the workspace's program (and its browser stand-in) into `Folder`,
// relative to the workspace's root, made with its parents.
void MoveProgram(CWorkspace *pSpace, const std::string &Folder)
{
	const std::string Program = pSpace->m_Root + "/" + Folder;
	ASSERT_TRUE(test_make_folders(Program));
	for(const char *pFile : {"/pictorake.exe", "/explorer.exe"})
	{
		ASSERT_TRUE(test_copy_file(pSpace->m_Program + pFile, Program + pFile));
		ASSERT_EQ(unlink((pSpace->m_Program + pFile).c_str()), 0);
	}
	pSpace->m_Program = Program;
}

// Runs the Linux build on `Maps` (POSIX paths) from a folder of its own below
// `Root`; its standard output, and its exit status in `*pStatus` when given.
std::string LinuxOutput(const std::string &Root, const std::vector<std::string> &Maps, int *pStatus = nullptr)
{
	const std::string Folder = Root + "/linux";
	EXPECT_TRUE(test_make_folders(Folder));
	EXPECT_TRUE(test_copy_file(PICTORAKE_LINUX_EXE, Folder + "/pictorake"));
	chmod((Folder + "/pictorake").c_str(), 0755);
	CProcessSpec Spec;
	Spec.m_Argv = {Folder + "/pictorake"};
	Spec.m_Argv.insert(Spec.m_Argv.end(), Maps.begin(), Maps.end());
	// No display: no box, no browser.
	Spec.m_Env = {"PATH=/usr/bin:/bin", "HOME=" + Folder};
	Spec.m_Cwd = Folder;
	CProcessResult Result = test_run_process(Spec);
	if(pStatus)
		*pStatus = Result.m_ExitStatus;
	else
		EXPECT_EQ(Result.m_ExitStatus, 0);
	return Result.m_Out;
}

TEST_F(CWineTest, TheCodePageComesFromTheLocale)
{
	for(const CCodePage &Page : CODE_PAGES)
	{
		SCOPED_TRACE(Page.m_pLocale);
		CWorkspace Space = NewWorkspace("code-page");
		ASSERT_TRUE(test_copy_file(PICTORAKE_PLATFORM_PROBE, Space.m_Program + "/platform_probe.exe"));
		CWineResult Result = wine_run(Space.m_Program + "/platform_probe.exe", {"code-page"}, Space.m_Root, "", LocaleEnv(Page));
		const std::string CodePage = std::to_string(Page.m_CodePage);
		EXPECT_EQ(Result.m_Out, "system " + CodePage + " user " + CodePage + "\n");
	}
}

// Names in a map were written in the system's ANSI code page (the language
// for programs that are not Unicode), which may be another than that of the
// user's formats: the system's decodes them.
TEST_F(CWineTest, LegacyNamesAreReadInTheSystemLocalesCodePage)
{
	struct CCase
	{
		const char *m_pSystem;
		const char *m_pUser;
		const char *m_pCodePages; // as the probe reports them
		std::vector<std::string> m_Decoded; // the names' files, in the order stored
	};
	// "\x82\xa0\x82\xa2" is \u3042\u3044 in Shift-JIS; "caf\xe9" is cafe
	// with an acute at 1252, a short i at 1251.
	const CCase aCases[] = {
		{"ja_JP", "en_US", "system 932 user 1252", {"\u3042\u3044", "caf\u00e9"}},
		{"en_US", "ja_JP", "system 1252 user 932", {"\u201a\u00a0\u201a\u00a2", "caf\u00e9"}},
		{"ru_RU", "en_US", "system 1251 user 1252", {"\u201a\u00a0\u201a\u045e", "caf\u0439"}},
		{"zh_CN", "ru_RU", "system 936 user 1251", {"\u5041\u5044", "caf\u00e9"}},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(std::string("system ") + Case.m_pSystem + ", user " + Case.m_pUser);
		CWorkspace Space = NewWorkspace("system-locale");
		const std::vector<std::string> Env = CWineSuite::Get().LocaleEnvironment(Case.m_pSystem, Case.m_pUser);
		ASSERT_FALSE(Env.empty()) << "the locales cannot be made";
		ASSERT_TRUE(test_copy_file(PICTORAKE_PLATFORM_PROBE, Space.m_Program + "/platform_probe.exe"));
		EXPECT_EQ(wine_run(Space.m_Program + "/platform_probe.exe", {"code-page"}, Space.m_Root, "", Env).m_Out,
			std::string(Case.m_pCodePages) + "\n");

		const char *const apStored[] = {"\x82\xa0\x82\xa2", "caf\xe9"};
		ASSERT_TRUE(SaveMap(Space.m_Maps + "/legacy.map", {Embedded(apStored[0], 2, 2), Embedded(apStored[1], 3, 1)}));
		const std::vector<CTestImage> Decoded = {Embedded(Case.m_Decoded[0], 2, 2), Embedded(Case.m_Decoded[1], 3, 1)};
		CWineResult Result = Space.Run({wine_windows_path(Space.m_Maps + "/legacy.map")}, "", Env);
		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock("legacy.map", "legacy", Decoded));
		EXPECT_EQ(Result.m_Err, "");
		EXPECT_EQ(test_list_tree(Space.Extracted()), OutputTree("legacy", Decoded));
		for(int i = 0; i < 2; i++)
			test_expect_tool_png(test_decode_png_file(Space.Extracted() + "/legacy/" + Case.m_Decoded[i] + ".png"), i ? 3 : 2, i ? 1 : 2,
				test_pattern_pixels(i ? 3 : 2, i ? 1 : 2, test_seed_of(apStored[i])));
	}
}

// The last resort for a name no code page reads: Windows-1252 byte by byte,
// its table over 0x80 to 0x9F (the five bytes it leaves undefined keep their
// value), not Latin-1.
TEST_F(CWineTest, TheWindows1252Table)
{
	CWorkspace Space = NewWorkspace("1252");
	ASSERT_TRUE(test_copy_file(PICTORAKE_PLATFORM_PROBE, Space.m_Program + "/platform_probe.exe"));
	CWineResult Result = wine_run(Space.m_Program + "/platform_probe.exe", {"windows-1252"}, Space.m_Root, "");
	EXPECT_EQ(Result.m_Out,
		"20AC 0081 201A 0192 201E 2026 2020 2021 02C6 2030 0160 2039 0152 008D 017D 008F "
		"0090 2018 2019 201C 201D 2022 2013 2014 02DC 2122 0161 203A 0153 009D 017E 0178\n");
}

// The conversions at the system's edge are strict both ways: a lone or
// misordered surrogate is refused, not written as a three-byte form or a
// replacement mark; so are UTF-8 forms of a surrogate, overlong forms and
// sequences cut short. Refusals carry the system's "no mapping" code (1113).
TEST_F(CWineTest, ConversionsAreStrict)
{
	CWorkspace Space = NewWorkspace("conversions");
	ASSERT_TRUE(test_copy_file(PICTORAKE_PLATFORM_PROBE, Space.m_Program + "/platform_probe.exe"));
	CWineResult Result = wine_run(Space.m_Program + "/platform_probe.exe", {"conversions"}, Space.m_Root, "");
	EXPECT_EQ(Result.m_Out, "refused 1113\n"
				"refused 1113\n"
				"refused 1113\n"
				"f09f9880\n"
				"refused 1113\n"
				"refused 1113\n"
				"refused 1113\n"
				"d83dde00\n");
}

// Program folders and map names outside every ANSI code page, and image names
// in UTF-8: on the command line and through a pattern, at each code page, the
// pictures land beside the program under the names the Linux build gives
// them, and the console text is byte for byte the Linux build's.
TEST_F(CWineTest, NamesOutsideTheCodePage)
{
	// Over 300 characters of folder in the Windows form, in components that
	// a POSIX name can hold.
	const std::string Long = std::string(90, 'l') + "/\u041a" + std::string(99, 'o') + "/\u732b" + std::string(99, 'n');
	const char *const apPrograms[] = {"\u041a\u043e\u0448\u043a\u0430", "\u732b", "\U0001F600 Zo\u00eb", "x"};
	const std::vector<std::string> MapFiles = {"\u041a\u043e\u0448\u043a\u0430.map", "\u732b.map", "\U0001F600.map"};
	const std::vector<CTestImage> Images = {Embedded("caf\u00e9", 3, 2), Embedded("\u041a\u043e\u0448\u043a\u0430", 2, 2),
		External("\u732b\u306e\u7a7a"), Embedded("\u732b", 1, 4), Embedded("\U0001F600", 2, 1)};
	for(const CCodePage &Page : CODE_PAGES)
	{
		for(const char *pProgram : apPrograms)
		{
			const std::string Program = std::string(pProgram) == "x" ? Long : pProgram;
			SCOPED_TRACE(std::string(Page.m_pLocale) + ", program in " + Program);
			CWorkspace Space = NewWorkspace("names");
			MoveProgram(&Space, Program);
			std::vector<std::string> Windows, Posix, Tree;
			std::string Expected = BANNER;
			for(const std::string &File : MapFiles)
			{
				ASSERT_TRUE(SaveMap(Space.m_Maps + "/" + File, Images));
				Windows.push_back(wine_windows_path(Space.m_Maps + "/" + File));
				Posix.push_back(Space.m_Maps + "/" + File);
				const std::string Stem = File.substr(0, File.size() - 4);
				Expected += OpenedBlock(File, Stem, Images);
				Tree = Concat(Tree, OutputTree(Stem, Images));
			}

			// No process starts from a folder past the classic limit: the
			// browser's start fails, in the system's words (the locale's),
			// and the line after it says where the pictures are.
			auto ExpectErr = [&](const std::string &Err) {
				if(Program != Long)
					EXPECT_EQ(Err, "");
				else
				{
					const std::string Start = "pictorake: " + WINDOWS_BROWSER + ": cannot be started: ";
					EXPECT_EQ(Err.compare(0, Start.size(), Start), 0) << Err;
					const std::string Where = "\npictorake: the pictures are in " + wine_windows_path(Space.m_Program) + "\\Extracted\n";
					EXPECT_EQ(std::count(Err.begin(), Err.end(), '\n'), 2) << Err;
					EXPECT_TRUE(Err.size() > Where.size() && Err.compare(Err.size() - Where.size(), Where.size(), Where) == 0) << Err;
				}
			};
			CWineResult Named = Space.Run(Windows, "", LocaleEnv(Page));
			EXPECT_EQ(Named.m_ExitStatus, 0);
			EXPECT_EQ(Named.m_Out, Expected);
			ExpectErr(Named.m_Err);
			EXPECT_EQ(Named.m_Out, LinuxOutput(Space.m_Root, Posix)) << "not the Linux build's text";
			EXPECT_EQ(test_list_tree(Space.Extracted()), Tree);
			for(const std::string &File : MapFiles)
				ExpectPngs(Space.Extracted() + "/" + File.substr(0, File.size() - 4), Images);
			if(Program == Long)
			{
				const std::string Png = wine_windows_path(Space.Extracted() + "/" + MapFiles[0].substr(0, MapFiles[0].size() - 4) + "/caf\u00e9.png");
				EXPECT_GT(Png.size(), 300u);
				EXPECT_TRUE(test_exists(Space.Extracted() + "/" + MapFiles[0].substr(0, MapFiles[0].size() - 4) + "/caf\u00e9.png"));
			}

			// The same maps through a pattern, into a fresh Extracted.
			test_remove_tree(Space.Extracted());
			CWineResult Matched = Space.Run({"*.map"}, Space.m_Maps, LocaleEnv(Page));
			EXPECT_EQ(Matched.m_ExitStatus, 0);
			ExpectErr(Matched.m_Err);
			EXPECT_EQ(Matched.m_Out.size(), Expected.size());
			for(const std::string &File : MapFiles)
				EXPECT_NE(Matched.m_Out.find(console_announcement(File)), std::string::npos) << File;
			EXPECT_EQ(test_list_tree(Space.Extracted()), Tree);
		}
	}
}

// A name that is not UTF-8 is read in the user's code page, else as
// Windows-1252: two legacy names stay two files, shown as they are named.
TEST_F(CWineTest, LegacyImageNamesAreDecoded)
{
	for(const CCodePage &Page : CODE_PAGES)
	{
		SCOPED_TRACE(Page.m_pLocale);
		CWorkspace Space = NewWorkspace("legacy");
		ASSERT_TRUE(SaveMap(Space.m_Maps + "/legacy.map", {Embedded("caf\xe9", 2, 2), Embedded("caf\xe8", 3, 1)}));
		const std::vector<CTestImage> Decoded = {Embedded(Page.m_pE9, 2, 2), Embedded(Page.m_pE8, 3, 1)};

		CWineResult Result = Space.Run({wine_windows_path(Space.m_Maps + "/legacy.map")}, "", LocaleEnv(Page));

		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock("legacy.map", "legacy", Decoded));
		EXPECT_EQ(Result.m_Err, "");
		EXPECT_EQ(test_list_tree(Space.Extracted()), OutputTree("legacy", Decoded));
		// The pixels are the stored names' own.
		test_expect_tool_png(test_decode_png_file(Space.Extracted() + "/legacy/" + Page.m_pE9 + ".png"), 2, 2,
			test_pattern_pixels(2, 2, test_seed_of("caf\xe9")));
		test_expect_tool_png(test_decode_png_file(Space.Extracted() + "/legacy/" + Page.m_pE8 + ".png"), 3, 1,
			test_pattern_pixels(3, 1, test_seed_of("caf\xe8")));
	}
}

// At 1251 "Zo\u00eb" has no best fit but "Zoe": the map and the program folder
// of that name are the ones used, never their neighbours.
TEST_F(CWineTest, NoBestFitAtCodePage1251)
{
	const CCodePage &Russian = CODE_PAGES[1];
	CWorkspace Space = NewWorkspace("zoe");
	MoveProgram(&Space, "Zo\u00eb");
	ASSERT_TRUE(test_make_folders(Space.m_Root + "/Zoe"));
	const std::vector<CTestImage> Umlaut = {Embedded("umlaut", 3, 3)};
	const std::vector<CTestImage> Plain = {Embedded("plain", 2, 2)};
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/Zo\u00eb.map", Umlaut));
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/Zoe.map", Plain));

	for(const std::vector<std::string> &Args : {std::vector<std::string>{"Zo\u00eb.map"}, std::vector<std::string>{"Zo\u00eb*.map"}})
	{
		SCOPED_TRACE(Args[0]);
		test_remove_tree(Space.Extracted());
		CWineResult Result = Space.Run(Args, Space.m_Maps, LocaleEnv(Russian));
		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock("Zo\u00eb.map", "Zo\u00eb", Umlaut));
		EXPECT_EQ(Result.m_Err, "");
		EXPECT_EQ(test_list_tree(Space.Extracted()), OutputTree("Zo\u00eb", Umlaut));
		ExpectPngs(Space.Extracted() + "/Zo\u00eb", Umlaut);
		EXPECT_FALSE(test_exists(Space.m_Root + "/Zoe/Extracted"));
	}
}

// A forward slash separates on Windows too, and a name Windows cannot hold
// gets the system's reason.
TEST_F(CWineTest, SeparatorsAndNamesWindowsCannotHold)
{
	CWorkspace Space = NewWorkspace("separators");
	const std::vector<CTestImage> Images = {Embedded("tiles", 2, 2)};
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/castle.map", Images));

	CWineResult Slash = Space.Run({"maps/castle.map"});
	EXPECT_EQ(Slash.m_Out, BANNER + OpenedBlock("castle.map", "castle", Images));
	EXPECT_EQ(test_list_tree(Space.Extracted()), OutputTree("castle", Images));

	CWineResult Quote = Space.Run({"maps\\a\"b.map"});
	EXPECT_EQ(Quote.m_Out, BANNER + console_announcement("a\"b.map") + BROKEN);
	EXPECT_EQ(Quote.m_Err, "pictorake: a\"b.map: cannot be read: Invalid name\n");
}

// The dialog's answer for many files: the buffer grows until it fits, and
// every path, in the dialog's order, reaches the list.
TEST_F(CWineTest, TheDialogAnswerForManyFiles)
{
	struct CCase
	{
		int m_Files;
		int m_Shown; // times the dialog is shown
	};
	// Each name is 300 characters: 800 of them fit the first buffer (262,144
	// characters), 1,000 pass it (and what the first character can say), so
	// it grows once, and 3,600 pass its next size too, so it grows twice.
	const CCase aCases[] = {{1, 1}, {800, 1}, {1000, 2}, {3600, 3}};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_Files);
		CWorkspace Space = NewWorkspace("dialog");
		ASSERT_TRUE(test_copy_file(PICTORAKE_PLATFORM_PROBE, Space.m_Program + "/platform_probe.exe"));
		CWineResult Result = wine_run(Space.m_Program + "/platform_probe.exe", {"dialog", std::to_string(Case.m_Files)}, Space.m_Root, "");
		std::string Expected = "kept\n";
		for(int i = 0; i < Case.m_Files; i++)
		{
			std::string Name = std::to_string(i) + "\u732b\U0001F600";
			// The emoji is two UTF-16 characters.
			Name += std::string(300 - 4 - (std::to_string(i).size() + 3), 'x') + ".map";
			Expected += "C:\\maps\\\u041a\u043e\u0448\u043a\u0430\\" + Name + "\n";
		}
		Expected += "chosen 1, shown " + std::to_string(Case.m_Shown) + "\n";
		EXPECT_EQ(Result.m_Out, Expected);
		EXPECT_EQ(Result.m_Err, "");
	}
}

// On a console the lines are written as UTF-16, so the console shows every
// name as it is, at any code page: here wine's console on a terminal, which
// shows what it is given in the terminal's UTF-8.
TEST_F(CWineTest, TheConsoleShowsNamesAsTheyAre)
{
	// Wine's console on a terminal shows a character past U+FFFF as two
	// marks, whatever it is given, so the names here stay below it.
	const std::vector<CTestImage> Images = {Embedded("\u732b", 2, 2), Embedded("caf\u00e9", 1, 1), External("\u00e5\u2020")};
	for(const CCodePage &Page : CODE_PAGES)
	{
		SCOPED_TRACE(Page.m_pLocale);
		CWorkspace Space = NewWorkspace("console");
		const std::string Map = "\u041a\u043e\u0448\u043a\u0430.map";
		ASSERT_TRUE(SaveMap(Space.m_Maps + "/" + Map, Images));
		// script(1) gives the program a terminal of its own.
		CProcessSpec Spec;
		Spec.m_Argv = {"/usr/bin/script", "-qec", "wine '" + Space.m_Program + "/pictorake.exe' '" + wine_windows_path(Space.m_Maps + "/" + Map) + "'", "/dev/null"};
		Spec.m_Env = CWineSuite::Get().Environment("");
		std::vector<std::string> Locale = LocaleEnv(Page);
		Spec.m_Env.insert(Spec.m_Env.end(), Locale.begin(), Locale.end());
		Spec.m_Cwd = Space.m_Root;
		Spec.m_OutFile = Space.m_Root + "/.tty";
		Spec.m_ErrFile = Space.m_Root + "/.tty-err";
		CProcessResult Result = test_run_process(Spec);
		EXPECT_EQ(Result.m_ExitStatus, 0);
		const std::string Shown = test_read_file(Spec.m_OutFile);
		for(const std::string &Line : {"Extracting map... '" + Map + "'...", std::string("[EMBEBED] \u732b.png -- EXTRACTION COMPLETED!"),
			    std::string("[EMBEBED] caf\u00e9.png -- EXTRACTION COMPLETED!"), std::string("[EXTERN] \u00e5\u2020.png -- EXTRACTION OMITTED")})
			EXPECT_NE(Shown.find(Line), std::string::npos) << Line << " not in:\n" + Shown;
		ExpectPngs(Space.Extracted() + "/\u041a\u043e\u0448\u043a\u0430", Images);
	}
}

// The tests that show the real dialog and boxes of the Windows build, on the
// suite's virtual display, and act on them through xdotool. They skip only
// where Xvfb or xdotool is missing.
class CWineDisplayTest : public CWineTest
{
protected:
	std::string m_Display;

	void SetUp() override
	{
		CWineTest::SetUp();
		if(IsSkipped() || HasFatalFailure())
			return;
		std::string Why;
		m_Display = CWineSuite::Get().Display(&Why);
		if(m_Display.empty())
			GTEST_SKIP() << Why;
		CWineSuite::Get().EndServer();
	}

	void TearDown() override
	{
		if(!m_Display.empty())
			CWineSuite::Get().EndServer();
	}

	std::vector<std::string> DisplayEnv(std::vector<std::string> Env = {}) const
	{
		Env.push_back("DISPLAY=" + m_Display);
		return Env;
	}

	// Gives the window the keyboard and types `Keys` into it.
	void Keys(unsigned long Window, const std::vector<std::string> &Keys) const
	{
		wine_xdotool(m_Display, {"windowfocus", std::to_string(Window)});
		std::vector<std::string> Args = {"key", "--clearmodifiers"};
		Args.insert(Args.end(), Keys.begin(), Keys.end());
		wine_xdotool(m_Display, Args);
	}

	// Closes the box of title `pTitle` with Return, pressed again while the
	// box stays (a key that comes before the box takes input is lost, and the
	// program would wait on the box for ever). True once it is gone.
	bool CloseBox(unsigned long Box, const char *pTitle) const
	{
		for(int Press = 0; Press < 6; Press++)
		{
			Keys(Box, {"Return"});
			for(int Round = 0; Round < 50; Round++)
			{
				if(wine_await_window(m_Display, pTitle, 0) == 0)
					return true;
				usleep(100000);
			}
		}
		return false;
	}
};

const char DIALOG_TITLE[] = "^Select a plonkvale map to recovery images\\.\\.\\.$";

// A whole folder chosen at once in the real dialog (the first file clicked,
// shift+End, Open): every map is extracted, however long the answer. Both
// choices pass the 32,768 characters of the classic dialog's answer buffer
// (which wine's dialog writes past while it reports success). The dialog
// starts in the downloaded-maps folder, though the folder visited last is
// another.
TEST_F(CWineDisplayTest, EveryMapOfAFolderChosenAtOnceInTheDialog)
{
	struct CCase
	{
		int m_Maps;
		size_t m_NameLength; // ".map" included
	};
	const CCase aCases[] = {{170, 200}};
	const std::vector<CTestImage> Images = {Embedded("px", 1, 1)};
	CMapWriter Writer;
	Writer.AddEmbeddedImage("px", 1, 1, PixelsOf(Images[0]));
	const std::vector<uint8_t> Map = Writer.Build();
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(std::to_string(Case.m_Maps) + " maps of " + std::to_string(Case.m_NameLength) + " characters");
		CWorkspace Space = NewWorkspace("dialog");
		const std::string AppData = CWineSuite::Get().AppData();
		ASSERT_FALSE(AppData.empty());
		const std::string Downloaded = AppData + "/plonkvale/downloadedmaps";
		test_remove_tree(AppData + "/plonkvale");
		ASSERT_TRUE(test_make_folders(Downloaded));
		std::vector<std::string> Names;
		for(int i = 0; i < Case.m_Maps; i++)
		{
			std::string Number = std::to_string(i);
			Names.push_back(std::string(5 - Number.size(), '0') + Number + std::string(Case.m_NameLength - 9, 'm') + ".map");
			ASSERT_TRUE(test_write_file(Downloaded + "/" + Names.back(), std::string(Map.begin(), Map.end())));
		}

		CWineStarted Run = Space.Start({}, DisplayEnv());
		unsigned long Window = wine_await_window(m_Display, DIALOG_TITLE, 120);
		EXPECT_NE(Window, 0ul) << "no dialog appeared";
		if(Window)
		{
			// The first file of the list, once the dialog has listed the
			// folder, then all from it to the end. The dialog takes its time
			// over a large selection; the keys wait.
			usleep(2000000);
			wine_xdotool(m_Display, {"mousemove", "--window", std::to_string(Window), "240", "48", "click", "1"});
			Keys(Window, {"shift+End", "Return"});
		}
		CWineResult Result = wine_finish(&Run, Window ? 300 : 0);

		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(Result.m_Err, "");
		std::string Expected = BANNER;
		std::vector<std::string> Tree;
		for(const std::string &Name : Names)
		{
			const std::string Stem = Name.substr(0, Name.size() - 4);
			Expected += OpenedBlock(Name, Stem, Images);
			Tree = Concat(Tree, OutputTree(Stem, Images));
		}
		EXPECT_TRUE(Result.m_Out == Expected) << Result.m_Out.substr(0, 2000);
		EXPECT_EQ(test_list_tree(Space.Extracted()), Tree);
		ExpectPngs(Space.Extracted() + "/" + Names.back().substr(0, Names.back().size() - 4), Images);
		ExpectCurrentFolderOpened(Space, Space.Extracted());
		test_remove_tree(AppData + "/plonkvale");
	}
}

// The classic dialog, which serves where the Common Item Dialog cannot be
// had, on 1,600 maps chosen at once (about 38,400 characters of answer):
// wine's writes its whole answer whatever room it was given, and the answer
// buffer takes it without other memory being touched; every path comes back.
TEST_F(CWineDisplayTest, TheClassicDialogTakesEveryMapOfALargeChoice)
{
	CWorkspace Space = NewWorkspace("classic-dialog");
	ASSERT_TRUE(test_copy_file(PICTORAKE_PLATFORM_PROBE, Space.m_Program + "/platform_probe.exe"));
	std::vector<std::string> Names;
	for(int i = 0; i < 1600; i++)
	{
		std::string Number = std::to_string(i);
		Names.push_back(std::string(5 - Number.size(), '0') + Number + std::string(12, 'm') + ".map");
		ASSERT_TRUE(test_write_file(Space.m_Maps + "/" + Names.back(), "not read"));
	}
	CWineStarted Run = wine_start(Space.m_Program + "/platform_probe.exe", {"classic-dialog", wine_windows_path(Space.m_Maps)}, Space.m_Root, "",
		DisplayEnv());
	unsigned long Window = wine_await_window(m_Display, DIALOG_TITLE, 120);
	EXPECT_NE(Window, 0ul) << "no dialog appeared";
	if(Window)
	{
		// The first file of the list, once the dialog has listed the folder,
		// then all from it to the end, and Open.
		usleep(2000000);
		wine_xdotool(m_Display, {"mousemove", "--window", std::to_string(Window), "150", "40", "click", "1"});
		Keys(Window, {"shift+End", "Return"});
	}
	CWineResult Result = wine_finish(&Run, Window ? 300 : 0);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	std::string Expected = "result 0, 1600 paths\n";
	for(const std::string &Name : Names)
		Expected += wine_windows_path(Space.m_Maps) + "\\" + Name + "\n";
	EXPECT_TRUE(Result.m_Out == Expected) << Result.m_Out.substr(0, 500);
}

// Map names of 255 bytes in UTF-8, cut to fit the 254 bytes of a name buffer:
// the cut ends where a character does, so the error box and the information
// box are shown (found by their titles and closed), and every redirected line
// is valid UTF-8, the Linux build's own bytes.
TEST_F(CWineDisplayTest, BoxesOfNamesCutBetweenCharacters)
{
	const std::string Cat = "\u732b";
	std::string Cats;
	for(int i = 0; i < 85; i++)
		Cats += Cat;
	CTestImage Short = Failing("bad", 4, 4, "pixel data cut short (needs 64 bytes, holds 63)");
	Short.m_ShortBlock = true;
	const std::vector<CTestImage> Images = {Short};
	CWorkspace Space = NewWorkspace("cut-boxes");
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/" + Cats, Images));
	const std::string Named = Cats.substr(0, 84 * 3);

	CWineStarted Run = Space.Start({wine_windows_path(Space.m_Maps + "/" + Cats)}, DisplayEnv(LocaleEnv(CODE_PAGES[2])));
	std::vector<unsigned long> Boxes;
	for(const char *pTitle : {"^Pictorake - Error!$", "^Pictorake - Information$"})
	{
		unsigned long Box = wine_await_window(m_Display, pTitle, 120);
		EXPECT_NE(Box, 0ul) << pTitle << " did not appear";
		if(!Box)
			break;
		Boxes.push_back(Box);
		// Closed before the next one is looked for.
		EXPECT_TRUE(CloseBox(Box, pTitle)) << pTitle << " stayed open";
	}
	CWineResult Result = wine_finish(&Run, Boxes.size() == 2 ? 300 : 0);

	EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
	EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock(Named, Named, Images));
	int LinuxStatus = -1;
	EXPECT_EQ(Result.m_Out, LinuxOutput(Space.m_Root, {Space.m_Maps + "/" + Cats}, &LinuxStatus)) << "not the Linux build's text";
	EXPECT_EQ(LinuxStatus, 1);
	// Both boxes were shown, so neither is on standard error.
	EXPECT_EQ(Result.m_Err, ReasonLines(Named, Images));
	ExpectNoBrowser(Space);
}

class CWineEnvironment : public ::testing::Environment
{
public:
	void TearDown() override { CWineSuite::Get().Shutdown(); }
};

} // namespace

// The Windows build's worker threads: one thread and eight give the same
// console text and byte-identical files.
TEST_F(CWineTest, TheSameTreeOnOneThreadAndOnEight)
{
	std::vector<CTestImage> Images;
	for(int i = 0; i < 40; i++)
		Images.push_back(Embedded("tile" + std::to_string(i), 8 + i % 5, 6 + i % 3));
	Images.push_back(Embedded("large", 700, 500));
	Images.push_back(External("sky"));
	CTestImage Short = Failing("broken", 4, 4, "pixel data cut short (needs 64 bytes, holds 63)");
	Short.m_ShortBlock = true;
	Images.push_back(Short);
	Images.push_back(Embedded("tile3", 9, 9)); // the later image of one name wins

	std::vector<std::vector<std::string>> Files;
	for(const char *Threads : {"1", "8"})
	{
		SCOPED_TRACE(Threads);
		CWorkspace Space = NewWorkspace("threads");
		ASSERT_TRUE(SaveMap(Space.m_Maps + "/tiles.map", Images));

		CWineResult Result = Space.Run({wine_windows_path(Space.m_Maps + "/tiles.map")}, "", {std::string("PICTORAKE_THREADS=") + Threads});

		EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
		EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock("tiles.map", "tiles", Images));
		EXPECT_EQ(Result.m_Err,
			ReasonLines("tiles.map", Images) + "Pictorake - Error!: ** Oops! 1 Errors while extracting images from 'tiles.map'...\n");
		std::vector<std::string> Tree = test_list_tree(Space.Extracted());
		EXPECT_EQ(Tree, OutputTree("tiles", Images));
		std::vector<std::string> Contents;
		for(const std::string &Entry : Tree)
			Contents.push_back(test_read_file(Space.Extracted() + "/" + Entry));
		Files.push_back(Contents);
		std::vector<CTestImage> Last(Images.begin(), Images.end());
		Last.erase(Last.begin() + 3); // tile3's file holds the later picture
		ExpectPngs(Space.Extracted() + "/tiles", Last);
	}
	ASSERT_EQ(Files.size(), 2u);
	EXPECT_TRUE(Files[0] == Files[1]) << "the files differ";
}

// Two image names that differ only in letter case name one file on Windows,
// whatever the letters: the later image is the file's, on one thread as on
// sixteen, for Cyrillic and Latin letters beyond ASCII as for ASCII ones.
TEST_F(CWineTest, NamesThatDifferInLetterCaseOnlyGiveTheLaterImage)
{
	const std::pair<const char *, const char *> aPairs[] = {
		{"\u041a\u043e\u0448\u043a\u0430", "\u043a\u043e\u0448\u043a\u0430"},
		{"\u00c4pfel", "\u00e4pfel"},
		{"Grass", "grass"},
	};
	for(const auto &Pair : aPairs)
	{
		// A large first image and a small second one: with threads the second
		// is done first, and must still be written last.
		const std::vector<CTestImage> Images = {Embedded(Pair.first, 600, 400), Embedded(Pair.second, 3, 2)};
		for(const char *pThreads : {"1", "16"})
		{
			SCOPED_TRACE(std::string(Pair.first) + " then " + Pair.second + ", threads " + pThreads);
			CWorkspace Space = NewWorkspace("case-pair");
			ASSERT_TRUE(SaveMap(Space.m_Maps + "/pair.map", Images));
			// In a UTF-8 locale, so that wine can name such files on disk.
			std::vector<std::string> Env = LocaleEnv(CODE_PAGES[0]);
			Env.push_back(std::string("PICTORAKE_THREADS=") + pThreads);
			CWineResult Result = Space.Run({wine_windows_path(Space.m_Maps + "/pair.map")}, "", Env);
			EXPECT_EQ(Result.m_ExitStatus, 0);
			EXPECT_EQ(Result.m_Err, "");
			EXPECT_EQ(Result.m_Out, BANNER + OpenedBlock("pair.map", "pair", Images));
			// The file keeps the first name's spelling and the second's pixels.
			EXPECT_EQ(test_list_tree(Space.Extracted()), (std::vector<std::string>{"pair/", std::string("pair/") + Pair.first + ".png"}));
			test_expect_tool_png(test_decode_png_file(Space.Extracted() + "/pair/" + Pair.first + ".png"), 3, 2, PixelsOf(Images[1]));
		}
	}
}

// A file browser planted beside the program (a portable exe in a download
// folder next to an "explorer.exe") is never started: the one in the
// Windows folder is, for one map and for several.
TEST_F(CWineTest, AFileBrowserBesideTheProgramIsNeverStarted)
{
	const std::vector<CTestImage> Images = {Embedded("tiles", 2, 2)};
	for(int Maps : {1, 2})
	{
		SCOPED_TRACE(Maps);
		CWorkspace Space = NewWorkspace("planted");
		MoveProgram(&Space, "Downloads");
		ASSERT_TRUE(test_exists(Space.m_Program + "/explorer.exe"));
		std::vector<std::string> Args;
		for(int i = 0; i < Maps; i++)
		{
			ASSERT_TRUE(SaveMap(Space.m_Maps + "/m" + std::to_string(i) + ".map", Images));
			Args.push_back(wine_windows_path(Space.m_Maps + "/m" + std::to_string(i) + ".map"));
		}
		CWineResult Result = Space.Run(Args);
		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(Result.m_Err, "");
		if(Maps == 1)
			ExpectFolderOpened(Space, ".\\m0");
		else
			ExpectCurrentFolderOpened(Space, Space.Extracted());
		for(const CBrowserStart &Start : BrowserStarts(Space.m_Browser))
			EXPECT_NE(Start.m_Program, wine_windows_path(Space.m_Program + "/explorer.exe"));
	}
}

// The Windows exe encodes as the Linux build on zlib does: the same filter
// choice, levels and band split give the same bytes, for a small picture, one
// that is tried, and one split into bands.
TEST_F(CWineTest, FilesAreTheLinuxZlibBuildsBytes)
{
	if(std::string(PICTORAKE_ZLIB_TOOL).empty())
		GTEST_SKIP() << "configure with PICTORAKE_ZLIB_TOOL (the Linux build on zlib) to compare";
	const std::vector<CTestImage> Images = {Embedded("small", 40, 30), Embedded("tried", 300, 300), Embedded("bands", 2048, 1100)};
	CWorkspace Space = NewWorkspace("zlib-bytes");
	ASSERT_TRUE(SaveMap(Space.m_Maps + "/bytes.map", Images));
	CWineResult Result = Space.Run({wine_windows_path(Space.m_Maps + "/bytes.map")});
	EXPECT_EQ(Result.m_ExitStatus, 0);

	const std::string Linux = Space.m_Root + "/linux";
	ASSERT_TRUE(test_make_folders(Linux));
	ASSERT_TRUE(test_copy_file(PICTORAKE_ZLIB_TOOL, Linux + "/pictorake"));
	ASSERT_EQ(chmod((Linux + "/pictorake").c_str(), 0755), 0);
	CProcessSpec Spec;
	Spec.m_Argv = {Linux + "/pictorake", Space.m_Maps + "/bytes.map"};
	Spec.m_Cwd = Linux;
	Spec.m_Env = {"PATH=/usr/bin:/bin", "HOME=" + Space.m_Root};
	const CProcessResult Native = test_run_process(Spec);
	EXPECT_EQ(Native.m_ExitStatus, 0) << Native.m_Err;
	for(const CTestImage &Image : Images)
	{
		SCOPED_TRACE(Image.m_Name);
		const std::string Exe = test_read_file(Space.Extracted() + "/bytes/" + Image.m_Name + ".png");
		EXPECT_FALSE(Exe.empty());
		EXPECT_TRUE(Exe == test_read_file(Linux + "/Extracted/bytes/" + Image.m_Name + ".png")) << "the files differ";
	}
	ExpectPngs(Space.Extracted() + "/bytes", Images);
}

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new CWineEnvironment);
	return RUN_ALL_TESTS();
}
