// Support for end-to-end tests (see e2e_support.h).
#include "e2e_support.h"

#include <gtest/gtest.h>

#include "support/process.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#if !defined(PICTORAKE_EXE) || !defined(PICTORAKE_INSTALLED_EXE)
#error "PICTORAKE_EXE and PICTORAKE_INSTALLED_EXE must name the built programs"
#endif
#ifndef TEST_OPEN_HOOK
#error "TEST_OPEN_HOOK must name the built test_open_hook library"
#endif

namespace
{

// Undoes the escaping that the fake helper script applies before it logs an argument: a backslash
// followed by n becomes a line break, and any other escaped character stands for itself. The
// script doubles backslashes first, so an argument holding a literal backslash and n is logged
// with two backslashes and comes back unchanged. A lone backslash at the end of a line is kept.
std::string UnescapeLine(const std::string &Line)
{
	std::string Out;
	for(size_t i = 0; i < Line.size(); i++)
	{
		if(Line[i] == '\\' && i + 1 < Line.size())
		{
			i++;
			Out += Line[i] == 'n' ? '\n' : Line[i];
		}
		else
			Out += Line[i];
	}
	return Out;
}

} // namespace

// Returns the path of the copy, or an empty string when the build reads as empty, the copy can't
// be written or its execute permission can't be set.
std::string e2e_install_program(const std::string &Folder, const std::string &Name, E2eBuild Build)
{
	std::string Target = Folder + "/" + Name;
	std::string Bytes = test_read_file(Build == E2E_INSTALLED ? PICTORAKE_INSTALLED_EXE : PICTORAKE_EXE);
	if(Bytes.empty() || !test_write_file(Target, Bytes) || chmod(Target.c_str(), 0755) != 0)
		return std::string();
	return Target;
}

