// End-to-end tests of the desktop around a run, through fake helpers: the
// file browser is not waited for, the helpers' own messages stay off the
// console, a failing helper is named, boxes fall back to standard error,
// kdialog shows its text literally, and long names cannot widen a box.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool WriteScript(const std::string &Path, const std::string &Text)
{
	return test_write_file(Path, Text) && chmod(Path.c_str(), 0755) == 0;
}

// A map with one embedded picture, and one with only an external image (its
// run closes with the information box).
void SaveMaps(const CSandbox &Box)
{
	CMapWriter Castle, Clouds;
	const CPicture Pic = e2e_picture("tile", 3, 3, 5);
	Castle.AddEmbeddedImage(Pic.m_Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
	Clouds.AddExternalImage("sky");
	ASSERT_TRUE(Castle.Save(Box.Map("castle.map")));
	ASSERT_TRUE(Clouds.Save(Box.Map("clouds.map")));
}

const std::string INFO_LINE = "Pictorake - Information: Not found any images embedded in the map 'clouds.map'\n";

std::string CloudsOut()
{
	return std::string(CONSOLE_BANNER) + console_announcement("clouds.map") + console_founded(1) + console_external_line("sky") + console_not_found("clouds");
}

} // namespace

// The browser stays open after the run: a recording browser that lives on
// until the test releases it. Had the run waited for it, or left it holding
// the run's output, the run would end only when the browser gave up.
TEST(E2eDesktop, TheBrowserIsNotWaitedFor)
{
	struct CCase
	{
		const char *m_pName;
		std::vector<std::string> m_vArgs;
		std::string m_Opened;
	};
	const std::vector<CCase> aCases = {
		{"one map", {"castle.map"}, "./castle"},
		{"several maps", {"castle.map", "clouds.map"}, "."},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CSandbox Box;
		SaveMaps(Box);
		const std::string Release = Box.m_Root / "release";
		const std::string State = Box.m_Root / "browser-state";
		// clang-format off
		ASSERT_TRUE(WriteScript(Box.m_FakeBin + "/xdg-open", "#!/bin/bash\n"
								     "echo \"started $*\" > '" + State + "'\n"
								     "echo 'a warning of the browser' >&2\n"
								     "for ((i = 0; i < 3000; i++)); do\n"
								     "  if [ -e '" + Release + "' ]; then echo released >> '" + State + "'; exit 0; fi\n"
								     "  /bin/sleep 0.01\n"
								     "done\n"
								     "echo 'gave up' >> '" + State + "'\n"));
		// clang-format on
		CRunOptions Options;
		Options.m_Display = true;
		CProcessResult Result = Box.Run(Case.m_vArgs, Options);
		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(Result.m_Err, "");

		// The run is over; the browser has started (or is about to) and waits.
		std::string Seen;
		for(int Round = 0; Round < 3000 && Seen.empty(); Round++)
		{
			Seen = test_read_file(State);
			if(Seen.empty())
				usleep(10000);
		}
		EXPECT_EQ(Seen, "started " + Case.m_Opened + "\n");
		ASSERT_TRUE(test_write_file(Release, std::string()));
		for(int Round = 0; Round < 3000 && test_read_file(State) == Seen; Round++)
			usleep(10000);
		EXPECT_EQ(test_read_file(State), "started " + Case.m_Opened + "\nreleased\n");
	}
}

// A browser that cannot be started is named with the reason; without one
// nothing is started and one line says so; one that ends with an error at
// once (xdg-open finding no way to open a folder) is named with its status.
// Each time the next line names the folder the browser was to show. One that
// ends at once with 0 showed it: nothing is said.
TEST(E2eDesktop, BrowserThatCannotStartOrFailsAtOnce)
{
	struct CCase
	{
		const char *m_pName;
		const char *m_pScript; // null: no xdg-open
		int m_ExitStatus; // of the fake xdg-open, when there is no script
		std::string m_Err; // empty: the browser showed the folder
	};
	const std::vector<CCase> aCases = {
		{"missing interpreter", "#!/nonexistent/interpreter\n", 0, "pictorake: xdg-open: cannot be started: No such file or directory\n"},
		{"not there", nullptr, -1, "pictorake: xdg-open: not found, so no file browser can be opened\n"},
		{"ends with status 3 at once", nullptr, 3, "pictorake: xdg-open: ended with status 3\n"},
		{"ends with status 0 at once", nullptr, 0, ""},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CSandbox Box;
		SaveMaps(Box);
		const std::string Browser = Box.m_FakeBin + "/xdg-open";
		if(Case.m_pScript)
		{
			ASSERT_TRUE(WriteScript(Browser, Case.m_pScript));
		}
		else if(Case.m_ExitStatus < 0)
		{
			ASSERT_EQ(unlink(Browser.c_str()), 0);
		}
		else
		{
			ASSERT_TRUE(e2e_write_fake_helper(Box.m_FakeBin, "xdg-open", Case.m_ExitStatus));
		}
		CRunOptions Options;
		Options.m_Display = true;
		CProcessResult Result = Box.Run({"castle.map"}, Options);
		EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(1) + console_embedded_line("tile", true));
		EXPECT_EQ(Result.m_Err, Case.m_Err.empty() ? std::string() : Case.m_Err + console_pictures_line(Box.Extracted("castle")));
		EXPECT_EQ(Result.m_ExitStatus, 0);
		if(Case.m_ExitStatus >= 0 && !Case.m_pScript)
		{
			std::vector<CHelperCall> vCalls = e2e_await_helper_calls(Box.m_FakeBin, "xdg-open", 1);
			ASSERT_EQ(vCalls.size(), 1u);
			EXPECT_EQ(vCalls[0].m_Args, std::vector<std::string>{"./castle"});
		}
	}
}

