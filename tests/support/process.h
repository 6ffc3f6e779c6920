// Starts a program with exactly the given arguments and environment and
// collects what it printed and how it ended: in one call, or started first
// and collected later by a test that acts on it while it runs.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <string>
#include <vector>

#include <sys/types.h>

struct CProcessSpec
{
	// m_Argv[0] is the program's path (no PATH search) unless m_Program names it.
	std::vector<std::string> m_Argv;
	std::string m_Program;
	// The whole environment, NAME=VALUE each.
	std::vector<std::string> m_Env;
	// Working folder; empty: the caller's. One whose path passes the system's
	// length limit (PATH_MAX) is entered one folder at a time.
	std::string m_Cwd;
	// A limit on the size of every file the program writes (RLIMIT_FSIZE,
	// with SIGXFSZ ignored, so a write past it fails with EFBIG); -1: none.
	long long m_FileSizeLimit = -1;
	// Leaves SIGXFSZ at the caller's action (its default) under the limit, so
	// that the program itself must keep the limit from killing it.
	bool m_KeepFileSizeSignal = false;
	// A limit on the program's address space in bytes (RLIMIT_AS); -1: none.
	long long m_AddressSpaceLimit = -1;
	// A limit on the file descriptors the program may have open at once
	// (RLIMIT_NOFILE, as `ulimit -n`); -1: none.
	long long m_OpenFileLimit = -1;
	// Standard error goes where standard output goes, in one stream, so that
	// their order can be checked.
	bool m_ErrToOut = false;
	// Empty: standard output and standard error are read through pipes until
	// every writer has closed them. Otherwise they go to these two files, read
	// back once the program has ended; for programs that leave background
	// processes holding their output open (a server they start), whose pipes
	// would never close.
	std::string m_OutFile;
	std::string m_ErrFile;
	// The program leads a process group of its own, so that it can be ended
	// together with every process it started (kill(-pid, ...)).
	bool m_OwnProcessGroup = false;
	// Standard error's pipe is full when the program starts: its first write
	// there waits until test_wait_process reads the pipe, so that a test can
	// act on the run while it is held at that point. What filled the pipe is
	// not part of m_Err. For pipes only (no m_OutFile, no m_ErrToOut).
	bool m_ErrPipeFull = false;
	// Takes the program's peak resident size (CProcessResult::m_MaxRssKib).
	// A forked child counts the pages it shares with the runner until exec,
	// so the program is started by a small launcher of the test support,
	// forked from there and waited for by it: the process started (its pid,
	// its process group) is that launcher, and a signal sent to it does not
	// reach the program. For runs that are only waited for.
	bool m_MeasurePeakMemory = false;
};

struct CProcessResult
{
	bool m_Started = false; // false when no child could be made at all
	std::string m_Out;
	std::string m_Err;
	// Exit status when the program exited (0 to 255), otherwise -1.
	int m_ExitStatus = -1;
	// Signal that ended the program, or 0.
	int m_Signal = 0;
	// Peak resident size of the program itself, in KiB (its ru_maxrss, with
	// the programs it waited for), when m_MeasurePeakMemory asked for it; otherwise 0.
	long m_MaxRssKib = 0;
};

// A program started by test_start_process, until test_wait_process has
// collected it. One that is never collected (a test that stopped early) is
// killed, with its process group when it leads one, and collected when the
// object goes.
struct CStartedProcess
{
	pid_t m_Pid = -1; // -1 when no child could be made
	bool m_OwnProcessGroup = false;
	// Read ends of the output pipes, or -1 when the output goes to files.
	int m_OutFd = -1;
	int m_ErrFd = -1;
	// Bytes put in standard error's pipe before the program started, which
	// are not part of its output (see m_ErrPipeFull).
	size_t m_ErrAhead = 0;
	// Read end of the launcher's report, or -1 (see m_MeasurePeakMemory).
	int m_ReportFd = -1;
	// The files read back once the program has ended; empty: none.
	std::string m_OutFile;
	std::string m_ErrFile;

	CStartedProcess() = default;
	CStartedProcess(CStartedProcess &&Other) noexcept;
	CStartedProcess &operator=(CStartedProcess &&Other) noexcept;
	CStartedProcess(const CStartedProcess &) = delete;
	CStartedProcess &operator=(const CStartedProcess &) = delete;
	~CStartedProcess();
};

// Starts the program with standard input from /dev/null and returns at once.
// It starts with SIGINT, SIGTERM and SIGHUP at their default actions and no
// signal blocked, whatever the caller has. A program that cannot be started
// exits with 127; a working folder that cannot be entered or a limit that
// cannot be set gives 126.
CStartedProcess test_start_process(const CProcessSpec &Spec);
// Whether the program has ended (or is no child of ours any more), without
// collecting it: test_wait_process still gives how it ended.
bool test_process_ended(const CStartedProcess &Process);
// Reads the program's output until every writer has closed it (or, for
// files, once it has ended), waits for its end and collects it.
CProcessResult test_wait_process(CStartedProcess &Process);

// Starts the program and waits for it.
CProcessResult test_run_process(const CProcessSpec &Spec);

// A folder, made once per test process, holding links to the few system tools
// that test scripts (fake desktop helpers) use: a shell, cat, mv, printf and
// the like, and nothing graphical. Put on PATH after a folder of fakes, it
// keeps a run from ever reaching a program the host happens to have installed.
const std::string &test_system_tools_folder();

#endif