CProcessSpec e2e_run_spec(const std::string &Program, const std::vector<std::string> &Args, const CRunOptions &Options)
{
	CProcessSpec Spec;
	Spec.m_Program = Program;
	// argv[0] can differ from the file that is executed, so a test can choose the name the program
	// sees itself called by.
	Spec.m_Argv.push_back(Options.m_Argv0.empty() ? Program : Options.m_Argv0);
	Spec.m_Argv.insert(Spec.m_Argv.end(), Args.begin(), Args.end());
	// The fake folder comes first so that a lookup by name finds the fake helpers before the
	// system's tools. Without one no colon is added, since an empty PATH element would mean the
	// current folder.
	Spec.m_Env.push_back("PATH=" + (Options.m_FakeBin.empty() ? std::string() : Options.m_FakeBin + ":") + test_system_tools_folder());
	// HOME falls back to the working folder, then to the root folder. A test whose working folder
	// is unsuitable as a home, such as a very deep one, sets m_Home itself.
	std::string Home = !Options.m_Home.empty() ? Options.m_Home : (!Options.m_Cwd.empty() ? Options.m_Cwd : std::string("/"));
	Spec.m_Env.push_back("HOME=" + Home);
	if(Options.m_Display)
		Spec.m_Env.push_back("DISPLAY=:e2e");
	Spec.m_Env.insert(Spec.m_Env.end(), Options.m_ExtraEnv.begin(), Options.m_ExtraEnv.end());
	// A sanitizer build of the program reads its options as the tests do.
	for(const char *pName : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
	{
		if(const char *pValue = getenv(pName))
			Spec.m_Env.push_back(std::string(pName) + "=" + pValue);
	}
	Spec.m_Cwd = Options.m_Cwd;
	Spec.m_FileSizeLimit = Options.m_FileSizeLimit;
	Spec.m_KeepFileSizeSignal = Options.m_KeepFileSizeSignal;
	Spec.m_AddressSpaceLimit = Options.m_AddressSpaceLimit;
	Spec.m_OpenFileLimit = Options.m_OpenFileLimit;
	Spec.m_ErrToOut = Options.m_ErrToOut;
	Spec.m_OutFile = Options.m_OutFile;
	Spec.m_ErrFile = Options.m_ErrFile;
	Spec.m_OwnProcessGroup = Options.m_OwnProcessGroup;
	Spec.m_ErrPipeFull = Options.m_ErrPipeFull;
	Spec.m_MeasurePeakMemory = Options.m_MeasurePeakMemory;
	return Spec;
}

CProcessResult e2e_run(const std::string &Program, const std::vector<std::string> &Args, const CRunOptions &Options)
{
	return test_run_process(e2e_run_spec(Program, Args, Options));
}

// Each call of the script takes the first free number n and leaves two files: .calln.cwd with the
// working folder and .calln with one escaped argument per line. The arguments are gathered in a
// .tmp file that is renamed last, so once .calln exists, both files are complete.
bool e2e_write_fake_helper(const std::string &Folder, const std::string &Name, int ExitStatus, const std::string &Output)
{
	std::string Log = Folder + "/" + Name;
	// The log file's name is the only thing put into the script; temporary
	// folders hold no quote marks.
	std::string Script = "#!/bin/bash\nlog='" + Log + "'\n" + R"SCRIPT(n=0
while [ -e "$log.call$n" ]; do n=$((n+1)); done
pwd -P > "$log.call$n.cwd"
: > "$log.call$n.tmp"
for a in "$@"; do
	a=${a//\\/\\\\}
	a=${a//$'\n'/\\n}
	printf '%s\n' "$a" >> "$log.call$n.tmp"
done
/bin/mv "$log.call$n.tmp" "$log.call$n"
)SCRIPT";
	// The output lives in a file of its own, which spares it any shell quoting.
	if(!Output.empty())
	{
		if(!test_write_file(Log + ".output", Output))
			return false;
		Script += "/bin/cat \"$log.output\"\n";
	}
	Script += "exit " + std::to_string(ExitStatus) + "\n";
	std::string Path = Folder + "/" + Name;
	return test_write_file(Path, Script) && chmod(Path.c_str(), 0755) == 0;
}

bool e2e_write_fake_helpers(const std::string &Folder)
{
	return e2e_write_fake_helper(Folder, "zenity") && e2e_write_fake_helper(Folder, "kdialog") && e2e_write_fake_helper(Folder, "xdg-open");
}

std::vector<CHelperCall> e2e_helper_calls(const std::string &Folder, const std::string &Name)
{
	std::vector<CHelperCall> vCalls;
	for(int n = 0;; n++)
	{
		std::string Base = Folder + "/" + Name + ".call" + std::to_string(n);
		// Calls are numbered from 0 without gaps, so the first missing number ends the list. A
		// call without arguments still counts: its file exists but is empty.
		if(!test_exists(Base))
			break;
		CHelperCall Call;
		std::istringstream Lines(test_read_file(Base));
		std::string Line;
		while(std::getline(Lines, Line))
			Call.m_Args.push_back(UnescapeLine(Line));
		Call.m_Cwd = test_read_file(Base + ".cwd");
		while(!Call.m_Cwd.empty() && Call.m_Cwd.back() == '\n')
			Call.m_Cwd.pop_back();
		vCalls.push_back(Call);
	}
	return vCalls;
}

// Helpers may still be running when the program has ended, so this polls every 10 ms, for about 30
// seconds at most. On timeout it returns the calls found so far, so callers must check the size. A
// Count of 0 returns at once and doesn't prove that no call comes later.
std::vector<CHelperCall> e2e_await_helper_calls(const std::string &Folder, const std::string &Name, size_t Count)
{
	std::vector<CHelperCall> vCalls = e2e_helper_calls(Folder, Name);
	for(int Round = 0; Round < 3000 && vCalls.size() < Count; Round++)
	{
		usleep(10000);
		vCalls = e2e_helper_calls(Folder, Name);
	}
	return vCalls;
}

// The dynamic loader loads an LD_PRELOAD library ahead of the program's other libraries, so its
// functions are found first.
std::vector<std::string> e2e_open_hook_env(const std::string &Setting)
{
	return {std::string("LD_PRELOAD=") + TEST_OPEN_HOOK, Setting};
}

// Decided when the tests are compiled; pWhy is written only when the answer is false.
bool e2e_open_hook_usable(std::string *pWhy)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	*pWhy = "a sanitizer's runtime must be the first library of the program";
	return false;
#else
	(void)pWhy;
	return true;
#endif
}

// On success the mount hides what Folder held until e2e_unmount; on failure pWhy tells the reason.
bool e2e_mount_small_tmpfs(const std::string &Folder, size_t Bytes, std::string *pWhy)
{
	if(geteuid() != 0)
	{
		*pWhy = "mounting a tmpfs needs root";
		return false;
	}
	std::string Data = "size=" + std::to_string(Bytes) + ",mode=0777";
	if(mount("tmpfs", Folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, Data.c_str()) != 0)
	{
		*pWhy = std::string("mount of a tmpfs failed: ") + strerror(errno);
		return false;
	}
	return true;
}

void e2e_unmount(const std::string &Folder)
{
	// A plain unmount fails while something still uses the folder; the lazy one detaches it at
	// once and finishes when the last use ends.
	if(umount(Folder.c_str()) != 0)
		umount2(Folder.c_str(), MNT_DETACH);
}

// The Extracted folder is deliberately not among those made here: tests check whether a run
// creates it.
CSandbox::CSandbox(E2eBuild Build) :
	m_Root("pictorake-e2e")
{
	m_ProgramFolder = m_Root / "prog";
	m_MapFolder = m_Root / "maps";
	m_FakeBin = m_Root / "bin";
	test_make_folders(m_ProgramFolder);
	test_make_folders(m_MapFolder);
	test_make_folders(m_FakeBin);
	e2e_write_fake_helpers(m_FakeBin);
	m_Program = e2e_install_program(m_ProgramFolder, "pictorake", Build);
}

std::string CSandbox::Extracted(const std::string &Relative) const
{
	return m_ProgramFolder + "/Extracted" + (Relative.empty() ? "" : "/" + Relative);
}

CProcessResult CSandbox::Run(const std::vector<std::string> &Args, CRunOptions Options) const
{
	CStartedProcess Process = Start(Args, std::move(Options));
	return test_wait_process(Process);
}

// Options is a private copy, so the defaults filled in here don't reach the caller. Filling m_Cwd
// also makes the map folder the HOME, unless m_Home is set.
CStartedProcess CSandbox::Start(const std::vector<std::string> &Args, CRunOptions Options) const
{
	if(Options.m_Cwd.empty())
		Options.m_Cwd = m_MapFolder;
	if(Options.m_FakeBin.empty())
		Options.m_FakeBin = m_FakeBin;
	// The thread count the suite runs under reaches the program, unless the
	// test sets its own.
	const char *pThreads = getenv("PICTORAKE_THREADS");
	// The 18 characters compared include the equals sign, so a longer variable name with the same
	// beginning doesn't match.
	bool Own = std::any_of(Options.m_ExtraEnv.begin(), Options.m_ExtraEnv.end(),
		[](const std::string &Entry) { return Entry.compare(0, 18, "PICTORAKE_THREADS=") == 0; });
	if(pThreads && !Own)
		Options.m_ExtraEnv.push_back(std::string("PICTORAKE_THREADS=") + pThreads);
	return test_start_process(e2e_run_spec(m_Program, Args, Options));
}

CPicture e2e_picture(const std::string &Name, unsigned Width, unsigned Height, unsigned Seed)
{
	return CPicture{Name, Width, Height, test_pattern_pixels(Width, Height, Seed)};
}

// The trace adds the path to each failure reported by the checks called below.
void e2e_expect_picture(const std::string &Path, const CPicture &Pic)
{
	SCOPED_TRACE(Path);
	test_expect_tool_png(test_decode_png_file(Path), Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
}
