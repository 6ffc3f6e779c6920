#include "process.h"

#include "files.h"
#include "temp_folder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Reads both pipes until they end, at once so that neither can fill up.
void drain(int OutFd, int ErrFd, std::string *pOut, std::string *pErr)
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

void close_pair(int aFds[2])
{
	if(aFds[0] >= 0)
		close(aFds[0]);
	if(aFds[1] >= 0)
		close(aFds[1]);
}

} // namespace

CProcessResult test_run_process(const CProcessSpec &Spec)
{
	CProcessResult Result;
	if(Spec.m_Argv.empty())
		return Result;
	const bool ToFiles = !Spec.m_OutFile.empty();
	const std::string &Program = Spec.m_Program.empty() ? Spec.m_Argv[0] : Spec.m_Program;

	// Everything the child needs is built before the fork.
	std::vector<std::string> vArgv = Spec.m_Argv;
	std::vector<std::string> vEnv = Spec.m_Env;
	std::vector<char *> vpArgv, vpEnv;
	for(std::string &Arg : vArgv)
		vpArgv.push_back(&Arg[0]);
	vpArgv.push_back(nullptr);
	for(std::string &Entry : vEnv)
		vpEnv.push_back(&Entry[0]);
	vpEnv.push_back(nullptr);

	int aOut[2] = {-1, -1}, aErr[2] = {-1, -1};
	if(!ToFiles && (pipe(aOut) != 0 || pipe(aErr) != 0))
	{
		close_pair(aOut);
		close_pair(aErr);
		return Result;
	}
	fflush(stdout);
	fflush(stderr);
	pid_t Pid = fork();
	if(Pid == 0)
	{
		int NullFd = open("/dev/null", O_RDONLY);
		int OutFd = ToFiles ? open(Spec.m_OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : aOut[1];
		// One stream for both shares one file offset, so neither overwrites
		// the other.
		bool OneStream = Spec.m_ErrToOut || (ToFiles && Spec.m_ErrFile.empty());
		int ErrFd = OneStream ? OutFd : ToFiles ? open(Spec.m_ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : aErr[1];
		if(NullFd < 0 || OutFd < 0 || ErrFd < 0 || dup2(NullFd, STDIN_FILENO) < 0 || dup2(OutFd, STDOUT_FILENO) < 0 || dup2(ErrFd, STDERR_FILENO) < 0)
			_exit(126);
		if(ToFiles)
		{
			close(OutFd);
			if(ErrFd != OutFd)
				close(ErrFd);
		}
		close_pair(aOut);
		close_pair(aErr);
		if(!Spec.m_Cwd.empty() && chdir(Spec.m_Cwd.c_str()) != 0)
			_exit(126);
		if(Spec.m_FileSizeLimit >= 0)
		{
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
		execve(Program.c_str(), vpArgv.data(), vpEnv.data());
		_exit(127);
	}
	if(aOut[1] >= 0)
		close(aOut[1]);
	if(aErr[1] >= 0)
		close(aErr[1]);
	if(Pid < 0)
	{
		if(aOut[0] >= 0)
			close(aOut[0]);
		if(aErr[0] >= 0)
			close(aErr[0]);
		return Result;
	}
	Result.m_Started = true;
	if(!ToFiles)
		drain(aOut[0], aErr[0], &Result.m_Out, &Result.m_Err);
	int Status = 0;
	struct rusage Usage;
	memset(&Usage, 0, sizeof(Usage));
	while(wait4(Pid, &Status, 0, &Usage) < 0)
	{
		if(errno != EINTR)
			return Result;
	}
	if(ToFiles)
	{
		Result.m_Out = test_read_file(Spec.m_OutFile);
		if(!Spec.m_ErrFile.empty())
			Result.m_Err = test_read_file(Spec.m_ErrFile);
	}
	Result.m_MaxRssKib = Usage.ru_maxrss;
	if(WIFEXITED(Status))
		Result.m_ExitStatus = WEXITSTATUS(Status);
	else if(WIFSIGNALED(Status))
		Result.m_Signal = WTERMSIG(Status);
	return Result;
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
