// End-to-end tests against the real zenity, which scripts/deps.sh installs:
// the box on a virtual X display (Xvfb), its button pressed through xdotool,
// and the fallback when the display cannot be opened. They skip, saying why,
// only where those programs are missing.
#include "e2e_support.h"
#include "mapwriter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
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

// Starts `Argv` with `Env`, standard input from /dev/null, standard output
// into `OutFd` (or /dev/null when negative), standard error to /dev/null.
pid_t Start(const std::vector<std::string> &Argv, const std::vector<std::string> &Env, int OutFd, int KeepFd = -1)
{
	std::vector<std::string> vArgv = Argv, vEnv = Env;
	std::vector<char *> vpArgv, vpEnv;
	for(std::string &Arg : vArgv)
		vpArgv.push_back(&Arg[0]);
	vpArgv.push_back(nullptr);
	for(std::string &Entry : vEnv)
		vpEnv.push_back(&Entry[0]);
	vpEnv.push_back(nullptr);
	fflush(stdout);
	fflush(stderr);
	pid_t Pid = fork();
	if(Pid == 0)
	{
		int Null = open("/dev/null", O_RDWR);
		dup2(Null, 0);
		dup2(OutFd >= 0 ? OutFd : Null, 1);
		dup2(Null, 2);
		for(int Fd = 3; Fd < 256; Fd++)
		{
			if(Fd != KeepFd)
				close(Fd);
		}
		execve(vpArgv[0], vpArgv.data(), vpEnv.data());
		_exit(127);
	}
	return Pid;
}

// Runs `Argv` to its end; its standard output, and its exit status in `pStatus`.
std::string Capture(const std::vector<std::string> &Argv, const std::vector<std::string> &Env, int *pStatus)
{
	int aPipe[2];
	if(pipe(aPipe) != 0)
		return std::string();
	pid_t Pid = Start(Argv, Env, aPipe[1]);
	close(aPipe[1]);
	std::string Out;
	char aChunk[4096];
	ssize_t Got;
	while((Got = read(aPipe[0], aChunk, sizeof(aChunk))) > 0 || (Got < 0 && errno == EINTR))
	{
		if(Got > 0)
			Out.append(aChunk, size_t(Got));
	}
	close(aPipe[0]);
	int Status = 0;
	waitpid(Pid, &Status, 0);
	*pStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
	return Out;
}

// A virtual X display of 1024x768 pixels, for as long as the object lives.
class CVirtualDisplay
{
public:
	pid_t m_Pid = -1;
	std::string m_Name; // ":N", empty when it did not start

