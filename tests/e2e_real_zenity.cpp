// End-to-end tests against the real zenity, which scripts/deps.sh installs:
// the box on a virtual X display (Xvfb), its button pressed through xdotool,
// and the fallback when the display cannot be opened. They skip, saying why,
// only where those programs are missing.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace
{

const char ZENITY[] = "/usr/bin/zenity";
const char XVFB[] = "/usr/bin/Xvfb";
const char XDOTOOL[] = "/usr/bin/xdotool";

bool Installed(const char *pPath)
{
	return access(pPath, X_OK) == 0;
}

// Runs `Argv` to its end with exactly `Env`; its standard output, and its
// exit status in `pStatus` (-1 when a signal ended it).
std::string Capture(const std::vector<std::string> &Argv, const std::vector<std::string> &Env, int *pStatus)
{
	CProcessSpec Spec;
	Spec.m_Argv = Argv;
	Spec.m_Env = Env;
	CProcessResult Result = test_run_process(Spec);
	*pStatus = Result.m_ExitStatus;
	return Result.m_Out;
}

// A virtual X display of 1024x768 pixels, for as long as the object lives.
class CVirtualDisplay
{
public:
	CStartedProcess m_Server;
	std::string m_Name; // ":N", empty when it did not start

	CVirtualDisplay()
	{
		// Its read end closed on exec: the server holds only the write end.
		int aPipe[2];
		if(pipe(aPipe) != 0)
			return;
		fcntl(aPipe[0], F_SETFD, FD_CLOEXEC);
		// Xvfb picks a free display and writes its number to the descriptor,
		// which it inherits; what it prints goes nowhere. Without -noreset
		// the server resets whenever its last client leaves, and closes a
		// client that connected in that moment: the test's own probes come
		// and go while zenity connects, which then cannot open the display.
		CProcessSpec Spec;
		Spec.m_Argv = {XVFB, "-displayfd", std::to_string(aPipe[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
		Spec.m_Env = {"PATH=/usr/bin:/bin"};
		Spec.m_OutFile = "/dev/null";
		m_Server = test_start_process(Spec);
		close(aPipe[1]);
		std::string Number;
		char c;
		while(read(aPipe[0], &c, 1) == 1 && c != '\n')
			Number += c;
		close(aPipe[0]);
		if(!Number.empty())
			m_Name = ":" + Number;
	}
	~CVirtualDisplay()
	{
		if(m_Server.m_Pid > 0)
		{
			kill(m_Server.m_Pid, SIGTERM);
			test_wait_process(m_Server);
		}
	}
};

std::vector<std::string> XEnv(const std::string &Display)
{
	return {"PATH=/usr/bin:/bin", "DISPLAY=" + Display, "HOME=/"};
}

// The window of that exact title, once it is there; 0 after half a minute.
unsigned long AwaitWindow(const std::string &Display, const std::string &Title)
{
	for(int Round = 0; Round < 300; Round++)
	{
		int Status;
		std::string Out = Capture({XDOTOOL, "search", "--name", "^" + Title + "$"}, XEnv(Display), &Status);
		if(Status == 0 && !Out.empty())
			return strtoul(Out.c_str(), nullptr, 10);
		usleep(100000);
	}
	return 0;
}

// The program started in the sandbox's map folder with only the sandbox's
// helpers on PATH and `Env` added, its output collected by Finish.
class CStartedRun
{
	CStartedProcess m_Process;

public:
	CStartedRun(const CSandbox &Box, const std::vector<std::string> &Args, const std::vector<std::string> &Env)
	{
		CRunOptions Options;
		Options.m_ExtraEnv = Env;
		// Files rather than pipes, which a helper left running would hold open.
		Options.m_OutFile = Box.m_Root / "out";
		Options.m_ErrFile = Box.m_Root / "err";
		// A process group of its own, so that Finish can end the helpers too.
		Options.m_OwnProcessGroup = true;
		m_Process = Box.Start(Args, Options);
	}

	// Waits for the end of the run, ending it first when `Stop`. A run still
	// going after a minute (a box nobody could press) is ended with its
	// helpers, so that a failure cannot hang the suite.
	CProcessResult Finish(bool Stop)
	{
		bool Ended = false;
		for(int Round = 0; Round < (Stop ? 0 : 600) && !Ended; Round++)
		{
			Ended = test_process_ended(m_Process);
			if(!Ended)
				usleep(100000);
		}
		if(!Ended && m_Process.m_Pid > 0)
			kill(-m_Process.m_Pid, SIGKILL);
		return test_wait_process(m_Process);
	}
};

// A sandbox whose only helper on PATH is the real zenity; the test skips
// where zenity is missing.
class E2eRealZenity : public testing::Test
{
protected:
	CSandbox m_Box;
	std::unique_ptr<CVirtualDisplay> m_pDisplay;

	void SetUp() override
	{
		if(!Installed(ZENITY))
			GTEST_SKIP() << ZENITY << " is not installed (scripts/deps.sh check installs it)";
		for(const char *pName : {"zenity", "kdialog", "xdg-open"})
			unlink((m_Box.m_FakeBin + "/" + pName).c_str());
		ASSERT_EQ(symlink(ZENITY, (m_Box.m_FakeBin + "/zenity").c_str()), 0);
	}

	// Starts a virtual display for the test, which skips where Xvfb or
	// xdotool is missing; the caller returns when IsSkipped() or
	// HasFatalFailure().
	void OpenVirtualDisplay()
	{
		for(const char *pTool : {XVFB, XDOTOOL})
		{
			if(!Installed(pTool))
				GTEST_SKIP() << pTool << " is not installed (scripts/deps.sh check installs it)";
		}
		// The server has said its number; a client it answers is the sign
		// that the program's helpers can reach it too. One that does not
		// within five seconds (a loaded machine, a display number an ending
		// server still held) is replaced, twice at most.
		bool Answers = false;
		for(int Attempt = 0; Attempt < 3 && !Answers; Attempt++)
		{
			m_pDisplay.reset(new CVirtualDisplay);
			ASSERT_FALSE(m_pDisplay->m_Name.empty()) << "Xvfb did not start";
			for(int Round = 0; Round < 50 && !Answers; Round++)
			{
				int Status = -1;
				Capture({XDOTOOL, "getdisplaygeometry"}, XEnv(m_pDisplay->m_Name), &Status);
				Answers = Status == 0;
				if(!Answers)
					usleep(100000);
			}
		}
		ASSERT_TRUE(Answers) << "the virtual display " << m_pDisplay->m_Name << " does not answer";
	}
};

} // namespace

// The information box of a map with a 200-character name, shown by zenity
// on a 1024-pixel-wide display: the box fits the screen, pressing its button
// ends the run, and nothing zenity says reaches the console.
TEST_F(E2eRealZenity, InformationBoxOnAVirtualDisplay)
{
	OpenVirtualDisplay();
	if(IsSkipped() || HasFatalFailure())
		return;
	CMapWriter Writer;
	Writer.AddExternalImage("sky");
	const std::string Name = std::string(100, 'W') + std::string(100, 'M');
	ASSERT_TRUE(Writer.Save(m_Box.Map(Name + ".map")));

	CStartedRun Run(m_Box, {Name + ".map"}, {"DISPLAY=" + m_pDisplay->m_Name});

	unsigned long Window = AwaitWindow(m_pDisplay->m_Name, "Pictorake - Information");
	EXPECT_NE(Window, 0ul) << "no box appeared";
	if(Window)
	{
		int Status;
		std::string Geometry = Capture({XDOTOOL, "getwindowgeometry", "--shell", std::to_string(Window)}, XEnv(m_pDisplay->m_Name), &Status);
		size_t At = Geometry.find("WIDTH=");
		ASSERT_NE(At, std::string::npos) << Geometry;
		int Width = atoi(Geometry.c_str() + At + 6);
		EXPECT_GT(Width, 0);
		EXPECT_LE(Width, 1024) << "the box is wider than the screen";
		Capture({XDOTOOL, "windowfocus", "--sync", std::to_string(Window)}, XEnv(m_pDisplay->m_Name), &Status);
		Capture({XDOTOOL, "key", "--clearmodifiers", "Return"}, XEnv(m_pDisplay->m_Name), &Status);
	}
	CProcessResult Result = Run.Finish(Window == 0);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement(Name + ".map") + console_founded(1) + console_external_line("sky") + console_not_found(Name));
	EXPECT_EQ(Result.m_Err, "");
}

// The file dialog of a run without maps: zenity starts in the downloaded-maps
// folder, the name typed there and confirmed becomes the map of the run.
TEST_F(E2eRealZenity, FileDialogOnAVirtualDisplay)
{
	OpenVirtualDisplay();
	if(IsSkipped() || HasFatalFailure())
		return;
	ASSERT_TRUE(e2e_write_fake_helper(m_Box.m_FakeBin, "xdg-open"));
	const std::string Appdata = m_Box.m_Root / "appdata";
	const std::string Downloaded = Appdata + "/plonkvale/downloadedmaps";
	ASSERT_TRUE(test_make_folders(Downloaded));
	const CPicture Pic = e2e_picture("tile", 6, 5, 9);
	CMapWriter Writer;
	Writer.AddEmbeddedImage(Pic.m_Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
	ASSERT_TRUE(Writer.Save(Downloaded + "/castle.map"));
	ASSERT_TRUE(Writer.Save(Downloaded + "/other.map"));

	CStartedRun Run(m_Box, {}, {"DISPLAY=" + m_pDisplay->m_Name, "APPDATA=" + Appdata});
	unsigned long Window = AwaitWindow(m_pDisplay->m_Name, "Select a plonkvale map to recovery images...");
	EXPECT_NE(Window, 0ul) << "no dialog appeared";
	// The location entry (Ctrl+L) takes the full path; keys that come before
	// the dialog is ready go elsewhere, so a dialog still open is tried again.
	// The entry completes a name inline, as selected text behind the caret,
	// once it has listed the folder: a completion that came in after later
	// keys would stay ("castle.map" + "astle.map"). So the folder goes in
	// first and is given time to be listed; then the name, whose keys each
	// replace the completion before them; a completion still behind the
	// caret is taken out before the name is confirmed.
	const std::vector<std::string> Env = XEnv(m_pDisplay->m_Name);
	usleep(500000);
	for(int Try = 0; Window && Try < 5; Try++)
	{
		int Status;
		Capture({XDOTOOL, "windowfocus", "--sync", std::to_string(Window)}, Env, &Status);
		Capture({XDOTOOL, "key", "--clearmodifiers", "ctrl+l"}, Env, &Status);
		usleep(300000);
		Capture({XDOTOOL, "type", "--delay", "10", Downloaded + "/"}, Env, &Status);
		usleep(1000000);
		Capture({XDOTOOL, "type", "--delay", "10", "castle.map"}, Env, &Status);
		usleep(300000);
		Capture({XDOTOOL, "key", "--clearmodifiers", "Delete"}, Env, &Status);
		Capture({XDOTOOL, "key", "--clearmodifiers", "Return"}, Env, &Status);
		bool Open = true;
		for(int Round = 0; Round < 50 && Open; Round++)
		{
			Capture({XDOTOOL, "search", "--name", "^Select a plonkvale map"}, Env, &Status);
			Open = Status == 0;
			if(Open)
				usleep(100000);
		}
		if(!Open)
			break;
	}
	CProcessResult Result = Run.Finish(Window == 0);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("castle.map") + console_founded(1) + console_embedded_line("tile", true));
	EXPECT_EQ(Result.m_Err, "");
	EXPECT_EQ(test_list_tree(m_Box.Extracted()), (std::vector<std::string>{"castle/", "castle/tile.png"}));
	e2e_expect_picture(m_Box.Extracted("castle/tile.png"), Pic);
	std::vector<CHelperCall> vBrowser = e2e_await_helper_calls(m_Box.m_FakeBin, "xdg-open", 1);
	ASSERT_EQ(vBrowser.size(), 1u);
	EXPECT_EQ(vBrowser[0].m_Args, std::vector<std::string>{"./castle"});
}

// A display that cannot be opened: zenity fails, the run says so and shows
// the box's text on standard error.
TEST_F(E2eRealZenity, DisplayThatCannotBeOpened)
{
	CMapWriter Writer;
	Writer.AddExternalImage("sky");
	ASSERT_TRUE(Writer.Save(m_Box.Map("clouds.map")));

	CRunOptions Options;
	// A display number no X server of this machine has.
	Options.m_ExtraEnv.push_back("DISPLAY=:65000");
	CProcessResult Result = m_Box.Run({"clouds.map"}, Options);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Out, std::string(CONSOLE_BANNER) + console_announcement("clouds.map") + console_founded(1) + console_external_line("sky") + console_not_found("clouds"));
	EXPECT_EQ(Result.m_Err, "pictorake: zenity: cannot open the display\n"
				"Pictorake - Information: Not found any images embedded in the map 'clouds.map'\n");
}
