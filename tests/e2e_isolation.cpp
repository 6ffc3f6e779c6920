// The end-to-end runs reach no program of the host's: a desktop helper the
// test has no fake of is not found, whatever the host has installed.
#include "e2e_support.h"
#include "mapwriter.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

const char *const DESKTOP_HELPERS[] = {"zenity", "kdialog", "xdg-open"};

// What a shell started like the program finds on its PATH for `Name`.
CProcessResult Lookup(const std::string &Name, const std::string &FakeBin)
{
	CRunOptions Options;
	Options.m_FakeBin = FakeBin;
	Options.m_Display = true;
	return e2e_run("/bin/sh", {"-c", "command -v \"$0\"", Name}, Options);
}

} // namespace

TEST(E2eIsolation, DesktopHelpersAreOnlyTheFakes)
{
	CSandbox Box;
	for(const char *pHelper : DESKTOP_HELPERS)
	{
		SCOPED_TRACE(pHelper);
		CProcessResult Found = Lookup(pHelper, Box.m_FakeBin);
		EXPECT_EQ(Found.m_ExitStatus, 0);
		EXPECT_EQ(Found.m_Out, Box.m_FakeBin + "/" + pHelper + "\n");

		// Without its fake, nothing of that name is found.
		ASSERT_EQ(remove((Box.m_FakeBin + "/" + pHelper).c_str()), 0);
		CProcessResult Missing = Lookup(pHelper, Box.m_FakeBin);
		EXPECT_NE(Missing.m_ExitStatus, 0);
		EXPECT_EQ(Missing.m_Out, "");
		Missing = Lookup(pHelper, "");
		EXPECT_NE(Missing.m_ExitStatus, 0);
		EXPECT_EQ(Missing.m_Out, "");
	}
}

// The fakes are shell scripts: the tools they use come from the private
// folder, not from the host's PATH.
TEST(E2eIsolation, ScriptToolsComeFromThePrivateFolder)
{
	for(const char *pTool : {"bash", "cat", "mv", "sleep"})
	{
		SCOPED_TRACE(pTool);
		CProcessResult Found = Lookup(pTool, "");
		EXPECT_EQ(Found.m_ExitStatus, 0);
		EXPECT_EQ(Found.m_Out, test_system_tools_folder() + "/" + pTool + "\n");
	}
}

// With a graphical session but no helper at all, the picker counts as
// cancelled, the boxes become lines on standard error and no browser starts;
// a line of the program's says each time which helper is missing.
TEST(E2eIsolation, NoHelperLeftMeansNoDesktop)
{
	CSandbox Box;
	for(const char *pHelper : DESKTOP_HELPERS)
		ASSERT_EQ(remove((Box.m_FakeBin + "/" + pHelper).c_str()), 0);
	CRunOptions Options;
	Options.m_Display = true;

	CProcessResult Result = Box.Run({}, Options);
	EXPECT_EQ(Result.m_ExitStatus, 255);
	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + "Error 1: You must indicate a Map!\n\n\tSintaxis: pictorake the_map.map\n");
	EXPECT_EQ(Result.m_Err,
		"pictorake: no file dialog can be shown (neither zenity nor kdialog is installed); maps can be given on the command line\n");

	// One map without embedded images: the information box.
	CMapWriter Empty;
	Empty.AddExternalImage("sky");
	ASSERT_TRUE(Empty.Save(Box.Map("empty.map")));
	Result = Box.Run({"empty.map"}, Options);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("empty.map") + console_founded(1) + console_external_line("sky") + console_not_found("empty"));
	EXPECT_EQ(Result.m_Err, console_information_line(console_not_found("empty")));

	// Two maps, neither of which opens: the browser on the current folder.
	ASSERT_TRUE(test_write_file(Box.Map("notes.map"), std::string("not a map\n")));
	Result = Box.Run({"notes.map", "notes.map"}, Options);
	EXPECT_EQ(Result.m_ExitStatus, 1) << "a map did not open";
	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("notes.map") + CONSOLE_BROKEN_MAP + console_announcement("notes.map") + CONSOLE_BROKEN_MAP);
	EXPECT_EQ(Result.m_Err, "pictorake: notes.map: not a map file\npictorake: notes.map: not a map file\n"
				"pictorake: xdg-open: not found, so no file browser can be opened\n");
	for(const char *pHelper : DESKTOP_HELPERS)
		EXPECT_TRUE(e2e_helper_calls(Box.m_FakeBin, pHelper).empty()) << pHelper;
}
