// The test support library: the process runner, the tree listing and the
// temporary folder's in-place writes, which every other test leans on.
#include "support/files.h"
#include "support/process.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

CProcessSpec Shell(const std::string &Script)
{
	CProcessSpec Spec;
	Spec.m_Argv = {"/bin/sh", "-c", Script};
	Spec.m_Env = {"PATH=" + test_system_tools_folder()};
	return Spec;
}

} // namespace

TEST(SupportProcess, HowTheProgramEnded)
{
	struct CCase
	{
		const char *m_pScript;
		int m_ExitStatus;
		int m_Signal;
		std::string m_Out;
		std::string m_Err;
	};
	const CCase aCases[] = {
		{"printf out; printf err >&2", 0, 0, "out", "err"},
		{"exit 3", 3, 0, "", ""},
		{"exit 255", 255, 0, "", ""},
		{"printf before; kill -TERM $$", -1, SIGTERM, "before", ""},
		{"read line || printf 'no input'", 0, 0, "no input", ""},
		{"printf '%s' \"${HOME-unset}\"", 0, 0, "unset", ""},
	};
	// Started directly, and by the launcher that takes the peak memory.
	for(bool Measure : {false, true})
	{
		for(const CCase &Case : aCases)
		{
			SCOPED_TRACE(std::string(Case.m_pScript) + (Measure ? ", peak memory taken" : ""));
			CProcessSpec Spec = Shell(Case.m_pScript);
			Spec.m_MeasurePeakMemory = Measure;
			CProcessResult Result = test_run_process(Spec);
			EXPECT_TRUE(Result.m_Started);
			EXPECT_EQ(Result.m_ExitStatus, Case.m_ExitStatus);
			EXPECT_EQ(Result.m_Signal, Case.m_Signal);
			EXPECT_EQ(Result.m_Out, Case.m_Out);
			EXPECT_EQ(Result.m_Err, Case.m_Err);
			EXPECT_EQ(Result.m_MaxRssKib > 0, Measure);
		}
	}
}

// Far more than a pipe holds, on both streams in turn: neither can block the
// program while the other is read.
TEST(SupportProcess, LongOutputOnBothStreams)
{
	CProcessResult Result = test_run_process(Shell("head -c 300000 /dev/zero | tr '\\000' a; head -c 300000 /dev/zero | tr '\\000' b >&2; "
						       "head -c 1000 /dev/zero | tr '\\000' c"));
	EXPECT_EQ(Result.m_ExitStatus, 0);
	EXPECT_EQ(Result.m_Out, std::string(300000, 'a') + std::string(1000, 'c'));
	EXPECT_EQ(Result.m_Err, std::string(300000, 'b'));
}

TEST(SupportProcess, FolderFilesAndLimits)
{
	// Started directly, and by the launcher that takes the peak memory.
	for(bool Measure : {false, true})
	{
		SCOPED_TRACE(Measure ? "peak memory taken" : "started directly");
		CTempFolder Folder;
		CProcessSpec Spec = Shell("pwd -P; printf err >&2; head -c 5000 /dev/zero > big");
		Spec.m_MeasurePeakMemory = Measure;
		Spec.m_Cwd = Folder.Path();
		Spec.m_FileSizeLimit = 1000;
		Spec.m_OutFile = Folder.Path("out.txt");
		Spec.m_ErrFile = Folder.Path("err.txt");
		CProcessResult Result = test_run_process(Spec);
		EXPECT_NE(Result.m_ExitStatus, 0) << "the write past the limit fails";
		EXPECT_EQ(Result.m_Signal, 0) << "and raises no SIGXFSZ";
		EXPECT_EQ(Result.m_Out, Folder.Path() + "\n");
		EXPECT_EQ(Folder.Read("out.txt"), Result.m_Out);
		EXPECT_EQ(Result.m_Err.substr(0, 3), "err");
		EXPECT_EQ(Folder.Read("big").size(), 1000u);

		Spec = Shell("exit 0");
		Spec.m_MeasurePeakMemory = Measure;
		Spec.m_Cwd = Folder.Path("missing");
		EXPECT_EQ(test_run_process(Spec).m_ExitStatus, 126);
		Spec.m_Cwd.clear();
		Spec.m_Argv[0] = Folder.Path("no-such-program");
		EXPECT_EQ(test_run_process(Spec).m_ExitStatus, 127);
	}
}