// How each way a box helper can end shows on the console: its own messages
// never, a failure in one line of ours, and a box that no helper could show
// as the fallback line.
TEST(E2eDesktop, BoxHelpersThatFail)
{
	struct CCase
	{
		const char *m_pName;
		std::string m_Zenity; // script body after the shebang; empty: no zenity; "!": one that cannot start
		bool m_Kdialog; // a kdialog that shows the box
		std::string m_Err;
	};
	const std::string GtkNoise = "echo '(zenity:1): Gtk-WARNING **: 10:00:00.000: theme parsing error' >&2\n"
				     "echo 'dconf-WARNING **: failed to commit changes to dconf' >&2\n";
	const std::vector<CCase> aCases = {
		{"shown, with warnings of its own", GtkNoise + "exit 0\n", false, ""},
		{"closed by the user", GtkNoise + "exit 1\n", false, ""},
		{"display cannot be opened", "echo '(zenity:1): Gtk-WARNING **: 10:00:00.000: cannot open display: :9' >&2\nexit 1\n", false,
			"pictorake: zenity: cannot open the display\n" + INFO_LINE},
		{"display cannot be opened, kdialog shows it", "echo 'Gtk-WARNING **: cannot open display: :9' >&2\nexit 1\n", true,
			"pictorake: zenity: cannot open the display\n"},
		{"other status", "exit 5\n", false, "pictorake: zenity: ended with status 5\n" + INFO_LINE},
		{"killed", "kill -ABRT $$\n", false, "pictorake: zenity: ended by signal 6\n" + INFO_LINE},
		{"cannot start", "!", false, "pictorake: zenity: cannot be started: No such file or directory\n" + INFO_LINE},
		{"no helper at all", "", false, INFO_LINE},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		CSandbox Box;
		SaveMaps(Box);
		const std::string Zenity = Box.m_FakeBin + "/zenity";
		const std::string Kdialog = Box.m_FakeBin + "/kdialog";
		if(Case.m_Zenity == "!")
		{
			ASSERT_TRUE(WriteScript(Zenity, "#!/nonexistent/interpreter\n"));
		}
		else if(!Case.m_Zenity.empty())
		{
			ASSERT_TRUE(WriteScript(Zenity, "#!/bin/bash\n" + Case.m_Zenity));
		}
		else
		{
			ASSERT_EQ(unlink(Zenity.c_str()), 0);
		}
		if(!Case.m_Kdialog)
		{
			ASSERT_EQ(unlink(Kdialog.c_str()), 0);
		}
		CRunOptions Options;
		Options.m_Display = true;
		CProcessResult Result = Box.Run({"clouds.map"}, Options);
		EXPECT_EQ(Result.m_Out, CloudsOut());
		EXPECT_EQ(Result.m_Err, Case.m_Err);
		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_EQ(e2e_helper_calls(Box.m_FakeBin, "kdialog").size(), Case.m_Kdialog ? 1u : 0u);
	}
}

