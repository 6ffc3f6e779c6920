// The POSIX platform unit: box texts for the desktop helpers, the reasons
// plat_replace_file gives and the lock on its temporary file, folders made
// while others remove them.
#include <platform/files.h>
#include <platform/posix_internal.h>
#include <platform/threads.h>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// A child process that is killed and collected should the test stop early.
struct CChild
{
	pid_t m_Pid = -1;
	~CChild()
	{
		if(m_Pid > 0)
		{
			kill(m_Pid, SIGKILL);
			waitpid(m_Pid, nullptr, 0);
		}
	}
};

void StopSelf(int)
{
	raise(SIGSTOP);
}

std::vector<std::string> FolderEntries(const std::string &Folder)
{
	std::vector<std::string> vEntries;
	for(const auto &Entry : std::filesystem::directory_iterator(Folder))
		vEntries.push_back(Entry.path().filename().string());
	std::sort(vEntries.begin(), vEntries.end());
	return vEntries;
}

} // namespace

TEST(PlatformBoxText, LongRunsAreBroken)
{
	struct CCase
	{
		const char *m_pName;
		std::string m_Text;
		size_t m_Limit;
		std::string m_Expected;
	};
	const std::string U = "\xc3\xa9"; // one character, two bytes
	const std::vector<CCase> aCases = {
		{"short words stay", "one two three", 5, "one two three"},
		{"a run of exactly the limit stays", "abcde fghij", 5, "abcde fghij"},
		{"one more breaks it", "abcdef", 5, "abcde\nf"},
		{"every limit of a long run", "aaaaaaaaaaaa", 5, "aaaaa\naaaaa\naa"},
		{"line ends and tabs end a run", "abcd\nefgh\tijkl", 4, "abcd\nefgh\tijkl"},
		{"punctuation counts", "'abc'...", 4, "'abc\n'..."},
		{"a UTF-8 sequence counts once and is never split", U + U + U + U + U + U, 5, U + U + U + U + U + "\n" + U},
		{"a trailing line end stays", "abc\n", 2, "ab\nc\n"},
		{"empty", "", 5, ""},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pName);
		EXPECT_EQ(posix_internal::box_break_long_runs(Case.m_Text.c_str(), Case.m_Limit), Case.m_Expected);
	}
}

TEST(PlatformBoxText, KdialogShowsTextLiterally)
{
	struct CCase
	{
		std::string m_Text;
		std::string m_Expected;
	};
	const std::vector<CCase> aCases = {
		{"plain", "<qt>plain</qt>"},
		{"x<b>B</b>&amp;.map", "<qt>x&lt;b&gt;B&lt;/b&gt;&amp;amp;.map</qt>"},
		{"'q' \"d\"", "<qt>&#39;q&#39; &quot;d&quot;</qt>"},
		{"two\nlines\n", "<qt>two<br>lines<br></qt>"},
		{"a  b   c", "<qt>a &nbsp;b &nbsp;&nbsp;c</qt>"},
		{" lead", "<qt>&nbsp;lead</qt>"},
		{"", "<qt></qt>"},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_Text);
		EXPECT_EQ(posix_internal::kdialog_literal(Case.m_Text.c_str()), Case.m_Expected);
	}
}

// A failed write says why in the system's words, and leaves the folder as it
// was: the older file whole, no temporary file.
TEST(PlatformReplaceFile, FailuresGiveTheSystemsReason)
{
	CTempFolder Folder;
	const std::string Target = Folder.Path("out.png");
	Folder.Write("out.png", std::string("older"));

	std::string Error = "untouched";
	EXPECT_EQ(plat_replace_file(Target.c_str(), "new", 3, &Error), PLAT_WRITE_DONE);
	EXPECT_EQ(Folder.Read("out.png"), "new");
	EXPECT_EQ(Error, "untouched");

	// Too large for the process's file-size limit.
	struct rlimit Saved;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Saved), 0);
	struct rlimit Limited = Saved;
	Limited.rlim_cur = 1024;
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Limited), 0);
	std::string Big(4096, 'x');
	const plat_write_result Written = plat_replace_file(Target.c_str(), Big.data(), Big.size(), &Error);
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Saved), 0);
	EXPECT_EQ(Written, PLAT_WRITE_FAILED);
	EXPECT_EQ(Error, "File too large");
	EXPECT_EQ(Folder.Read("out.png"), "new");

	// A folder that does not exist, and one that does.
	EXPECT_EQ(plat_replace_file(Folder.Path("missing/out.png").c_str(), "x", 1, &Error), PLAT_WRITE_FOLDER_MISSING);
	EXPECT_EQ(Error, "No such file or directory");
	EXPECT_EQ(plat_replace_file(Folder.Path("out.png").c_str(), "new", 3, &Error), PLAT_WRITE_DONE);
	// A null error pointer is allowed.
	EXPECT_EQ(plat_replace_file(Folder.Path("missing/out.png").c_str(), "x", 1, nullptr), PLAT_WRITE_FOLDER_MISSING);

	// A folder that cannot be written (root may write anywhere).
	if(geteuid() != 0)
	{
		const std::string Locked = Folder.Path("locked");
		ASSERT_EQ(mkdir(Locked.c_str(), 0555), 0);
		EXPECT_EQ(plat_replace_file((Locked + "/out.png").c_str(), "x", 1, &Error), PLAT_WRITE_FAILED);
		EXPECT_EQ(Error, "Permission denied");
	}

	std::vector<std::string> vLeft;
	for(const auto &Entry : std::filesystem::directory_iterator(Folder.Path("")))
		vLeft.push_back(Entry.path().filename().string());
	std::sort(vLeft.begin(), vLeft.end());
	EXPECT_EQ(vLeft, geteuid() != 0 ? (std::vector<std::string>{"locked", "out.png"}) : std::vector<std::string>{"out.png"});
}