// The peak is the program's own, whatever the runner holds: a child forked
// straight from this test would count the held pages until its exec. A
// small program stays far below them; one that holds 16 MiB itself (a shell
// variable) shows at least that.
TEST(SupportProcess, PeakMemoryIsTheProgramsOwn)
{
	const long HeldKib = 256 * 1024;
	std::vector<uint8_t> Held(size_t(HeldKib) * 1024, 1); // every page touched
	struct CCase
	{
		const char *m_pScript;
		long m_AtLeastKib;
	};
	const CCase aCases[] = {
		{"exit 0", 1},
		{"x=$(head -c 16777216 /dev/zero | tr '\\000' a); [ ${#x} -eq 16777216 ]", 16 * 1024},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pScript);
		CProcessSpec Spec = Shell(Case.m_pScript);
		Spec.m_MeasurePeakMemory = true;
		CProcessResult Result = test_run_process(Spec);
		EXPECT_EQ(Result.m_ExitStatus, 0);
		EXPECT_GE(Result.m_MaxRssKib, Case.m_AtLeastKib);
		EXPECT_LT(Result.m_MaxRssKib, HeldKib / 2);
	}
	EXPECT_EQ(Held[Held.size() / 2], 1);
}

// A started program runs on until the test lets it end, and is collected with
// its output afterwards; one never collected is ended with its object.
TEST(SupportProcess, StartedProgramRunsUntilCollected)
{
	CTempFolder Folder;
	CProcessSpec Spec = Shell("while [ ! -e go ]; do sleep 0.01; done; printf out; printf err >&2; exit 4");
	Spec.m_Cwd = Folder.Path();
	CStartedProcess Process = test_start_process(Spec);
	ASSERT_GT(Process.m_Pid, 0);
	EXPECT_FALSE(test_process_ended(Process)) << "it waits for the file go";
	Folder.Write("go", std::string());
	while(!test_process_ended(Process))
		usleep(1000);
	EXPECT_TRUE(test_process_ended(Process)) << "asking does not collect it";
	CProcessResult Result = test_wait_process(Process);
	EXPECT_TRUE(Result.m_Started);
	EXPECT_EQ(Result.m_ExitStatus, 4);
	EXPECT_EQ(Result.m_Out, "out");
	EXPECT_EQ(Result.m_Err, "err");
	EXPECT_EQ(Process.m_Pid, -1);
	EXPECT_FALSE(test_wait_process(Process).m_Started) << "a program is collected once";

	// Left running, it is killed and collected when its object goes: no
	// child of that pid is left.
	pid_t Pid = -1;
	{
		CStartedProcess Forgotten = test_start_process(Shell("exec sleep 600"));
		ASSERT_GT(Forgotten.m_Pid, 0);
		CStartedProcess Moved = std::move(Forgotten);
		EXPECT_EQ(Forgotten.m_Pid, -1);
		Pid = Moved.m_Pid;
		EXPECT_GT(Pid, 0);
	}
	siginfo_t Info;
	errno = 0;
	EXPECT_LT(waitid(P_PID, id_t(Pid), &Info, WEXITED | WNOHANG), 0);
	EXPECT_EQ(errno, ECHILD);
}

