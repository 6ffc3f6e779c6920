// End-to-end tests of the map picker: the program started without a map, with
// a fake desktop dialog on PATH that records how it was asked and gives a
// prepared answer.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

const char DIALOG_TITLE[] = "Select a plonkvale map to recovery images...";
const std::string USAGE_ERROR = "Error 1: You must indicate a Map!\n\n\tSintaxis: pictorake the_map.map\n";

std::string DownloadedMaps(const std::string &Appdata)
{
	return Appdata + "/plonkvale/downloadedmaps";
}

// The answer a file-selection helper prints: one path a line.
std::string Answer(const std::vector<std::string> &vPaths)
{
	std::string Text;
	for(const std::string &Path : vPaths)
		Text += Path + "\n";
	return Text;
}

// The last component of a path, and that component without ".map".
std::string BaseName(const std::string &Path)
{
	return Path.substr(Path.rfind('/') + 1);
}

std::string Stem(const std::string &Path)
{
	std::string Name = BaseName(Path);
	return Name.size() > 4 && Name.compare(Name.size() - 4, 4, ".map") == 0 ? Name.substr(0, Name.size() - 4) : Name;
}

const unsigned PIC_WIDTH = 3;
const unsigned PIC_HEIGHT = 2;

// A map holding one embedded picture "pic", its pixels from `Seed`.
void SaveMap(const std::string &Path, unsigned Seed)
{
	CMapWriter Writer;
	Writer.AddItem(0, 0, {1});
	Writer.AddEmbeddedImage("pic", PIC_WIDTH, PIC_HEIGHT, test_pattern_pixels(PIC_WIDTH, PIC_HEIGHT, Seed));
	ASSERT_TRUE(test_make_folders(Path.substr(0, Path.rfind('/'))));
	ASSERT_TRUE(Writer.Save(Path));
}

// What one map of SaveMap prints in its turn.
std::string TurnOutput(const std::string &Path)
{
	return console_announcement(BaseName(Path)) + console_founded(1) + console_embedded_line("pic", true);
}

// A sandbox whose runs have a graphical session and APPDATA in a folder of
// their own, with the downloaded-maps folder made.
struct CPickerBox
{
	CSandbox m_Box;
	std::string m_Appdata;

	CPickerBox()
	{
		m_Appdata = m_Box.m_Root / "appdata";
		test_make_folders(DownloadedMaps(m_Appdata));
	}

	CRunOptions Options(bool Display = true) const
	{
		CRunOptions Options;
		Options.m_Display = Display;
		Options.m_ExtraEnv.push_back("APPDATA=" + m_Appdata);
		return Options;
	}

	// Replaces the fake zenity by one that answers `Output` with `ExitStatus`.
	void Zenity(int ExitStatus, const std::string &Output) const
	{
		ASSERT_TRUE(e2e_write_fake_helper(m_Box.m_FakeBin, "zenity", ExitStatus, Output));
	}

	// Leaves kdialog as the only file-selection helper, answering `Output`.
	void OnlyKdialog(int ExitStatus, const std::string &Output) const
	{
		ASSERT_EQ(remove((m_Box.m_FakeBin + "/zenity").c_str()), 0);
		ASSERT_TRUE(e2e_write_fake_helper(m_Box.m_FakeBin, "kdialog", ExitStatus, Output));
	}
};

// Standard error when no file dialog could be shown, for the reason given.
std::string NoDialog(const std::string &Why)
{
	return "pictorake: no file dialog can be shown (" + Why + "); maps can be given on the command line\n";
}

// The usage error and nothing else: no turn, no browser, no Extracted folder;
// on standard error only `Err`.
void ExpectUsageError(const CPickerBox &Picker, const CProcessResult &Result, const std::string &Err = "")
{
	EXPECT_EQ(Result.m_Out, CONSOLE_BANNER + USAGE_ERROR);
	EXPECT_EQ(Result.m_Err, Err);
	EXPECT_EQ(Result.m_ExitStatus, 255);
	EXPECT_TRUE(e2e_helper_calls(Picker.m_Box.m_FakeBin, "xdg-open").empty());
	EXPECT_FALSE(test_exists(Picker.m_Box.Extracted()));
}

} // namespace