// While the temporary file is being written, its lock is held: another run
// that finds it takes it for a live writer's, whatever its age. The writer is
// a child process held still in the middle of its write: the file-size limit
// fails the write, and its signal stops the child there.
TEST(PlatformReplaceFile, TemporaryFileIsLockedWhileWritten)
{
	CTempFolder Folder;
	const std::string Target = Folder.Path("out.png");
	const std::string Big(64 << 10, 'x');
	CChild Writer;
	Writer.m_Pid = fork();
	if(Writer.m_Pid == 0)
	{
		// The first write sets up the process's signal handling, over which
		// the stop goes.
		if(plat_replace_file(Target.c_str(), "older", 5, nullptr) != PLAT_WRITE_DONE)
			_exit(2);
		struct sigaction Stop;
		memset(&Stop, 0, sizeof(Stop));
		Stop.sa_handler = StopSelf;
		struct rlimit Limit;
		if(sigaction(SIGXFSZ, &Stop, nullptr) != 0 || getrlimit(RLIMIT_FSIZE, &Limit) != 0)
			_exit(2);
		Limit.rlim_cur = 1024;
		if(setrlimit(RLIMIT_FSIZE, &Limit) != 0)
			_exit(2);
		_exit(plat_replace_file(Target.c_str(), Big.data(), Big.size(), nullptr) == PLAT_WRITE_DONE ? 3 : 0);
	}
	ASSERT_GT(Writer.m_Pid, 0);
	int Status = 0;
	ASSERT_EQ(waitpid(Writer.m_Pid, &Status, WUNTRACED), Writer.m_Pid);
	ASSERT_TRUE(WIFSTOPPED(Status)) << "status " << Status;

	const std::vector<std::string> vEntries = FolderEntries(Folder.Path(""));
	const std::string Prefix = ".pictorake-" + std::to_string(Writer.m_Pid) + "-";
	ASSERT_EQ(vEntries.size(), 2u);
	ASSERT_EQ(vEntries[0].rfind(Prefix, 0), 0u) << vEntries[0];
	const std::string Temporary = Folder.Path(vEntries[0]);
	struct stat Written;
	ASSERT_EQ(stat(Temporary.c_str(), &Written), 0);
	EXPECT_EQ(Written.st_size, 1024) << "held in the middle of its write";
	const int Fd = open(Temporary.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(Fd, 0);
	const int Locked = flock(Fd, LOCK_EX | LOCK_NB);
	const int Why = errno;
	close(Fd);
	EXPECT_EQ(Locked, -1) << "the writer holds no lock on its temporary file";
	if(Locked == -1)
	{
		EXPECT_EQ(Why, EWOULDBLOCK);
	}

	ASSERT_EQ(kill(Writer.m_Pid, SIGCONT), 0);
	ASSERT_EQ(waitpid(Writer.m_Pid, &Status, 0), Writer.m_Pid);
	Writer.m_Pid = -1;
	EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "status " << Status;
	// The failed write took its temporary file with it.
	EXPECT_EQ(FolderEntries(Folder.Path("")), std::vector<std::string>{"out.png"});
	EXPECT_EQ(Folder.Read("out.png"), "older");
}

// Another process makes and removes the folder over and over: each attempt
// meets it there, or gone, or gone between the attempt and the look at what
// is there. None of them is a failure, and a file in the way still is.
TEST(PlatformMakeFolder, FolderThatComesAndGoesIsNeverAFailure)
{
	CTempFolder Folder;
	const std::string Path = Folder.Path("out");
	std::atomic<bool> Done(false);
	std::thread Other([&] {
		while(!Done)
		{
			mkdir(Path.c_str(), 0777);
			rmdir(Path.c_str());
		}
	});
	int Failed = 0;
	std::string Error;
	for(int i = 0; i < 10000; i++)
	{
		if(plat_make_folder(Path.c_str(), &Error) == PLAT_FOLDER_FAILED)
			Failed++;
		rmdir(Path.c_str());
	}
	Done = true;
	Other.join();
	EXPECT_EQ(Failed, 0) << Error;

	Folder.Write("file", std::string("x"));
	EXPECT_EQ(plat_make_folder(Folder.Path("file").c_str(), &Error), PLAT_FOLDER_FAILED);
	EXPECT_EQ(Error, "a file of that name is in the way");
	ASSERT_EQ(symlink("nowhere", Folder.Path("dangling").c_str()), 0);
	EXPECT_EQ(plat_make_folder(Folder.Path("dangling").c_str(), &Error), PLAT_FOLDER_FAILED);
	EXPECT_EQ(Error, "a file of that name is in the way");
}

// A cgroup's CPU quota as CPUs: the quota over the period, rounded up; no
// limit, or a text that is none, gives 0.
TEST(PlatformCpus, QuotaAsCpus)
{
	struct CCase
	{
		const char *m_pText;
		int m_Cpus;
	};
	const CCase aCases[] = {
		{"max 100000", 0},
		{"200000 100000", 2},
		{"150000 100000", 2},
		{"50000 100000", 1},
		{"100000 100000", 1},
		{"1600000 100000", 16},
		{"-1 100000", 0}, // the older interface's "no limit"
		{"100000 0", 0},
		{"", 0},
		{"200000", 0},
		{"200000 100000 x", 0},
	};
	for(const CCase &Case : aCases)
	{
		SCOPED_TRACE(Case.m_pText);
		EXPECT_EQ(posix_internal::cpu_quota_limit(Case.m_pText), Case.m_Cpus);
	}
	EXPECT_EQ(posix_internal::cpu_quota_limit(nullptr), 0);
	EXPECT_GE(plat_cpu_count(), 1);
}
