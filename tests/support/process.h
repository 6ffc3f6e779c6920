// Starts a program with exactly the given arguments and environment and
// collects what it printed and how it ended.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <string>
#include <vector>

struct CProcessSpec
{
	// m_Argv[0] is the program's path (no PATH search) unless m_Program names it.
	std::vector<std::string> m_Argv;
	std::string m_Program;
	// The whole environment, NAME=VALUE each.
	std::vector<std::string> m_Env;
	// Working folder; empty: the caller's.
	std::string m_Cwd;
	// A limit on the size of every file the program writes (RLIMIT_FSIZE,
	// with SIGXFSZ ignored, so a write past it fails with EFBIG); -1: none.
	long long m_FileSizeLimit = -1;
	// A limit on the program's address space in bytes (RLIMIT_AS); -1: none.
	long long m_AddressSpaceLimit = -1;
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
	// Peak resident size of the program, in KiB (ru_maxrss).
	long m_MaxRssKib = 0;
};

// Runs the program with standard input from /dev/null and waits for it. A
// program that cannot be started exits with 127; a working folder that cannot
// be entered or a limit that cannot be set gives 126.
CProcessResult test_run_process(const CProcessSpec &Spec);

// A folder, made once per test process, holding links to the few system tools
// that test scripts (fake desktop helpers) use: a shell, cat, mv, printf and
// the like, and nothing graphical. Put on PATH after a folder of fakes, it
// keeps a run from ever reaching a program the host happens to have installed.
const std::string &test_system_tools_folder();

#endif