	CVirtualDisplay()
	{
		int aPipe[2];
		if(pipe(aPipe) != 0)
			return;
		// Xvfb picks a free display and writes its number to the descriptor.
		m_Pid = Start({XVFB, "-displayfd", std::to_string(aPipe[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
			{"PATH=/usr/bin:/bin"}, -1, aPipe[1]);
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
		if(m_Pid > 0)
		{
			kill(m_Pid, SIGTERM);
			int Status;
			waitpid(m_Pid, &Status, 0);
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

// A sandbox whose only helper on PATH is the real zenity.
void OnlyRealZenity(const CSandbox &Box)
{
	for(const char *pName : {"zenity", "kdialog", "xdg-open"})
		unlink((Box.m_FakeBin + "/" + pName).c_str());
	ASSERT_EQ(symlink(ZENITY, (Box.m_FakeBin + "/zenity").c_str()), 0);
}

// The program started in the sandbox's map folder with only the sandbox's
// helpers on PATH and `Env` added, its output collected by Finish.
class CStartedRun
{
	pid_t m_Pid = -1;
	int m_OutFd = -1;
	int m_ErrFd = -1;

public:
	CStartedRun(const CSandbox &Box, const std::vector<std::string> &Args, const std::vector<std::string> &Env)
	{
		int aOut[2], aErr[2];
		if(pipe(aOut) != 0 || pipe(aErr) != 0)
			return;
		std::vector<std::string> vArgv = {Box.m_Program};
		vArgv.insert(vArgv.end(), Args.begin(), Args.end());
		std::vector<std::string> vEnv = {"PATH=" + Box.m_FakeBin, "HOME=" + Box.m_MapFolder};
		vEnv.insert(vEnv.end(), Env.begin(), Env.end());
		std::vector<char *> vpArgv, vpEnv;
		for(std::string &Arg : vArgv)
			vpArgv.push_back(&Arg[0]);
		vpArgv.push_back(nullptr);
		for(std::string &Entry : vEnv)
			vpEnv.push_back(&Entry[0]);
		vpEnv.push_back(nullptr);
		fflush(stdout);
		fflush(stderr);
		m_Pid = fork();
		if(m_Pid == 0)
		{
			// A process group of its own, so that Finish can end the helpers too.
			setpgid(0, 0);
			dup2(aOut[1], 1);
			dup2(aErr[1], 2);
			int Null = open("/dev/null", O_RDONLY);
			dup2(Null, 0);
			for(int Fd : {aOut[0], aOut[1], aErr[0], aErr[1], Null})
				close(Fd);
			if(chdir(Box.m_MapFolder.c_str()) != 0)
				_exit(126);
			execve(vpArgv[0], vpArgv.data(), vpEnv.data());
			_exit(127);
		}
		close(aOut[1]);
		close(aErr[1]);
		m_OutFd = aOut[0];
		m_ErrFd = aErr[0];
	}

	// Waits for the end of the run, ending it first when `Stop`. A run still
	// going after a minute (a box nobody could press) is ended with its
	// helpers, so that a failure cannot hang the suite.
	CRunResult Finish(bool Stop)
	{
		CRunResult Result;
		if(m_Pid <= 0)
			return Result;
		int Status = 0;
		bool Ended = false;
		for(int Round = 0; Round < (Stop ? 0 : 600) && !Ended; Round++)
		{
			Ended = waitpid(m_Pid, &Status, WNOHANG) == m_Pid;
			if(!Ended)
				usleep(100000);
		}
		if(!Ended)
		{
			kill(-m_Pid, SIGKILL);
			waitpid(m_Pid, &Status, 0);
		}
		for(auto [Fd, pText] : {std::make_pair(m_OutFd, &Result.m_Out), std::make_pair(m_ErrFd, &Result.m_Err)})
		{
			char aChunk[4096];
			ssize_t Got;
			while((Got = read(Fd, aChunk, sizeof(aChunk))) > 0 || (Got < 0 && errno == EINTR))
			{
				if(Got > 0)
					pText->append(aChunk, size_t(Got));
			}
			close(Fd);
		}
		m_Pid = -1;
		if(WIFEXITED(Status))
			Result.m_ExitStatus = WEXITSTATUS(Status);
		else if(WIFSIGNALED(Status))
			Result.m_Signal = WTERMSIG(Status);
		return Result;
	}
};

} // namespace

// The information box of a map with a 200-character name, shown by zenity
// on a 1024-pixel-wide display: the box fits the screen, pressing its button
// ends the run, and nothing zenity says reaches the console.
TEST(E2eRealZenity, InformationBoxOnAVirtualDisplay)
{
	for(const char *pTool : {ZENITY, XVFB, XDOTOOL})
	{
		if(!Installed(pTool))
			GTEST_SKIP() << pTool << " is not installed (scripts/deps.sh check installs it)";
	}
	CVirtualDisplay Display;
	ASSERT_FALSE(Display.m_Name.empty()) << "Xvfb did not start";

	CSandbox Box;
	OnlyRealZenity(Box);
	CMapWriter Writer;
	Writer.AddExternalImage("sky");
	const std::string Name = std::string(100, 'W') + std::string(100, 'M');
	ASSERT_TRUE(Writer.Save(Box.Map(Name + ".map")));

	CStartedRun Run(Box, {Name + ".map"}, {"DISPLAY=" + Display.m_Name});

	unsigned long Window = AwaitWindow(Display.m_Name, "Pictorake - Information");
	EXPECT_NE(Window, 0ul) << "no box appeared";
	if(Window)
	{
		int Status;
		std::string Geometry = Capture({XDOTOOL, "getwindowgeometry", "--shell", std::to_string(Window)}, XEnv(Display.m_Name), &Status);
		size_t At = Geometry.find("WIDTH=");
		ASSERT_NE(At, std::string::npos) << Geometry;
		int Width = atoi(Geometry.c_str() + At + 6);
		EXPECT_GT(Width, 0);
		EXPECT_LE(Width, 1024) << "the box is wider than the screen";
		Capture({XDOTOOL, "windowfocus", "--sync", std::to_string(Window)}, XEnv(Display.m_Name), &Status);
		Capture({XDOTOOL, "key", "--clearmodifiers", "Return"}, XEnv(Display.m_Name), &Status);
	}
	CRunResult Result = Run.Finish(Window == 0);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Out, std::string(E2E_BANNER) + e2e_announcement(Name + ".map") + e2e_founded(1) + e2e_external_line("sky") + e2e_not_found(Name));
	EXPECT_EQ(Result.m_Err, "");
}

// The file dialog of a run without maps: zenity starts in the downloaded-maps
// folder, the name typed there and confirmed becomes the map of the run.
TEST(E2eRealZenity, FileDialogOnAVirtualDisplay)
{
	for(const char *pTool : {ZENITY, XVFB, XDOTOOL})
	{
		if(!Installed(pTool))
			GTEST_SKIP() << pTool << " is not installed (scripts/deps.sh check installs it)";
	}
	CVirtualDisplay Display;
	ASSERT_FALSE(Display.m_Name.empty()) << "Xvfb did not start";

	CSandbox Box;
	OnlyRealZenity(Box);
	ASSERT_TRUE(e2e_write_fake_helper(Box.m_FakeBin, "xdg-open"));
	const std::string Appdata = Box.m_Root / "appdata";
	const std::string Downloaded = Appdata + "/plonkvale/downloadedmaps";
	ASSERT_TRUE(e2e_make_folders(Downloaded));
	const CPicture Pic = e2e_picture("tile", 6, 5, 9);
	CMapWriter Writer;
	Writer.AddEmbeddedImage(Pic.m_Name, Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
	ASSERT_TRUE(Writer.Save(Downloaded + "/castle.map"));
	ASSERT_TRUE(Writer.Save(Downloaded + "/other.map"));

	CStartedRun Run(Box, {}, {"DISPLAY=" + Display.m_Name, "APPDATA=" + Appdata});
	unsigned long Window = AwaitWindow(Display.m_Name, "Select a plonkvale map to recovery images...");
	EXPECT_NE(Window, 0ul) << "no dialog appeared";
	// The location entry (Ctrl+L) takes the full path; keys that come before
	// the dialog is ready go elsewhere, so a dialog still open is tried again.
	const std::vector<std::string> Env = XEnv(Display.m_Name);
	for(int Try = 0; Window && Try < 5; Try++)
	{
		int Status;
		Capture({XDOTOOL, "windowfocus", "--sync", std::to_string(Window)}, Env, &Status);
		Capture({XDOTOOL, "key", "--clearmodifiers", "ctrl+l"}, Env, &Status);
		Capture({XDOTOOL, "type", "--delay", "10", Downloaded + "/castle.map"}, Env, &Status);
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
	CRunResult Result = Run.Finish(Window == 0);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Out, std::string(E2E_BANNER) + e2e_announcement("castle.map") + e2e_founded(1) + e2e_embedded_line("tile", true));
	EXPECT_EQ(Result.m_Err, "");
	EXPECT_EQ(e2e_list_tree(Box.Extracted()), (std::vector<std::string>{"castle/", "castle/tile.png"}));
	e2e_expect_picture(Box.Extracted("castle/tile.png"), Pic);
	std::vector<CHelperCall> vBrowser = e2e_await_helper_calls(Box.m_FakeBin, "xdg-open", 1);
	ASSERT_EQ(vBrowser.size(), 1u);
	EXPECT_EQ(vBrowser[0].m_Args, std::vector<std::string>{"./castle"});
}

// A display that cannot be opened: zenity fails, the run says so and shows
// the box's text on standard error.
TEST(E2eRealZenity, DisplayThatCannotBeOpened)
{
	if(!Installed(ZENITY))
		GTEST_SKIP() << ZENITY << " is not installed (scripts/deps.sh check installs it)";
	CSandbox Box;
	OnlyRealZenity(Box);
	CMapWriter Writer;
	Writer.AddExternalImage("sky");
	ASSERT_TRUE(Writer.Save(Box.Map("clouds.map")));

	CRunOptions Options;
	// A display number no X server of this machine has.
	Options.m_ExtraEnv.push_back("DISPLAY=:65000");
	CRunResult Result = Box.Run({"clouds.map"}, Options);
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Out, std::string(E2E_BANNER) + e2e_announcement("clouds.map") + e2e_founded(1) + e2e_external_line("sky") + e2e_not_found("clouds"));
	EXPECT_EQ(Result.m_Err, "pictorake: zenity: cannot open the display\n"
				"Pictorake - Information: Not found any images embedded in the map 'clouds.map'\n");
}
