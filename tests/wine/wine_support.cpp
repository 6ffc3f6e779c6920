/*
 * Starts Windows programs under wine on a POSIX host and gathers their exit status, their text and
 * the log of the recording browser. Ready() has to succeed first: it makes the temporary root kept
 * in m_Root and starts wine once, and the prefix, test folders, locales and display logs all lie
 * below that root. Each run gets a complete environment list, built by Environment() and extended
 * by the caller. A run is either waited for at once (wine_run) or split into wine_start and
 * wine_finish, so that a test can work on its windows in between. Shutdown() ends what still runs
 * before it deletes the root.
 */
#include "wine_support.h"

#include <support/files.h>
#include <support/process.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace
{

// Drops a CR only where an LF follows directly, so a lone CR survives: "a\r\r\n" becomes "a\r\n".
std::string CrlfToLf(const std::string &Text)
{
	std::string Out;
	Out.reserve(Text.size());
	for(size_t i = 0; i < Text.size(); i++)
	{
		if(Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
			continue;
		Out += Text[i];
	}
	return Out;
}

// Runs `Argv` (Argv[0] a path) in `WorkFolder` with exactly `Env`, standard
// output and error into the two files (wine leaves its server running, which
// would hold pipes open). The exit status, minus the signal that ended it, or
// -1000 when it could not be started.
int RunProcess(const std::vector<std::string> &Argv, const std::vector<std::string> &Env, const std::string &WorkFolder,
	const std::string &OutPath, const std::string &ErrPath)
{
	CProcessSpec Spec;
	Spec.m_Argv = Argv;
	Spec.m_Env = Env;
	Spec.m_Cwd = WorkFolder;
	Spec.m_OutFile = OutPath;
	Spec.m_ErrFile = ErrPath;
	CProcessResult Result = test_run_process(Spec);
	if(!Result.m_Started)
		return -1000;
	// A run ended by signal 9 gives -9. No signal number reaches 1000, so -1000 stays distinct as
	// "not started".
	return Result.m_Signal ? -Result.m_Signal : Result.m_ExitStatus;
}

// Looks in the same folders, in the same order, as the PATH that Environment() sets, not in the
// caller's own PATH. Empty when none of them holds an executable of that name.
std::string FindProgram(const char *Name)
{
	for(const char *Folder : {"/usr/local/bin", "/usr/bin", "/bin"})
	{
		std::string Candidate = std::string(Folder) + "/" + Name;
		if(access(Candidate.c_str(), X_OK) == 0)
			return Candidate;
	}
	return std::string();
}

const char XVFB[] = "/usr/bin/Xvfb";
const char XDOTOOL[] = "/usr/bin/xdotool";

// The suite's virtual display, ended with the suite.
CStartedProcess g_Display;

std::vector<std::string> XEnvironment(const std::string &Display)
{
	return {"PATH=/usr/bin:/bin", "DISPLAY=" + Display, "HOME=/"};
}

} // namespace

// Destroying the static removes nothing on disk, so the test binary has to call Shutdown() itself.
CWineSuite &CWineSuite::Get()
{
	static CWineSuite s_Suite;
	return s_Suite;
}

// The list is complete in itself: a locale or a display reaches wine only when the caller appends
// its entries.
std::vector<std::string> CWineSuite::Environment(const std::string &WinePath) const
{
	// No DISPLAY and no WAYLAND_DISPLAY: boxes and the dialog cannot show.
	std::vector<std::string> Env = {
		"PATH=/usr/local/bin:/usr/bin:/bin",
		"HOME=" + m_Root + "/home",
		"WINEPREFIX=" + m_Root + "/prefix",
		"WINEDEBUG=-all",
		// No .NET or HTML engine to offer for download when the prefix is made.
		"WINEDLLOVERRIDES=mscoree,mshtml=",
	};
	if(!WinePath.empty())
		Env.push_back("WINEPATH=" + WinePath);
	return Env;
}

bool CWineSuite::Ready()
{
	if(m_Tried)
		return m_Ready;
	// Set before the work, so a failure is remembered too: later tests get the same answer and
	// reason at once instead of another slow start.
	m_Tried = true;

	std::string Wine = FindProgram("wine");
	if(Wine.empty())
	{
		m_Reason = "wine is not installed";
		return false;
	}
	const char *pTmp = getenv("TMPDIR");
	std::string Template = std::string(pTmp && pTmp[0] ? pTmp : "/tmp") + "/pictorake-wine-XXXXXX";
	// mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a null
	// character.
	std::vector<char> Name(Template.begin(), Template.end());
	Name.push_back('\0');
	if(!mkdtemp(Name.data()) || !test_make_folders(std::string(Name.data()) + "/home"))
	{
		// The test fixture fails when m_Broken is set and skips when it is not, so a host without
		// wine does not count as an error.
		m_Broken = true;
		m_Reason = "cannot make the folder " + Template + ": " + strerror(errno);
		return false;
	}
	// Environment() and DriveC() build their paths from m_Root, so it must be set before the first
	// start. From here on Shutdown() also removes the folder when a later step fails.
	m_Root = Name.data();

	// The first start makes the prefix.
	std::string Out = m_Root + "/prefix-out.txt";
	std::string Err = m_Root + "/prefix-err.txt";
	// The command itself does nothing, so a status other than 0 speaks of wine and not of a
	// program.
	int Status = RunProcess({Wine, "cmd.exe", "/c", "exit 0"}, Environment(""), m_Root, Out, Err);
	if(Status != 0)
	{
		m_Reason = "wine cannot start (status " + std::to_string(Status) + "): " + test_read_file(Err);
		return false;
	}
	// The recording file browser where the program looks for the shell's
	// own: the Windows folder of the prefix (the desktop's explorer is the
	// one in system32, which stays wine's).
	if(!test_copy_file(PICTORAKE_RECORDING_EXPLORER, DriveC() + "/windows/explorer.exe"))
	{
		m_Broken = true;
		m_Reason = "cannot put the recording file browser into " + DriveC() + "/windows";
		return false;
	}
	m_Ready = true;
	return true;
}

std::string CWineSuite::DriveC() const
{
	return m_Root + "/prefix/drive_c";
}

std::string CWineSuite::AppData() const
{
	// The one user folder that is not the shared one.
	const std::string Users = DriveC() + "/users";
	DIR *pDir = opendir(Users.c_str());
	if(!pDir)
		return std::string();
	std::string Found;
	// The user's name is not assumed: a folder counts only if it holds AppData/Roaming. If several
	// did, the last one read would win.
	while(dirent *pEntry = readdir(pDir))
	{
		std::string Name = pEntry->d_name;
		if(Name != "." && Name != ".." && Name != "Public" && test_exists(Users + "/" + Name + "/AppData/Roaming"))
			Found = Users + "/" + Name + "/AppData/Roaming";
	}
	closedir(pDir);
	return Found;
}

std::string CWineSuite::Display(std::string *pWhy)
{
	if(m_DisplayTried)
	{
		if(pWhy)
			*pWhy = m_DisplayWhy;
		return m_Display;
	}
	m_DisplayTried = true;
	// m_DisplayWhy doubles as the go-ahead: the server is started only while it is empty. xdotool
	// is required here as well, because the check further down asks through it.
	for(const char *pTool : {XVFB, XDOTOOL})
	{
		if(access(pTool, X_OK) != 0)
			m_DisplayWhy = std::string(pTool) + " is not installed (scripts/deps.sh check installs it)";
	}
	// Xvfb picks a free display and writes its number to the descriptor it
	// inherits. Without -noreset it resets whenever its last client leaves,
	// and closes a client that connects in that moment.
	int aPipe[2];
	if(m_DisplayWhy.empty() && pipe(aPipe) == 0)
	{
		// The read end closes on exec, so the server inherits only the write end, whose number it
		// gets in its arguments.
		fcntl(aPipe[0], F_SETFD, FD_CLOEXEC);
		CProcessSpec Spec;
		Spec.m_Argv = {XVFB, "-displayfd", std::to_string(aPipe[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"};
		Spec.m_Env = {"PATH=/usr/bin:/bin"};
		Spec.m_OutFile = m_Root + "/xvfb-out.txt";
		Spec.m_ErrFile = m_Root + "/xvfb-err.txt";
		g_Display = test_start_process(Spec);
		// While this process held a write end of its own, the read below would never see the end
		// of the pipe if the server died before writing its number.
		close(aPipe[1]);
		std::string Number;
		char c;
		while(read(aPipe[0], &c, 1) == 1 && c != '\n')
			Number += c;
		close(aPipe[0]);
		// A client that it answers is the sign that the program can reach it.
		for(int Round = 0; !Number.empty() && Round < 100 && m_Display.empty(); Round++)
		{
			// Up to 100 tries with 100 ms between them: about ten seconds, plus the time xdotool
			// itself takes.
			int Status = -1;
			wine_xdotool(":" + Number, {"getdisplaygeometry"}, &Status);
			if(Status == 0)
				m_Display = ":" + Number;
			else
				usleep(100000);
		}
		if(m_Display.empty())
			m_DisplayWhy = "the virtual display does not answer";
	}
	if(pWhy)
		*pWhy = m_DisplayWhy;
	return m_Display;
}

std::string CWineSuite::NewFolder(const std::string &Name)
{
	// The counter keeps tests that use one name apart: "case" twice gives "t0-case" and "t1-case"
	// on a fresh suite.
	std::string Folder = m_Root + "/t" + std::to_string(m_NextFolder++) + "-" + Name;
	test_make_folders(Folder);
	return Folder;
}

std::vector<std::string> CWineSuite::LocaleEnvironment(const std::string &Locale)
{
	const std::string Folder = m_Root + "/locales";
	const std::string Name = Locale + ".UTF-8";
	// The compiled folder must bear the very name that LC_ALL asks for below LOCPATH: "ru_RU"
	// gives locales/ru_RU.UTF-8. Once made, it is reused for the rest of the run.
	if(!test_exists(Folder + "/" + Name))
	{
		test_make_folders(Folder);
		std::string Localedef = FindProgram("localedef");
		if(Localedef.empty())
			return {};
		int Status = RunProcess({Localedef, "-i", Locale, "-f", "UTF-8", "--no-archive", Folder + "/" + Name},
			{"PATH=/usr/bin:/bin"}, m_Root, "/dev/null", "/dev/null");
		// localedef warns (status 1) about some sources, and writes the locale.
		if((Status != 0 && Status != 1) || !test_exists(Folder + "/" + Name))
			return {};
	}
	// LOCPATH has to stay first: the overload for two locales takes it by its index.
	return {"LOCPATH=" + Folder, "LC_ALL=" + Name, "LANG=" + Name};
}

std::vector<std::string> CWineSuite::LocaleEnvironment(const std::string &System, const std::string &User)
{
	std::vector<std::string> SystemEnv = LocaleEnvironment(System);
	std::vector<std::string> UserEnv = LocaleEnvironment(User);
	if(SystemEnv.empty() || UserEnv.empty())
		return {};
	// LC_ALL is left out because it would override both LC_CTYPE and LC_MESSAGES. Both locales lie
	// in one folder, so one LOCPATH serves them.
	return {SystemEnv[0], "LC_CTYPE=" + System + ".UTF-8", "LC_MESSAGES=" + User + ".UTF-8", "LANG=" + User + ".UTF-8"};
}

void CWineSuite::EndServer()
{
	std::string Server = FindProgram("wineserver");
	if(!m_Ready || Server.empty())
		return;
	RunProcess({Server, "-k"}, Environment(""), m_Root, "/dev/null", "/dev/null");
	// Waits until the server is gone; otherwise the next start could still join the old one and
	// its desktop.
	RunProcess({Server, "-w"}, Environment(""), m_Root, "/dev/null", "/dev/null");
}

void CWineSuite::Shutdown()
{
	// An empty root means nothing was made or it is already removed, so a second call does
	// nothing. Call this last: m_Ready stays set while m_Root is emptied, and paths built
	// afterwards would begin at the file system's root.
	if(m_Root.empty())
		return;
	std::string Server = FindProgram("wineserver");
	if(m_Ready && !Server.empty())
		RunProcess({Server, "-k"}, Environment(""), m_Root, "/dev/null", "/dev/null");
	if(g_Display.m_Pid > 0)
	{
		kill(g_Display.m_Pid, SIGTERM);
		// The server logs into the root, so its end is awaited before the tree is removed.
		test_wait_process(g_Display);
	}
	// Symbolic links are taken away without following them (the prefix's
	// drive links point at the root).
	test_remove_tree(m_Root);
	m_Root.clear();
}

CWineResult wine_run(const std::string &Exe, const std::vector<std::string> &Args, const std::string &WorkFolder,
	const std::string &WinePath, const std::vector<std::string> &ExtraEnv)
{
	CWineSuite &Suite = CWineSuite::Get();
	std::vector<std::string> Argv = {FindProgram("wine"), Exe};
	Argv.insert(Argv.end(), Args.begin(), Args.end());
	// Both files lie in the work folder during the run, so two runs at the same time need
	// different folders. They are removed below and do not show up when a test lists the tree.
	std::string OutPath = WorkFolder + "/.stdout";
	std::string ErrPath = WorkFolder + "/.stderr";
	CWineResult Result;
	std::vector<std::string> Env = Suite.Environment(WinePath);
	Env.insert(Env.end(), ExtraEnv.begin(), ExtraEnv.end());
	Result.m_ExitStatus = RunProcess(Argv, Env, WorkFolder, OutPath, ErrPath);
	// The raw text is kept beside the converted one so that a test can check the CR LF line ends
	// themselves.
	Result.m_RawOut = test_read_file(OutPath);
	Result.m_Out = CrlfToLf(Result.m_RawOut);
	Result.m_Err = CrlfToLf(test_read_file(ErrPath));
	unlink(OutPath.c_str());
	unlink(ErrPath.c_str());
	return Result;
}

// Uses the same command, environment and output files as wine_run. Every start needs its
// wine_finish, which collects the process and removes those files; a start that failed shows only
// there, as status -1000.
CWineStarted wine_start(const std::string &Exe, const std::vector<std::string> &Args, const std::string &WorkFolder,
	const std::string &WinePath, const std::vector<std::string> &ExtraEnv)
{
	CProcessSpec Spec;
	Spec.m_Argv = {FindProgram("wine"), Exe};
	Spec.m_Argv.insert(Spec.m_Argv.end(), Args.begin(), Args.end());
	Spec.m_Env = CWineSuite::Get().Environment(WinePath);
	Spec.m_Env.insert(Spec.m_Env.end(), ExtraEnv.begin(), ExtraEnv.end());
	Spec.m_Cwd = WorkFolder;
	Spec.m_OutFile = WorkFolder + "/.stdout";
	Spec.m_ErrFile = WorkFolder + "/.stderr";
	CWineStarted Started;
	Started.m_Process = test_start_process(Spec);
	Started.m_WorkFolder = WorkFolder;
	return Started;
}

CWineResult wine_finish(CWineStarted *pStarted, int Seconds)
{
	// Looks ten times a second. With `Seconds` 0 a program still running is killed at once, which
	// tests use when the expected window never appeared.
	for(int Round = 0; Round < Seconds * 10 && !test_process_ended(pStarted->m_Process); Round++)
		usleep(100000);
	// kill() with a pid of 0 or below would signal a group of processes, not this one. A run
	// killed here comes back with status -9.
	if(!test_process_ended(pStarted->m_Process) && pStarted->m_Process.m_Pid > 0)
		kill(pStarted->m_Process.m_Pid, SIGKILL);
	CProcessResult Process = test_wait_process(pStarted->m_Process);
	CWineResult Result;
	Result.m_ExitStatus = !Process.m_Started ? -1000 : (Process.m_Signal ? -Process.m_Signal : Process.m_ExitStatus);
	Result.m_RawOut = Process.m_Out;
	Result.m_Out = CrlfToLf(Process.m_Out);
	Result.m_Err = CrlfToLf(Process.m_Err);
	unlink((pStarted->m_WorkFolder + "/.stdout").c_str());
	unlink((pStarted->m_WorkFolder + "/.stderr").c_str());
	return Result;
}

std::string wine_xdotool(const std::string &Display, const std::vector<std::string> &Args, int *pStatus)
{
	CProcessSpec Spec;
	Spec.m_Argv = {XDOTOOL};
	Spec.m_Argv.insert(Spec.m_Argv.end(), Args.begin(), Args.end());
	Spec.m_Env = XEnvironment(Display);
	CProcessResult Result = test_run_process(Spec);
	if(pStatus)
		*pStatus = Result.m_ExitStatus;
	return Result.m_Out;
}

unsigned long wine_await_window(const std::string &Display, const std::string &TitlePattern, int Seconds)
{
	// The look comes before the time check, so `Seconds` 0 looks exactly once, which serves to ask
	// whether a window is gone. `Seconds` 1 gives 11 looks with 10 pauses.
	for(int Round = 0;; Round++)
	{
		int Status = -1;
		std::string Out = wine_xdotool(Display, {"search", "--name", TitlePattern}, &Status);
		// xdotool prints one window id per line and strtoul stops at the first line's end, so the
		// first of several matches is returned.
		if(Status == 0 && !Out.empty())
			return strtoul(Out.c_str(), nullptr, 10);
		if(Round >= Seconds * 10)
			return 0;
		usleep(100000);
	}
}

std::string BrowserLogEnv(const std::string &Folder)
{
	return "RECORDING_EXPLORER_LOG=" + wine_windows_path(Folder);
}

std::string wine_windows_path(const std::string &PosixPath)
{
	// Expects an absolute path: "/tmp/a" becomes "Z:\tmp\a", while a relative one would name
	// something below the drive's current folder.
	std::string Path = "Z:" + PosixPath;
	std::replace(Path.begin(), Path.end(), '/', '\\');
	return Path;
}

std::vector<CBrowserStart> BrowserStarts(const std::string &Folder)
{
	std::vector<CBrowserStart> Starts;
	std::istringstream Log(test_read_file(Folder + "/explorer-log.txt"));
	std::string Line;
	while(std::getline(Log, Line))
	{
		if(Line == "start")
			Starts.emplace_back();
		else if(Starts.empty() || Line == "end" || Line == "released" || Line == "gave up")
			continue;
		else if(Line.compare(0, 4, "exe=") == 0)
			Starts.back().m_Program = Line.substr(4);
		else if(Line.compare(0, 4, "cwd=") == 0)
			Starts.back().m_Folder = Line.substr(4);
		else if(Line.compare(0, 4, "arg=") == 0)
			Starts.back().m_Args.push_back(Line.substr(4));
	}
	return Starts;
}

std::vector<CBrowserStart> BrowserAwaitStarts(const std::string &Folder, size_t Count)
{
	std::vector<CBrowserStart> Starts = BrowserStarts(Folder);
	// A start is logged whole only with its "end" line.
	auto Complete = [&]() {
		std::string Log = test_read_file(Folder + "/explorer-log.txt");
		size_t Ends = 0;
		// The line break in front makes "end" fill its whole line, so a record's "arg=end" is not
		// counted.
		for(size_t At = Log.find("\nend\n"); At != std::string::npos; At = Log.find("\nend\n", At + 1))
			Ends++;
		return Ends;
	};
	for(int Round = 0; Round < 3000 && Complete() < Count; Round++)
		usleep(10000);
	// Read afresh after the wait. Starts beyond `Count` that are logged by now are returned too,
	// so a test can notice one too many.
	return BrowserStarts(Folder);
}