// Every way of choosing nothing ends the run with the usage error and 255.
TEST(E2ePicker, NothingChosen)
{
	struct CCase
	{
		const char *m_pName;
		int m_ZenityStatus;
		std::string m_ZenityOutput;
		int m_KdialogStatus; // -1: kdialog is not there
		bool m_KdialogAsked;
		std::string m_Err;
	};
	const std::vector<CCase> aCases = {
		{"cancelled", 1, "", 0, false, ""},
		{"cancelled after typing a name", 1, "/somewhere/typed.map\n", 0, false, ""},
		{"confirmed without a file", 0, "", 0, false, ""},
		{"confirmed with empty lines only", 0, "\n\n", 0, false, ""},
		{"zenity fails, kdialog cancelled", 5, "", 1, true, "pictorake: zenity: ended with status 5\n"},
		{"zenity fails, no kdialog", 255, "", -1, false,
			"pictorake: zenity: ended with status 255\n" + NoDialog("every file dialog helper failed")},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CPickerBox Picker;
		Picker.Zenity(Case.m_ZenityStatus, Case.m_ZenityOutput);
		if(Case.m_KdialogStatus < 0)
		{
			ASSERT_EQ(remove((Picker.m_Box.m_FakeBin + "/kdialog").c_str()), 0);
		}
		else
		{
			ASSERT_TRUE(e2e_write_fake_helper(Picker.m_Box.m_FakeBin, "kdialog", Case.m_KdialogStatus));
		}

		CProcessResult Result = Picker.m_Box.Run({}, Picker.Options());
		ExpectUsageError(Picker, Result, Case.m_Err);
		EXPECT_EQ(e2e_helper_calls(Picker.m_Box.m_FakeBin, "zenity").size(), 1u);
		EXPECT_EQ(e2e_helper_calls(Picker.m_Box.m_FakeBin, "kdialog").size(), Case.m_KdialogAsked ? 1u : 0u);
	}
}

// The dialog is shown only with a graphical session and only without a map
// argument.
TEST(E2ePicker, WhenTheDialogIsShown)
{
	struct CCase
	{
		const char *m_pName;
		bool m_Display;
		std::vector<std::string> m_vEnv;
		bool m_Shown;
	};
	const std::vector<CCase> aCases = {
		{"no DISPLAY, no WAYLAND_DISPLAY", false, {}, false},
		{"both empty", false, {"DISPLAY=", "WAYLAND_DISPLAY="}, false},
		{"DISPLAY", true, {}, true},
		{"WAYLAND_DISPLAY only", false, {"WAYLAND_DISPLAY=wayland-e2e"}, true},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CPickerBox Picker;
		Picker.Zenity(1, "");
		CRunOptions Options = Picker.Options(Case.m_Display);
		Options.m_ExtraEnv.insert(Options.m_ExtraEnv.end(), Case.m_vEnv.begin(), Case.m_vEnv.end());

		CProcessResult Result = Picker.m_Box.Run({}, Options);
		ExpectUsageError(Picker, Result, Case.m_Shown ? "" : NoDialog("no graphical session"));
		EXPECT_EQ(e2e_helper_calls(Picker.m_Box.m_FakeBin, "zenity").size(), Case.m_Shown ? 1u : 0u);
		EXPECT_TRUE(e2e_helper_calls(Picker.m_Box.m_FakeBin, "kdialog").empty());
	}
}

TEST(E2ePicker, MapOnTheCommandLineShowsNoDialog)
{
	CPickerBox Picker;
	SaveMap(Picker.m_Box.Map("castle.map"), 1);
	Picker.Zenity(0, Answer({Picker.m_Box.Map("other.map")}));

	CProcessResult Result = Picker.m_Box.Run({"castle.map"}, Picker.Options());
	EXPECT_EQ(Result.m_Out, CONSOLE_BANNER + TurnOutput(Picker.m_Box.Map("castle.map")));
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_TRUE(e2e_helper_calls(Picker.m_Box.m_FakeBin, "zenity").empty());
}

