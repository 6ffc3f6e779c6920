// Runs the Windows build of the tool under wine and looks at what it left: its
// console text, its exit status, the tree it wrote, its PNG files and the
// starts of the recording file browser.
#ifndef TESTS_WINE_WINE_SUPPORT_H
#define TESTS_WINE_WINE_SUPPORT_H

#include <support/process.h>

#include <cstddef>
#include <string>
#include <vector>

// The wine installation shared by every test of one run of the test binary:
// one prefix in a temporary folder, made by the first start of wine (which
// takes a while), and removed, its server ended, when the binary ends.
class CWineSuite
{
public:
	static CWineSuite &Get();

	// Makes the prefix on first use. False when wine cannot start at all, or
	// when the suite's own folder cannot be made (Broken()); Reason() says why.
	bool Ready();
	bool Broken() const { return m_Broken; }
	const std::string &Reason() const { return m_Reason; }

	// A new empty folder for one test, inside the suite's folder.
	std::string NewFolder(const std::string &Name);

	// The environment entries that run wine in `Locale` ("ru_RU", ...): the
	// suite makes that locale, in UTF-8, in a folder of its own, so the host's
	// locales do not matter. Wine takes the ANSI code page from the locale's
	// language; file names on disk stay UTF-8. Empty when it cannot be made.
	std::vector<std::string> LocaleEnvironment(const std::string &Locale);
	// The same with two locales: wine takes the system locale (and with it
	// the ANSI code page of programs that are not Unicode) from LC_CTYPE, the
	// user's locale (formats, language) from LC_MESSAGES.
	std::vector<std::string> LocaleEnvironment(const std::string &System, const std::string &User);

	// A virtual X display (Xvfb) for the tests that show the real dialog or
	// boxes, started on first use and ended with the suite: ":N", or empty
	// with the reason in `*pWhy` where Xvfb or xdotool is missing or the
	// display does not answer.
	std::string Display(std::string *pWhy);

	// The prefix's C: drive as a POSIX path, and the user's application-data
	// folder there (wine sets %APPDATA% itself, from the prefix); empty when
	// the prefix has none.
	std::string DriveC() const;
	std::string AppData() const;

	// Ends the prefix's server and every program of the prefix, waiting for
	// them: wine's desktop keeps the display it found first (none, or the
	// virtual one) for as long as the server runs, so the tests with a display
	// and those without start and end with a server of their own.
	void EndServer();

	// Ends the prefix's server and the display, and removes everything the
	// suite made.
	void Shutdown();

	// The environment every start of wine gets: no display, no debug output,
	// the suite's own prefix and home; `WinePath` (a Windows path, may be
	// empty) is put in front of the Windows search path.
	std::vector<std::string> Environment(const std::string &WinePath) const;

private:
	CWineSuite() = default;
	bool m_Tried = false;
	bool m_Ready = false;
	bool m_Broken = false;
	std::string m_Reason;
	std::string m_Root;
	unsigned m_NextFolder = 0;
	bool m_DisplayTried = false;
	std::string m_Display;
	std::string m_DisplayWhy;
};

struct CWineResult
{
	int m_ExitStatus = -1; // as a POSIX shell sees it; negative: did not exit normally
	std::string m_RawOut; // standard output as written
	std::string m_Out; // standard output with CR LF turned into LF
	std::string m_Err; // standard error with CR LF turned into LF
};

// Runs `wine <Exe> <Args...>` in `WorkFolder` with the suite's environment.
// `ExtraEnv` adds NAME=VALUE entries to the environment.
CWineResult wine_run(const std::string &Exe, const std::vector<std::string> &Args, const std::string &WorkFolder,
	const std::string &WinePath, const std::vector<std::string> &ExtraEnv = {});

// The same run started without waiting for it, for a test that acts on its
// windows meanwhile; wine_finish waits for it (killing it first after
// `Seconds`, so that a window nobody closed cannot hang the suite) and
// collects it. The process is the wine loader of the program.
struct CWineStarted
{
	CStartedProcess m_Process;
	std::string m_WorkFolder;
};
CWineStarted wine_start(const std::string &Exe, const std::vector<std::string> &Args, const std::string &WorkFolder,
	const std::string &WinePath, const std::vector<std::string> &ExtraEnv = {});
CWineResult wine_finish(CWineStarted *pStarted, int Seconds);

// xdotool on `Display` with these arguments; its standard output, and its
// exit status in `*pStatus` when given.
std::string wine_xdotool(const std::string &Display, const std::vector<std::string> &Args, int *pStatus = nullptr);
// The X window whose title matches `TitlePattern` (a regular expression),
// once it is there; 0 after `Seconds`.
unsigned long wine_await_window(const std::string &Display, const std::string &TitlePattern, int Seconds);

// The Windows name wine gives a POSIX path: drive Z: is the root.
std::string wine_windows_path(const std::string &PosixPath);

// One start of the recording file browser.
struct CBrowserStart
{
	std::string m_Program; // the path it was started from, Windows form
	std::string m_Folder; // its current folder
	std::vector<std::string> m_Args; // the arguments after its own name
};
// The environment entry that makes every copy of the recording browser log
// into `Folder` (a POSIX path).
std::string BrowserLogEnv(const std::string &Folder);
// The starts logged by the recording browser in `Folder` (none when it never ran).
std::vector<CBrowserStart> BrowserStarts(const std::string &Folder);
// The same once `Count` starts are logged: the run does not wait for the
// browser. Gives up after half a minute and returns what is there.
std::vector<CBrowserStart> BrowserAwaitStarts(const std::string &Folder, size_t Count);

#endif
