// Runs the Windows build of the tool under wine and looks at what it left: its
// console text, its exit status, the tree it wrote, its PNG files and the
// starts of the recording file browser.
#ifndef TESTS_WINE_WINE_SUPPORT_H
#define TESTS_WINE_WINE_SUPPORT_H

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

	// Ends the prefix's server and removes everything the suite made.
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

// The Windows name wine gives a POSIX path: drive Z: is the root.
std::string wine_windows_path(const std::string &PosixPath);

// One start of the recording file browser.
struct CBrowserStart
{
	std::string m_Folder; // its current folder
	std::vector<std::string> m_Args; // the arguments after its own name
};
// The starts logged by the recording browser in `Folder` (none when it never ran).
std::vector<CBrowserStart> browser_starts(const std::string &Folder);
// The same once `Count` starts are logged: the run does not wait for the
// browser. Gives up after half a minute and returns what is there.
std::vector<CBrowserStart> browser_await_starts(const std::string &Folder, size_t Count);

#endif