// What the dialog is asked, and the folder it starts in: the downloaded-maps
// folder under the application-data folder, made current before the dialog;
// without a usable one, the folder the run started in.
TEST(E2ePicker, DialogArgumentsAndStartingFolder)
{
	struct CCase
	{
		const char *m_pName;
		std::vector<std::string> m_vEnv; // "@" stands for the sandbox's root
		std::string m_Home; // relative to the root; empty: the run's folder
		std::string m_Appdata; // the application-data folder the run should find, relative to the root
		bool m_MakeFolder; // make its plonkvale/downloadedmaps
		bool m_Used; // the dialog starts there; otherwise in the run's folder
	};
	// Application-data folders whose starting folder has exactly 254 and 255
	// characters (the limit of its fixed text buffer); "#" is replaced by them.
	auto LongAppdata = [](const std::string &RootPath, size_t StartLength) {
		size_t Rest = StartLength - std::string("/plonkvale/downloadedmaps").size() - RootPath.size() - 1;
		std::string Relative;
		while(Rest > 101)
		{
			Relative += std::string(100, 'l') + "/";
			Rest -= 101;
		}
		return Relative + std::string(Rest, 'l');
	};
	const std::vector<CCase> aCases = {
		{"APPDATA", {"APPDATA=@/appdata"}, "", "appdata", true, true},
		{"APPDATA with blanks, quotes and $", {"APPDATA=@/app 'd' \"a\" $TA"}, "", "app 'd' \"a\" $TA", true, true},
		{"downloaded-maps folder missing", {"APPDATA=@/bare"}, "", "bare", false, false},
		{"APPDATA empty, appdata set", {"APPDATA=", "appdata=@/lower"}, "", "lower", true, true},
		{"APPDATA empty, XDG_DATA_HOME set", {"APPDATA=", "XDG_DATA_HOME=@/xdg"}, "", "xdg", true, true},
		{"APPDATA empty, only HOME", {"APPDATA="}, "home", "home/.local/share", true, true},
		{"starting folder of 254 characters", {"APPDATA=@/#254"}, "", "#254", true, true},
		{"starting folder of 255 characters", {"APPDATA=@/#255"}, "", "#255", true, false},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CPickerBox Picker;
		const std::string RootPath = Picker.m_Box.m_Root.Path();
		auto Expand = [&](std::string Text) {
			for(const char *pLength : {"#254", "#255"})
			{
				size_t At = Text.find(pLength);
				if(At != std::string::npos)
					Text.replace(At, 4, LongAppdata(RootPath, pLength[3] == '4' ? 254 : 255));
			}
			size_t At = Text.find('@');
			if(At != std::string::npos)
				Text.replace(At, 1, RootPath);
			return Text;
		};

		CRunOptions Options;
		Options.m_Display = true;
		for(const std::string &Entry : Case.m_vEnv)
			Options.m_ExtraEnv.push_back(Expand(Entry));
		if(!Case.m_Home.empty())
			Options.m_Home = RootPath + "/" + Case.m_Home;
		const std::string Downloaded = DownloadedMaps(RootPath + "/" + Expand(Case.m_Appdata));
		if(Case.m_Appdata[0] == '#')
		{
			ASSERT_EQ(Downloaded.size(), Case.m_Appdata == "#254" ? 254u : 255u);
		}
		if(Case.m_MakeFolder)
		{
			ASSERT_TRUE(test_make_folders(Downloaded));
		}
		const std::string ExpectedStart = Case.m_Used ? Downloaded : Picker.m_Box.m_MapFolder;
		Picker.Zenity(1, "");

		CProcessResult Result = Picker.m_Box.Run({}, Options);
		ExpectUsageError(Picker, Result);

		std::vector<CHelperCall> vCalls = e2e_helper_calls(Picker.m_Box.m_FakeBin, "zenity");
		ASSERT_EQ(vCalls.size(), 1u);
		const std::vector<std::string> &vArgs = vCalls[0].m_Args;
		EXPECT_EQ(vCalls[0].m_Cwd, ExpectedStart) << "the starting folder is made current";
		std::vector<std::string> vFilters, vFilenames;
		for(const std::string &Arg : vArgs)
		{
			if(Arg.rfind("--file-filter=", 0) == 0)
				vFilters.push_back(Arg);
			else if(Arg.rfind("--filename=", 0) == 0)
				vFilenames.push_back(Arg);
		}
		for(const std::string &Expected : {std::string("--file-selection"), std::string("--multiple"), std::string("--separator=\n"),
			    std::string("--title=") + DIALOG_TITLE})
		{
			EXPECT_EQ(std::count(vArgs.begin(), vArgs.end(), Expected), 1) << Expected;
		}
		ASSERT_EQ(vFilters.size(), 1u);
		EXPECT_NE(vFilters[0].find("*.map"), std::string::npos) << vFilters[0];
		EXPECT_EQ(vFilenames, std::vector<std::string>{"--filename=" + ExpectedStart + "/"});
		EXPECT_EQ(vArgs.size(), 6u) << "no other arguments";
	}
}