// The signals that end a run from the console reach the program at their
// defaults even when the caller ignores or blocks them; a program of its own
// process group leads it.
TEST(SupportProcess, SignalsAtTheirDefaultsAndTheProcessGroup)
{
	struct sigaction Ignore, aOld[3];
	memset(&Ignore, 0, sizeof(Ignore));
	Ignore.sa_handler = SIG_IGN;
	const int aSignals[3] = {SIGINT, SIGTERM, SIGHUP};
	for(int i = 0; i < 3; i++)
		sigaction(aSignals[i], &Ignore, &aOld[i]);
	sigset_t Blocked, OldMask;
	sigemptyset(&Blocked);
	sigaddset(&Blocked, SIGHUP);
	sigprocmask(SIG_BLOCK, &Blocked, &OldMask);
	for(int Sig : aSignals)
	{
		SCOPED_TRACE(strsignal(Sig));
		CProcessResult Result = test_run_process(Shell("kill -" + std::to_string(Sig) + " $$; printf survived"));
		EXPECT_EQ(Result.m_Signal, Sig);
		EXPECT_EQ(Result.m_Out, "");
	}
	sigprocmask(SIG_SETMASK, &OldMask, nullptr);
	for(int i = 0; i < 3; i++)
		sigaction(aSignals[i], &aOld[i], nullptr);

	// Field 5 of /proc/<pid>/stat is the process group.
	const char *pGroup = "set -- $(cat /proc/$$/stat); [ \"$5\" = $$ ] && printf leads || printf joins";
	EXPECT_EQ(test_run_process(Shell(pGroup)).m_Out, "joins");
	CProcessSpec Spec = Shell(pGroup);
	Spec.m_OwnProcessGroup = true;
	EXPECT_EQ(test_run_process(Spec).m_Out, "leads");
}

TEST(SupportFiles, TreeListsLinksAsLinks)
{
	CTempFolder Folder;
	ASSERT_TRUE(test_make_folders(Folder.Path("a/b/c")));
	ASSERT_TRUE(test_write_file(Folder.Path("a/b/file"), std::string("x")));
	ASSERT_TRUE(test_write_file(Folder.Path("top"), std::string()));
	ASSERT_EQ(symlink(Folder.Path("a").c_str(), Folder.Path("link").c_str()), 0);
	ASSERT_EQ(symlink(Folder.Path("gone").c_str(), Folder.Path("dangling").c_str()), 0);

	EXPECT_EQ(test_list_tree(Folder.Path()), (std::vector<std::string>{"a/", "a/b/", "a/b/c/", "a/b/file", "dangling", "link", "top"}));
	EXPECT_TRUE(test_exists(Folder.Path("dangling")));
	EXPECT_FALSE(test_is_folder(Folder.Path("link")));
	EXPECT_TRUE(test_list_tree(Folder.Path("missing")).empty());

	test_remove_tree(Folder.Path("link"));
	EXPECT_TRUE(test_exists(Folder.Path("a/b/file"))) << "removing a link leaves what it points at";
	test_remove_tree(Folder.Path("a"));
	EXPECT_EQ(test_list_tree(Folder.Path()), (std::vector<std::string>{"dangling", "top"}));
}

// A reader that holds the file open sees what Write puts there, cut to length.
TEST(SupportFiles, TempFolderWritesInPlace)
{
	CTempFolder Folder;
	const std::string Path = Folder.Write("f", std::string("first content"));
	int Fd = open(Path.c_str(), O_RDONLY);
	ASSERT_GE(Fd, 0);
	EXPECT_EQ(Folder.Write("f", std::string("second")), Path);
	char aBuffer[32] = {};
	ssize_t Got = pread(Fd, aBuffer, sizeof(aBuffer), 0);
	close(Fd);
	EXPECT_EQ(std::string(aBuffer, Got > 0 ? size_t(Got) : 0), "second");
	EXPECT_EQ(Folder.Read("f"), "second");

	std::string Kept = Folder.Path();
	{
		CTempFolder Other;
		EXPECT_NE(Other.Path(), Kept);
		Kept = Other.Path();
		ASSERT_TRUE(test_make_folders(Other.Path("x/y")));
	}
	EXPECT_FALSE(test_exists(Kept)) << "the folder goes with its contents";
}
