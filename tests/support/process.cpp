#include "process.h"

#include "files.h"
#include "temp_folder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TEST_PEAK_LAUNCHER
#error "TEST_PEAK_LAUNCHER must name the built test_peak_launcher"
#endif

namespace
{

// Reads both pipes until they end, at once so that neither can fill up.
void Drain(int OutFd, int ErrFd, std::string *pOut, std::string *pErr)
{
	struct pollfd aFds[2] = {{OutFd, POLLIN, 0}, {ErrFd, POLLIN, 0}};
	std::string *apTargets[2] = {pOut, pErr};
	int Open = 2;
	while(Open > 0)
	{
		if(poll(aFds, 2, -1) < 0)
		{
			if(errno == EINTR)
				continue;
			break;
		}
		for(int i = 0; i < 2; i++)
		{
			if(aFds[i].fd < 0 || !(aFds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char aChunk[4096];
			ssize_t Got = read(aFds[i].fd, aChunk, sizeof(aChunk));
			if(Got > 0)
				apTargets[i]->append(aChunk, size_t(Got));
			else if(Got == 0 || errno != EINTR)
			{
				close(aFds[i].fd);
				aFds[i].fd = -1;
				Open--;
			}
		}
	}
}

// Reads a pipe until it ends and closes it.
void DrainOne(int Fd, std::string *pTarget)
{
	char aChunk[256];
	ssize_t Got;
	while((Got = read(Fd, aChunk, sizeof(aChunk))) > 0 || (Got < 0 && errno == EINTR))
	{
		if(Got > 0)
			pTarget->append(aChunk, size_t(Got));
	}
	close(Fd);
}

// Fills the pipe that `Fd` writes to, so that a further write waits; the
// bytes written, or -1 on failure.
long long FillPipe(int Fd)
{
	const int Flags = fcntl(Fd, F_GETFL);
	if(Flags < 0 || fcntl(Fd, F_SETFL, Flags | O_NONBLOCK) != 0)
		return -1;
	long long Written = 0;
	bool Full = true;
	char aChunk[4096];
	memset(aChunk, '.', sizeof(aChunk));
	// Whole chunks first, then single bytes into whatever room they left.
	for(size_t Size : {sizeof(aChunk), size_t(1)})
	{
		ssize_t Got;
		while((Got = write(Fd, aChunk, Size)) > 0 || (Got < 0 && errno == EINTR))
			Written += Got > 0 ? Got : 0;
		Full = Full && Got < 0 && errno == EAGAIN;
	}
	if(fcntl(Fd, F_SETFL, Flags) != 0 || !Full)
		return -1;
	return Written;
}

void ClosePair(int aFds[2])
{
	if(aFds[0] >= 0)
		close(aFds[0]);
	if(aFds[1] >= 0)
		close(aFds[1]);
}

// Enters the folder `pPath` names one component at a time, for a path too
// long for a single chdir; `pPath` is cut up on the way. Only chdir: it runs
// in a forked child.
bool ChdirStepwise(char *pPath)
{
	if(*pPath == '/' && chdir("/") != 0)
		return false;
	while(*pPath)
	{
		while(*pPath == '/')
			pPath++;
		char *pEnd = pPath;
		while(*pEnd && *pEnd != '/')
			pEnd++;
		const bool Last = *pEnd == '\0';
		*pEnd = '\0';
		if(*pPath && chdir(pPath) != 0)
			return false;
		pPath = Last ? pEnd : pEnd + 1;
	}
	return true;
}

// Kills and collects a program nobody waited for.
void EndUnwaited(CStartedProcess &Process)
{
	if(Process.m_Pid > 0)
	{
		kill(Process.m_OwnProcessGroup ? -Process.m_Pid : Process.m_Pid, SIGKILL);
		test_wait_process(Process);
	}
}

// Closes a descriptor the child no longer needs, unless it became one of its
// standard streams.
void CloseExtra(int Fd)
{
	if(Fd > STDERR_FILENO)
		close(Fd);
}

} // namespace

CStartedProcess::CStartedProcess(CStartedProcess &&Other) noexcept
{
	*this = std::move(Other);
}

CStartedProcess &CStartedProcess::operator=(CStartedProcess &&Other) noexcept
{
	if(this != &Other)
	{
		EndUnwaited(*this);
		m_Pid = Other.m_Pid;
		m_OwnProcessGroup = Other.m_OwnProcessGroup;
		m_OutFd = Other.m_OutFd;
		m_ErrFd = Other.m_ErrFd;
		m_ErrAhead = Other.m_ErrAhead;
		m_ReportFd = Other.m_ReportFd;
		m_OutFile = std::move(Other.m_OutFile);
		m_ErrFile = std::move(Other.m_ErrFile);
		Other.m_Pid = -1;
		Other.m_OutFd = -1;
		Other.m_ErrFd = -1;
		Other.m_ReportFd = -1;
	}
	return *this;
}

CStartedProcess::~CStartedProcess()
{
	EndUnwaited(*this);
}

CStartedProcess test_start_process(const CProcessSpec &Spec)
{
	CStartedProcess Process;
	if(Spec.m_Argv.empty())
		return Process;
	const bool ToFiles = !Spec.m_OutFile.empty();
	// One stream for both shares one file offset, so neither overwrites the
	// other.
	const bool OneStream = Spec.m_ErrToOut || (ToFiles && Spec.m_ErrFile.empty());
	std::string Program = Spec.m_Program.empty() ? Spec.m_Argv[0] : Spec.m_Program;

	// Close-on-exec, so that a program another thread starts meanwhile cannot
	// hold them open; the child clears the flag on the report's write end,
	// which the launcher inherits.
	int aOut[2] = {-1, -1}, aErr[2] = {-1, -1}, aReport[2] = {-1, -1};
	if((!ToFiles && (pipe2(aOut, O_CLOEXEC) != 0 || pipe2(aErr, O_CLOEXEC) != 0)) || (Spec.m_MeasurePeakMemory && pipe2(aReport, O_CLOEXEC) != 0))
	{
		ClosePair(aOut);
		ClosePair(aErr);
		ClosePair(aReport);
		return Process;
	}
	long long ErrAhead = 0;
	if(Spec.m_ErrPipeFull && (ToFiles || OneStream || (ErrAhead = FillPipe(aErr[1])) <= 0))
	{
		ClosePair(aOut);
		ClosePair(aErr);
		ClosePair(aReport);
		return Process;
	}

	// Everything the child needs is built before the fork.
	std::vector<std::string> vArgv = Spec.m_Argv;
	if(Spec.m_MeasurePeakMemory)
	{
		vArgv.insert(vArgv.begin(), {TEST_PEAK_LAUNCHER, std::to_string(aReport[1]), Program});
		Program = TEST_PEAK_LAUNCHER;
	}
	std::vector<std::string> vEnv = Spec.m_Env;
	std::vector<char> vCwd(Spec.m_Cwd.begin(), Spec.m_Cwd.end());
	vCwd.push_back('\0');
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
		if(Spec.m_OwnProcessGroup)
			setpgid(0, 0);
		int NullFd = open("/dev/null", O_RDONLY);
		int OutFd = ToFiles ? open(Spec.m_OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : aOut[1];
		int ErrFd = OneStream ? OutFd : (ToFiles ? open(Spec.m_ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : aErr[1]);
		if(NullFd < 0 || OutFd < 0 || ErrFd < 0 || dup2(NullFd, STDIN_FILENO) < 0 || dup2(OutFd, STDOUT_FILENO) < 0 || dup2(ErrFd, STDERR_FILENO) < 0)
			_exit(126);
		if(aReport[1] >= 0 && fcntl(aReport[1], F_SETFD, 0) != 0)
			_exit(126);
		CloseExtra(NullFd);
		if(ToFiles)
		{
			CloseExtra(OutFd);
			if(ErrFd != OutFd)
				CloseExtra(ErrFd);
		}
		ClosePair(aOut);
		ClosePair(aErr);
		for(int Sig : {SIGINT, SIGTERM, SIGHUP})
			signal(Sig, SIG_DFL);
		sigset_t Empty;
		sigemptyset(&Empty);
		sigprocmask(SIG_SETMASK, &Empty, nullptr);
		if(!Spec.m_Cwd.empty() && chdir(Spec.m_Cwd.c_str()) != 0 && (errno != ENAMETOOLONG || !ChdirStepwise(vCwd.data())))
			_exit(126);
		if(Spec.m_FileSizeLimit >= 0)
		{
			if(!Spec.m_KeepFileSizeSignal)
				signal(SIGXFSZ, SIG_IGN); // stays ignored across exec
			struct rlimit Limit;
			getrlimit(RLIMIT_FSIZE, &Limit);
			Limit.rlim_cur = rlim_t(Spec.m_FileSizeLimit);
			if(setrlimit(RLIMIT_FSIZE, &Limit) != 0)
				_exit(126);
		}
		if(Spec.m_AddressSpaceLimit >= 0)
		{
			struct rlimit Limit;
			getrlimit(RLIMIT_AS, &Limit);
			Limit.rlim_cur = rlim_t(Spec.m_AddressSpaceLimit);
			if(setrlimit(RLIMIT_AS, &Limit) != 0)
				_exit(126);
		}
		if(Spec.m_OpenFileLimit >= 0)
		{
			struct rlimit Limit;
			getrlimit(RLIMIT_NOFILE, &Limit);
			Limit.rlim_cur = rlim_t(Spec.m_OpenFileLimit);
			if(setrlimit(RLIMIT_NOFILE, &Limit) != 0)
				_exit(126);
		}
		execve(Program.c_str(), vpArgv.data(), vpEnv.data());
		_exit(127);
	}
	if(aOut[1] >= 0)
		close(aOut[1]);
	if(aErr[1] >= 0)
		close(aErr[1]);
	if(aReport[1] >= 0)
		close(aReport[1]);
	if(Pid < 0)
	{
		if(aOut[0] >= 0)
			close(aOut[0]);
		if(aErr[0] >= 0)
			close(aErr[0]);
		if(aReport[0] >= 0)
			close(aReport[0]);
		return Process;
	}
	Process.m_Pid = Pid;
	Process.m_OwnProcessGroup = Spec.m_OwnProcessGroup;
	Process.m_OutFd = aOut[0];
	Process.m_ErrFd = aErr[0];
	Process.m_ErrAhead = size_t(ErrAhead);
	Process.m_ReportFd = aReport[0];
	if(ToFiles)
	{
		Process.m_OutFile = Spec.m_OutFile;
		if(!OneStream)
			Process.m_ErrFile = Spec.m_ErrFile;
	}
	return Process;
}

bool test_process_ended(const CStartedProcess &Process)
{
	if(Process.m_Pid <= 0)
		return true;
	siginfo_t Info;
	memset(&Info, 0, sizeof(Info));
	int Got;
	while((Got = waitid(P_PID, id_t(Process.m_Pid), &Info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR)
	{
	}
	// With WNOHANG a child still running leaves si_pid at zero.
	return Got < 0 || Info.si_pid == Process.m_Pid;
}

CProcessResult test_wait_process(CStartedProcess &Process)
{
	CProcessResult Result;
	if(Process.m_Pid <= 0)
		return Result;
	const pid_t Pid = Process.m_Pid;
	Process.m_Pid = -1;
	Result.m_Started = true;
	if(Process.m_OutFd >= 0 && Process.m_ErrFd >= 0)
	{
		Drain(Process.m_OutFd, Process.m_ErrFd, &Result.m_Out, &Result.m_Err);
		Result.m_Err.erase(0, Process.m_ErrAhead);
	}
	Process.m_OutFd = -1;
	Process.m_ErrFd = -1;
	const int ReportFd = Process.m_ReportFd;
	Process.m_ReportFd = -1;
	int Status = 0;
	while(waitpid(Pid, &Status, 0) < 0)
	{
		if(errno != EINTR)
		{
			if(ReportFd >= 0)
				close(ReportFd);
			return Result;
		}
	}
	if(!Process.m_OutFile.empty())
		Result.m_Out = test_read_file(Process.m_OutFile);
	if(!Process.m_ErrFile.empty())
		Result.m_Err = test_read_file(Process.m_ErrFile);
	if(ReportFd >= 0)
	{
		// The launcher has ended, and the program's copy of the write end was
		// closed at its exec: the report is whole.
		std::string Report;
		DrainOne(ReportFd, &Report);
		int ProgramStatus = 0;
		long MaxRssKib = 0;
		if(WIFEXITED(Status) && WEXITSTATUS(Status) == 0 && sscanf(Report.c_str(), "%d %ld", &ProgramStatus, &MaxRssKib) == 2)
		{
			Status = ProgramStatus;
			Result.m_MaxRssKib = MaxRssKib;
		}
	}
	if(WIFEXITED(Status))
		Result.m_ExitStatus = WEXITSTATUS(Status);
	else if(WIFSIGNALED(Status))
		Result.m_Signal = WTERMSIG(Status);
	return Result;
}

CProcessResult test_run_process(const CProcessSpec &Spec)
{
	CStartedProcess Process = test_start_process(Spec);
	return test_wait_process(Process);
}

const std::string &test_system_tools_folder()
{
	// What shell scripts standing in for desktop helpers commonly call. Never
	// a desktop program: a fake that is missing must stay missing.
	static const char *const s_apTools[] = {"bash", "sh", "cat", "mv", "cp", "rm", "ln", "mkdir", "rmdir", "touch", "printf",
		"echo", "env", "true", "false", "test", "sleep", "pwd", "ls", "head", "tail", "wc", "tr", "cut", "sort", "grep", "sed",
		"dirname", "basename", "readlink", "realpath", "chmod", "stat", "date", "kill", "id", "seq", "tee", "od", "uname"};
	// Made once, on first use; runs on several test threads share it.
	static const std::unique_ptr<CTempFolder> s_pFolder = [] {
		std::unique_ptr<CTempFolder> pTools(new CTempFolder("pictorake-tools"));
		for(const char *pTool : s_apTools)
		{
			for(const char *pFolder : {"/usr/bin", "/bin"})
			{
				std::string Real = std::string(pFolder) + "/" + pTool;
				if(access(Real.c_str(), X_OK) == 0)
				{
					if(symlink(Real.c_str(), pTools->Path(pTool).c_str()) != 0)
						fprintf(stderr, "cannot link %s into %s: %s\n", Real.c_str(), pTools->Path().c_str(), strerror(errno));
					break;
				}
			}
		}
		return pTools;
	}();
	return s_pFolder->Path();
}
