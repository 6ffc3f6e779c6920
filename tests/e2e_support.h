// Support for end-to-end tests: a private copy of the built program in a
// sandbox, runs with a clean environment and captured output, and fake
// desktop helpers that record how they were called. The general parts
// (folders, files, console texts, pictures) come from the support library.
#ifndef TESTS_E2E_SUPPORT_H
#define TESTS_E2E_SUPPORT_H

#include "png_decode.h"
#include "support/console_text.h"
#include "support/files.h"
#include "support/noise.h"
#include "support/process.h"
#include "support/temp_folder.h"

#include <cstdint>
#include <string>
#include <vector>

// The two kinds of the built program: the build tree's portable one
// (PICTORAKE_EXE) and the one that installs put in place
// (PICTORAKE_INSTALLED_EXE), which keeps the pictures in the user's folder.
enum E2eBuild
{
	E2E_PORTABLE,
	E2E_INSTALLED,
};

// Copies the built program of that kind into `Folder` as an executable file
// named `Name` and returns its path; empty on failure.
std::string e2e_install_program(const std::string &Folder, const std::string &Name = "pictorake", E2eBuild Build = E2E_PORTABLE);

struct CRunOptions
{
	// Working folder of the run; empty: the caller's.
	std::string m_Cwd;
	// HOME of the run; empty: the working folder.
	std::string m_Home;
	// A folder put first on PATH (for fake helpers); empty: none.
	std::string m_FakeBin;
	// Leaves SIGXFSZ as the test runner has it (its default) under
	// m_FileSizeLimit, so that the program itself must keep the limit from
	// killing it.
	bool m_KeepFileSizeSignal = false;
	// Sets DISPLAY, so the program believes in a graphical session.
	bool m_Display = false;
	// Further NAME=VALUE entries of the environment.
	std::vector<std::string> m_ExtraEnv;
	// A limit on the size of every file the run writes (RLIMIT_FSIZE, with
	// SIGXFSZ ignored, so a write past it fails with EFBIG); -1: none.
	long long m_FileSizeLimit = -1;
	// Standard error joins standard output (m_Out), in the order written.
	bool m_ErrToOut = false;
	// A limit on the run's address space (RLIMIT_AS) in bytes; -1: none.
	long long m_AddressSpaceLimit = -1;
	// A limit on the file descriptors the run may have open at once
	// (RLIMIT_NOFILE, as `ulimit -n`); -1: none.
	long long m_OpenFileLimit = -1;
	// Argument 0; empty: the program path.
	std::string m_Argv0;
	// Standard output and error into these files instead of pipes (see
	// CProcessSpec); empty: pipes.
	std::string m_OutFile;
	std::string m_ErrFile;
	// The run leads a process group of its own (see CProcessSpec).
	bool m_OwnProcessGroup = false;
	// Standard error's pipe starts full, so that the run's first write there
	// waits until it is read (see CProcessSpec).
	bool m_ErrPipeFull = false;
	// Takes the program's own peak resident size (see CProcessSpec).
	bool m_MeasurePeakMemory = false;
};

// Runs `Program` with `Args` after argument 0, standard input from /dev/null,
// in an environment of PATH and HOME only (plus what the options add), and
// collects standard output, standard error and the exit status. PATH holds the
// fake-helper folder and test_system_tools_folder(), nothing of the host's:
// a helper the test has no fake of is not found.
CProcessResult e2e_run(const std::string &Program, const std::vector<std::string> &Args, const CRunOptions &Options = CRunOptions());
// The same run, for test_start_process when the test acts on it while it runs.
CProcessSpec e2e_run_spec(const std::string &Program, const std::vector<std::string> &Args, const CRunOptions &Options = CRunOptions());

// One recorded start of a fake helper.
struct CHelperCall
{
	std::vector<std::string> m_Args; // without argument 0
	std::string m_Cwd; // working folder, symbolic links resolved
};

// Writes an executable fake `Name` into `Folder`: every start records its
// arguments one per line (a line end inside an argument written as \n, a
// backslash as \\) and its working folder, prints `Output` on standard output
// and exits with `ExitStatus`.
bool e2e_write_fake_helper(const std::string &Folder, const std::string &Name, int ExitStatus = 0, const std::string &Output = "");
// Fakes of zenity, kdialog and xdg-open that succeed and print nothing.
bool e2e_write_fake_helpers(const std::string &Folder);
// The starts of the fake `Name` in `Folder`, in order.
std::vector<CHelperCall> e2e_helper_calls(const std::string &Folder, const std::string &Name);
// The same once `Count` starts are recorded, for a helper the program does not
// wait for (the file browser); gives up after half a minute and returns what
// is there.
std::vector<CHelperCall> e2e_await_helper_calls(const std::string &Folder, const std::string &Name, size_t Count);

// The environment entries that preload the open hook (tests/support/open_hook.c)
// into a run and give it `Setting`, TEST_OPEN_HOOK_<what>=<text>.
std::vector<std::string> e2e_open_hook_env(const std::string &Setting);
// Whether the hook can be preloaded into the built program: not into a
// sanitizer build, whose runtime must come first. False with the reason in
// `pWhy` when it cannot.
bool e2e_open_hook_usable(std::string *pWhy);

// Mounts a tmpfs of `Bytes` bytes on the existing folder `Folder` (needs root).
// False with the reason in `pWhy` when that cannot be done.
bool e2e_mount_small_tmpfs(const std::string &Folder, size_t Bytes, std::string *pWhy);
void e2e_unmount(const std::string &Folder);

// A sandbox for one run: the program copied into <root>/prog (so its Extracted
// folder is <root>/prog/Extracted), a folder for maps <root>/maps that runs
// start in, and <root>/bin holding fake helpers.
class CSandbox
{
public:
	CTempFolder m_Root;
	std::string m_ProgramFolder;
	std::string m_Program;
	std::string m_MapFolder;
	std::string m_FakeBin;

	explicit CSandbox(E2eBuild Build = E2E_PORTABLE);
	// <root>/prog/Extracted, or a path below it.
	std::string Extracted(const std::string &Relative = "") const;
	std::string Map(const std::string &Name) const { return m_MapFolder + "/" + Name; }
	// Runs the program; an empty working folder means the map folder, and the
	// fake helpers are all there is on PATH.
	CProcessResult Run(const std::vector<std::string> &Args, CRunOptions Options = CRunOptions()) const;
	// Starts that run without waiting for it; test_wait_process collects it.
	CStartedProcess Start(const std::vector<std::string> &Args, CRunOptions Options = CRunOptions()) const;
};

// A picture for a test map, and the PNG it must come out as.
struct CPicture
{
	std::string m_Name;
	unsigned m_Width;
	unsigned m_Height;
	std::vector<uint8_t> m_Rgba;
};
CPicture e2e_picture(const std::string &Name, unsigned Width, unsigned Height, unsigned Seed);
// Expects `Path` to decode as an 8-bit RGBA PNG, not interlaced, of exactly
// the picture's size and pixels.
void e2e_expect_picture(const std::string &Path, const CPicture &Pic);

#endif