namespace
{

// Maps in the places a dialog answer names, and what the run must make of them.
struct CChosenMaps
{
	std::vector<std::string> m_vPaths; // in the dialog's order
	std::string m_ExpectedOut;
};

// Writes a map of SaveMap at `Folder`/`File` for each of `vFiles`, the i-th
// with pixels from Seed + i.
CChosenMaps SaveChosenMaps(const std::string &Folder, const std::vector<std::string> &vFiles, unsigned Seed)
{
	CChosenMaps Maps;
	Maps.m_ExpectedOut = CONSOLE_BANNER;
	for(size_t i = 0; i < vFiles.size(); i++)
	{
		Maps.m_vPaths.push_back(Folder + "/" + vFiles[i]);
		SaveMap(Maps.m_vPaths.back(), Seed + unsigned(i));
		Maps.m_ExpectedOut += TurnOutput(Maps.m_vPaths.back());
	}
	return Maps;
}

// The chosen maps became the map list: every turn on the console, every
// picture in its output folder, and the browser opened as after any run of
// these maps (one map: its folder; several: the current folder).
void ExpectChosenMapsRun(const CSandbox &Box, const CChosenMaps &Maps, unsigned Seed, const CProcessResult &Result)
{
	EXPECT_EQ(Result.m_Out, Maps.m_ExpectedOut);
	EXPECT_EQ(Result.m_Err, "");
	EXPECT_EQ(Result.m_ExitStatus, 0);

	std::vector<std::string> vExpectedTree;
	for(size_t i = 0; i < Maps.m_vPaths.size(); i++)
	{
		const std::string OutputFolder = Stem(Maps.m_vPaths[i]);
		vExpectedTree.push_back(OutputFolder + "/");
		vExpectedTree.push_back(OutputFolder + "/pic.png");
		SCOPED_TRACE(OutputFolder);
		test_expect_tool_png(test_decode_png_file(Box.Extracted(OutputFolder + "/pic.png")), PIC_WIDTH, PIC_HEIGHT,
			test_pattern_pixels(PIC_WIDTH, PIC_HEIGHT, Seed + unsigned(i)));
	}
	std::sort(vExpectedTree.begin(), vExpectedTree.end());
	EXPECT_EQ(test_list_tree(Box.Extracted()), vExpectedTree);

	std::vector<CHelperCall> vBrowser = e2e_await_helper_calls(Box.m_FakeBin, "xdg-open", 1);
	ASSERT_EQ(vBrowser.size(), 1u);
	const std::string Folder = Maps.m_vPaths.size() == 1 ? "./" + Stem(Maps.m_vPaths[0]) : ".";
	EXPECT_EQ(vBrowser[0].m_Args, std::vector<std::string>{Folder});
	EXPECT_EQ(vBrowser[0].m_Cwd, Box.Extracted());
}

} // namespace

// The chosen files reach the run whole and in the dialog's order, wherever
// they are and whatever bytes their names hold; one file closes as a single
// map does, several with the browser on the current folder.
TEST(E2ePicker, ChosenFilesBecomeTheMapList)
{
	struct CCase
	{
		const char *m_pName;
		std::vector<std::string> m_vFiles; // relative to the sandbox's root, in the dialog's order
	};
	const std::string Odd = "odd dir $X 'q' \"w\" |p|";
	const std::vector<CCase> aCases = {
		{"one file in the starting folder", {"appdata/plonkvale/downloadedmaps/castle.map"}},
		{"one file elsewhere", {"elsewhere/deep/castle.map"}},
		{"three files in another folder", {"other/place/c.map", "other/place/a.map", "other/place/b.map"}},
		{"files from two folders", {"one/x.map", "two/deeper/y.map", "one/z.map"}},
		{"names with blanks, quotes, pipes, dollars, backslashes and 8-bit bytes",
			{Odd + "/my map 'x' \"y\".map", Odd + "/a|b $HOME `id`.map", Odd + "/caf\xc3\xa9 \xe9\xff.map", Odd + "/back\\slash.map"}},
		{"one file with such a name", {Odd + "/caf\xc3\xa9 $PWD |x| \"'.map"}},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CPickerBox Picker;
		const CSandbox &Box = Picker.m_Box;
		const CChosenMaps Maps = SaveChosenMaps(Box.m_Root.Path(), Case.m_vFiles, 10);
		Picker.Zenity(0, Answer(Maps.m_vPaths));

		CProcessResult Result = Box.Run({}, Picker.Options());
		ExpectChosenMapsRun(Box, Maps, 10, Result);
		EXPECT_EQ(e2e_helper_calls(Box.m_FakeBin, "zenity").size(), 1u);
		EXPECT_TRUE(e2e_helper_calls(Box.m_FakeBin, "kdialog").empty());
	}
}

