// End-to-end tests of the installed kind of the program (the one that the
// packages and `cmake --install` put in place): the pictures go to the user's
// data folder whatever the program's folder allows, with no line about that
// folder; and the line that names the pictures' folder when no browser shows it.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

const CPicture GOOD = e2e_picture("good", 3, 2, 3);
const CPicture OTHER = e2e_picture("other", 2, 5, 4);

void SaveMap(const CSandbox &Box, const std::string &File, const CPicture &Pic)
{
	CMapWriter Writer;
	Writer.AddEmbeddedImage(Pic.m_Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
	ASSERT_TRUE(Writer.Save(Box.Map(File)));
}

} // namespace

// A program folder that could hold Extracted (as ~/.local/bin can) is not
// used: the pictures land in $XDG_DATA_HOME/pictorake/Extracted, else in
// ~/.local/share/pictorake/Extracted, and standard error says nothing of the
// program's folder. With a browser nothing more is said; without one, the one
// line names the folder.
TEST(E2eInstalled, PicturesGoToTheUserDataFolder)
{
	struct CCase
	{
		const char *m_pName;
		bool m_DataHome; // XDG_DATA_HOME set, else HOME alone
		bool m_Display;
	};
	const CCase aCases[] = {
		{"data home, no display", true, false},
		{"data home, display", true, true},
		{"home only, no display", false, false},
		{"home only, display", false, true},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CSandbox Box(E2E_INSTALLED);
		SaveMap(Box, "castle.map", GOOD);
		CRunOptions Options;
		Options.m_Display = Case.m_Display;
		Options.m_Home = Box.m_Root / "home";
		ASSERT_TRUE(test_make_folders(Options.m_Home));
		if(Case.m_DataHome)
			Options.m_ExtraEnv.push_back("XDG_DATA_HOME=" + (Box.m_Root / "data"));
		const std::string Extracted =
			Case.m_DataHome ? Box.m_Root / "data/pictorake/Extracted" : Box.m_Root / "home/.local/share/pictorake/Extracted";

		CProcessResult Result = Box.Run({"castle.map"}, Options);

		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(1) + console_embedded_line("good", true));
		EXPECT_EQ(Result.m_Err, Case.m_Display ? std::string() : console_pictures_line(Extracted + "/castle"));
		EXPECT_EQ(test_list_tree(Extracted), (std::vector<std::string>{"castle/", "castle/good.png"}));
		e2e_expect_picture(Extracted + "/castle/good.png", GOOD);
		EXPECT_EQ(test_list_tree(Box.m_ProgramFolder), std::vector<std::string>{"pictorake"});
		std::vector<CHelperCall> vBrowser = e2e_await_helper_calls(Box.m_FakeBin, "xdg-open", Case.m_Display ? 1 : 0);
		if(Case.m_Display)
		{
			ASSERT_EQ(vBrowser.size(), 1u);
			EXPECT_EQ(vBrowser[0].m_Args, std::vector<std::string>{"./castle"});
			EXPECT_EQ(vBrowser[0].m_Cwd, Extracted);
		}
		else
			EXPECT_TRUE(vBrowser.empty());
	}
}

// Several maps without a browser: the line names Extracted, once, after
// everything else; a run that wrote nothing has no such line.
TEST(E2eInstalled, SeveralMapsNameExtractedOnce)
{
	CSandbox Box(E2E_INSTALLED);
	SaveMap(Box, "castle.map", GOOD);
	SaveMap(Box, "desert.map", OTHER);
	ASSERT_TRUE(test_write_file(Box.Map("notes.map"), std::string("notes")));
	CRunOptions Options;
	Options.m_ExtraEnv.push_back("XDG_DATA_HOME=" + (Box.m_Root / "data"));
	const std::string Extracted = Box.m_Root / "data/pictorake/Extracted";

	CProcessResult Result = Box.Run({"castle.map", "notes.map", "desert.map"}, Options);

	EXPECT_EQ(Result.m_Out,
		std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(1) + console_embedded_line("good", true) +
			console_announcement("notes.map") + CONSOLE_BROKEN_MAP + console_announcement("desert.map") + console_founded(1) +
			console_embedded_line("other", true));
	EXPECT_EQ(Result.m_Err, "pictorake: notes.map: not a map file\n" + console_pictures_line(Extracted));
	EXPECT_EQ(test_list_tree(Extracted), (std::vector<std::string>{"castle/", "castle/good.png", "desert/", "desert/other.png"}));

	// Nothing written: no map opened, so no folder to name.
	CProcessResult Nothing = Box.Run({"notes.map", "notes.map"}, Options);
	EXPECT_EQ(Nothing.m_Err, "pictorake: notes.map: not a map file\npictorake: notes.map: not a map file\n");
}

// A user folder that cannot be written fails every picture with one line that
// names it and the system's reason, and nothing of the program's folder.
TEST(E2eInstalled, UserFolderThatCannotServe)
{
	CSandbox Box(E2E_INSTALLED);
	SaveMap(Box, "castle.map", GOOD);
	ASSERT_TRUE(test_write_file(Box.m_Root / "blocked", std::string("a file where the data home should be")));
	CRunOptions Options;
	Options.m_ExtraEnv.push_back("XDG_DATA_HOME=" + (Box.m_Root / "blocked"));
	const std::string Extracted = Box.m_Root / "blocked/pictorake/Extracted";

	CProcessResult Result = Box.Run({"castle.map"}, Options);

	EXPECT_EQ(Result.m_ExitStatus, 1) << "a picture failed";
	EXPECT_EQ(Result.m_Out,
		std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(1) + console_embedded_line("good", false) +
			console_not_found("castle") + console_error_text(1, "castle"));
	EXPECT_EQ(Result.m_Err,
		"pictorake: cannot write " + Extracted + ": Not a directory\n" + "pictorake: castle.map: cannot make folder " +
			Extracted + ": Not a directory\n" + "pictorake: castle.map: good.png: cannot write " + Extracted +
			"/castle/good.png: its folder cannot be made\n" + console_error_line(1, "castle") +
			console_information_line(console_not_found("castle")));
	EXPECT_EQ(test_read_file(Box.m_Root / "blocked"), "a file where the data home should be");
	EXPECT_EQ(test_list_tree(Box.m_ProgramFolder), std::vector<std::string>{"pictorake"});
}