// kdialog renders markup; the box must show a map name such as
// "x<b>B<i>&amp;" as it is.
TEST(E2eDesktop, KdialogShowsMarkupLiterally)
{
	CSandbox Box;
	CMapWriter Writer;
	Writer.AddExternalImage("sky");
	const std::string Name = "x<b>B<i>&amp; 'a'  \"b\"";
	ASSERT_TRUE(Writer.Save(Box.Map(Name + ".map")));
	ASSERT_EQ(unlink((Box.m_FakeBin + "/zenity").c_str()), 0);

	CRunOptions Options;
	Options.m_Display = true;
	CProcessResult Result = Box.Run({Name + ".map"}, Options);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Err, "");
	std::vector<CHelperCall> vCalls = e2e_helper_calls(Box.m_FakeBin, "kdialog");
	ASSERT_EQ(vCalls.size(), 1u);
	EXPECT_EQ(vCalls[0].m_Args,
		(std::vector<std::string>{"--msgbox",
			"<qt>Not found any images embedded in the map &#39;x&lt;b&gt;B&lt;i&gt;&amp;amp; &#39;a&#39; &nbsp;&quot;b&quot;.map&#39;</qt>",
			"--title", "Pictorake - Information"}));
}

// A long map name reaches the box broken into pieces a 1024-pixel screen can
// show; the console keeps it whole.
TEST(E2eDesktop, LongNamesAreBrokenForTheBox)
{
	CSandbox Box;
	CMapWriter Writer;
	Writer.AddExternalImage("sky");
	const std::string Name = std::string(120, 'W') + "_" + std::string(80, 'm');
	ASSERT_TRUE(Writer.Save(Box.Map(Name + ".map")));

	CRunOptions Options;
	Options.m_Display = true;
	CProcessResult Result = Box.Run({Name + ".map"}, Options);
	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement(Name + ".map") + console_founded(1) + console_external_line("sky") + console_not_found(Name));
	std::vector<CHelperCall> vCalls = e2e_helper_calls(Box.m_FakeBin, "zenity");
	ASSERT_EQ(vCalls.size(), 1u);
	const std::string Text = "Not found any images embedded in the map '" + Name + ".map'";
	// "'" + 201 characters + ".map'" is one run of 207: five pieces of 40 and one of 7.
	std::string Broken = "Not found any images embedded in the map ";
	const std::string Run = "'" + Name + ".map'";
	for(size_t At = 0; At < Run.size(); At += 40)
		Broken += (At ? "\n" : "") + Run.substr(At, 40);
	EXPECT_EQ(vCalls[0].m_Args, (std::vector<std::string>{"--info", "--title=Pictorake - Information", "--text=" + Broken, "--no-markup"}));
	EXPECT_NE(Broken, Text);
}

// Without any file dialog helper the run says so, then gives the usage error.
TEST(E2eDesktop, NoFileDialogHelper)
{
	CSandbox Box;
	ASSERT_EQ(unlink((Box.m_FakeBin + "/zenity").c_str()), 0);
	ASSERT_EQ(unlink((Box.m_FakeBin + "/kdialog").c_str()), 0);
	CRunOptions Options;
	Options.m_Display = true;
	CProcessResult Result = Box.Run({}, Options);
	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + "Error 1: You must indicate a Map!\n\n\tSintaxis: pictorake the_map.map\n");
	EXPECT_EQ(Result.m_Err,
		"pictorake: no file dialog can be shown (neither zenity nor kdialog is installed); maps can be given on the command line\n");
	EXPECT_EQ(Result.m_ExitStatus, 255);
}

// A box helper that leaves a process behind holding its output (as a
// session daemon it starts may): the run goes on once the helper itself has
// ended. The process left behind waits for the test; had the run waited for
// it, it would have given up first.
TEST(E2eDesktop, BoxHelperLeavingAProcessBehind)
{
	CSandbox Box;
	SaveMaps(Box);
	const std::string Release = Box.m_Root / "release";
	const std::string GaveUp = Box.m_Root / "gave-up";
	// clang-format off
	ASSERT_TRUE(WriteScript(Box.m_FakeBin + "/zenity", "#!/bin/bash\n"
							   "(for ((i = 0; i < 3000; i++)); do\n"
							   "  [ -e '" + Release + "' ] && exit 0\n"
							   "  echo 'daemon noise' >&2\n"
							   "  /bin/sleep 0.01\n"
							   "done; : > '" + GaveUp + "') &\n"
							   "exit 0\n"));
	// clang-format on
	CRunOptions Options;
	Options.m_Display = true;
	CProcessResult Result = Box.Run({"clouds.map"}, Options);
	EXPECT_FALSE(test_exists(GaveUp)) << "the run waited for the process left behind";
	ASSERT_TRUE(test_write_file(Release, std::string()));
	EXPECT_EQ(Result.m_Out, CloudsOut());
	EXPECT_EQ(Result.m_Err, "");
	EXPECT_EQ(Result.m_ExitStatus, 0);
}