// Without zenity, kdialog is asked, with the same starting folder and filter.
TEST(E2ePicker, KdialogWhenNoZenity)
{
	struct CCase
	{
		const char *m_pName;
		int m_Status;
		std::vector<std::string> m_vFiles; // made in the starting folder, in the dialog's order
		bool m_Chosen;
	};
	const std::vector<CCase> aCases = {
		{"cancelled", 1, {}, false},
		{"one file", 0, {"castle.map"}, true},
		{"two files", 0, {"b b.map", "a'a.map"}, true},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CPickerBox Picker;
		const CSandbox &Box = Picker.m_Box;
		const CChosenMaps Maps = SaveChosenMaps(DownloadedMaps(Picker.m_Appdata), Case.m_vFiles, 20);
		Picker.OnlyKdialog(Case.m_Status, Answer(Maps.m_vPaths));

		CProcessResult Result = Box.Run({}, Picker.Options());
		if(Case.m_Chosen)
			ExpectChosenMapsRun(Box, Maps, 20, Result);
		else
			ExpectUsageError(Picker, Result);

		std::vector<CHelperCall> vCalls = e2e_helper_calls(Box.m_FakeBin, "kdialog");
		ASSERT_EQ(vCalls.size(), 1u);
		const std::vector<std::string> &vArgs = vCalls[0].m_Args;
		EXPECT_EQ(vCalls[0].m_Cwd, DownloadedMaps(Picker.m_Appdata));
		ASSERT_GE(vArgs.size(), 3u);
		EXPECT_EQ(vArgs[0], "--getopenfilename");
		std::string Start = vArgs[1];
		if(Start.size() > 1 && Start.back() == '/')
			Start.pop_back();
		EXPECT_EQ(Start, DownloadedMaps(Picker.m_Appdata));
		EXPECT_EQ(vArgs[2], "*.map");
		for(const char *pExpected : {"--multiple", "--separate-output"})
			EXPECT_EQ(std::count(vArgs.begin(), vArgs.end(), pExpected), 1) << pExpected;
		auto Title = std::find(vArgs.begin(), vArgs.end(), "--title");
		ASSERT_NE(Title, vArgs.end());
		ASSERT_NE(Title + 1, vArgs.end());
		EXPECT_EQ(*(Title + 1), DIALOG_TITLE);
	}
}

// The helper's answer is handed over as a list, with no buffer to fit: a
// path past the 2048 bytes of the Windows dialog's old buffer, a choice past
// them, and 200 maps all reach the map list whole.
TEST(E2ePicker, AnyChoiceReachesTheMapList)
{
	struct CCase
	{
		const char *m_pName;
		size_t m_Files;
		size_t m_NameLength; // of each file's name; one file: of its whole path
	};
	const std::vector<CCase> aCases = {
		{"one file whose path passes 2048 bytes", 1, 2049},
		{"15 files whose answer passes 2048 bytes", 15, 140},
		{"200 files", 200, 60},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CPickerBox Picker;
		const CSandbox &Box = Picker.m_Box;
		// The files sit in one folder below the root. They are not maps, so
		// each turn ends with the broken-map line.
		const std::string Folder = Box.m_Root / "many";
		ASSERT_TRUE(test_make_folders(Folder));
		std::vector<std::string> vPaths;
		if(Case.m_Files == 1)
		{
			// The path's folders are made of 200-character parts.
			std::string Path = Folder;
			while(Case.m_NameLength - Path.size() > 200 + 1 + 10)
			{
				Path += "/" + std::string(200, 'd');
				ASSERT_TRUE(test_make_folders(Path));
			}
			Path += "/" + std::string(Case.m_NameLength - Path.size() - 1 - 4, 'f') + ".map";
			ASSERT_EQ(Path.size(), Case.m_NameLength);
			vPaths.push_back(Path);
		}
		else
		{
			for(size_t i = 0; i < Case.m_Files; i++)
			{
				std::string Number = std::to_string(i);
				vPaths.push_back(Folder + "/" + Number + std::string(Case.m_NameLength - 4 - Number.size(), char('a' + i % 26)) + ".map");
			}
		}
		std::string ExpectedOut = CONSOLE_BANNER;
		for(const std::string &Path : vPaths)
		{
			ASSERT_TRUE(test_write_file(Path, std::string("not a map\n")));
			ExpectedOut += console_announcement(BaseName(Path)) + CONSOLE_BROKEN_MAP;
		}
		Picker.Zenity(0, Answer(vPaths));

		CProcessResult Result = Box.Run({}, Picker.Options());
		EXPECT_EQ(Result.m_Out, ExpectedOut);
		EXPECT_EQ(Result.m_ExitStatus, 1) << "no chosen file is a map";
	}
}
