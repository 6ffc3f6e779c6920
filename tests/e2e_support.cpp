// Support for end-to-end tests (see e2e_support.h).
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PICTORAKE_EXE
#error "PICTORAKE_EXE must name the built program"
#endif

CTempFolder::CTempFolder()
{
	const char *pBase = getenv("TMPDIR");
	std::string Template = std::string(pBase && pBase[0] ? pBase : "/tmp") + "/pictorake-e2e-XXXXXX";
	std::vector<char> Buffer(Template.begin(), Template.end());
	Buffer.push_back('\0');
	if(!mkdtemp(Buffer.data()))
	{
		fprintf(stderr, "e2e: cannot make a temporary folder from %s: %s\n", Template.c_str(), strerror(errno));
		abort();
	}
	// Resolved, so that it compares equal to the folders programs report.
	char *pReal = realpath(Buffer.data(), nullptr);
	m_Path = pReal ? pReal : Buffer.data();
	free(pReal);
}

CTempFolder::~CTempFolder()
{
	e2e_remove_tree(m_Path);
}

namespace
{

int remove_entry(const char *pPath, const struct stat *, int, struct FTW *)
{
	remove(pPath);
	return 0;
}

void list_into(const std::string &Root, const std::string &Relative, std::vector<std::string> *pOut)
{
	DIR *pDir = opendir((Root + "/" + Relative).c_str());
	if(!pDir)
		return;
	std::vector<std::string> vNames;
	while(struct dirent *pEntry = readdir(pDir))
	{
		if(strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0)
			vNames.push_back(pEntry->d_name);
	}
	closedir(pDir);
	for(const std::string &Name : vNames)
	{
		std::string Path = Relative.empty() ? Name : Relative + "/" + Name;
		struct stat St;
		if(lstat((Root + "/" + Path).c_str(), &St) == 0 && S_ISDIR(St.st_mode))
		{
			pOut->push_back(Path + "/");
			list_into(Root, Path, pOut);
		}
		else
			pOut->push_back(Path);
	}
}

// Reads a pipe until it ends; both pipes at once so neither can fill up.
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

std::string unescape_line(const std::string &Line)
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

void e2e_remove_tree(const std::string &Path)
{
	nftw(Path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool e2e_make_folders(const std::string &Path)
{
	for(size_t Pos = 1; Pos <= Path.size(); Pos++)
	{
		if(Pos == Path.size() || Path[Pos] == '/')
		{
			std::string Part = Path.substr(0, Pos);
			if(mkdir(Part.c_str(), 0777) != 0 && errno != EEXIST)
				return false;
		}
	}
	return e2e_is_folder(Path);
}

bool e2e_write_file(const std::string &Path, const std::string &Bytes)
{
	FILE *pFile = fopen(Path.c_str(), "wb");
	if(!pFile)
		return false;
	bool Written = Bytes.empty() || fwrite(Bytes.data(), 1, Bytes.size(), pFile) == Bytes.size();
	return fclose(pFile) == 0 && Written;
}

bool e2e_write_file(const std::string &Path, const std::vector<uint8_t> &Bytes)
{
	return e2e_write_file(Path, std::string(Bytes.begin(), Bytes.end()));
}

std::string e2e_read_file(const std::string &Path)
{
	std::ifstream File(Path, std::ios::binary);
	std::ostringstream Out;
	Out << File.rdbuf();
	return Out.str();
}

bool e2e_exists(const std::string &Path)
{
	struct stat St;
	return lstat(Path.c_str(), &St) == 0;
}

bool e2e_is_folder(const std::string &Path)
{
	struct stat St;
	return lstat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

std::string e2e_install_program(const std::string &Folder, const std::string &Name)
{
	std::string Target = Folder + "/" + Name;
	std::string Bytes = e2e_read_file(PICTORAKE_EXE);
	if(Bytes.empty() || !e2e_write_file(Target, Bytes) || chmod(Target.c_str(), 0755) != 0)
		return std::string();
	return Target;
}

CRunResult e2e_run(const std::string &Program, const std::vector<std::string> &Args, const CRunOptions &Options)
{
	CRunResult Result;

	std::vector<std::string> vArgv;
	vArgv.push_back(Options.m_Argv0.empty() ? Program : Options.m_Argv0);
	vArgv.insert(vArgv.end(), Args.begin(), Args.end());
	std::vector<std::string> vEnv;
	if(Options.m_OnlyFakeBin)
		vEnv.push_back("PATH=" + Options.m_FakeBin);
	else
		vEnv.push_back("PATH=" + (Options.m_FakeBin.empty() ? std::string() : Options.m_FakeBin + ":") + "/usr/bin:/bin");
	std::string Home = !Options.m_Home.empty() ? Options.m_Home : !Options.m_Cwd.empty() ? Options.m_Cwd : std::string("/");
	vEnv.push_back("HOME=" + Home);
	if(Options.m_Display)
		vEnv.push_back("DISPLAY=:e2e");
	vEnv.insert(vEnv.end(), Options.m_ExtraEnv.begin(), Options.m_ExtraEnv.end());

	// Everything the child needs is built before the fork.
	std::vector<char *> vpArgv, vpEnv;
	for(std::string &Arg : vArgv)
		vpArgv.push_back(&Arg[0]);
	vpArgv.push_back(nullptr);
	for(std::string &Entry : vEnv)
		vpEnv.push_back(&Entry[0]);
	vpEnv.push_back(nullptr);

	int aOut[2], aErr[2];
	if(pipe(aOut) != 0)
		return Result;
	if(pipe(aErr) != 0)
	{
		close(aOut[0]);
		close(aOut[1]);
		return Result;
	}
	fflush(stdout);
	fflush(stderr);
	pid_t Pid = fork();
	if(Pid == 0)
	{
		int NullFd = open("/dev/null", O_RDONLY);
		if(NullFd >= 0)
			dup2(NullFd, STDIN_FILENO);
		dup2(aOut[1], STDOUT_FILENO);
		dup2(aErr[1], STDERR_FILENO);
		close(aOut[0]);
		close(aOut[1]);
		close(aErr[0]);
		close(aErr[1]);
		if(!Options.m_Cwd.empty() && chdir(Options.m_Cwd.c_str()) != 0)
			_exit(126);
		if(Options.m_FileSizeLimit >= 0)
		{
			if(!Options.m_KeepFileSizeSignal)
				signal(SIGXFSZ, SIG_IGN); // stays ignored across exec
			struct rlimit Limit;
			getrlimit(RLIMIT_FSIZE, &Limit);
			Limit.rlim_cur = rlim_t(Options.m_FileSizeLimit);
			if(setrlimit(RLIMIT_FSIZE, &Limit) != 0)
				_exit(126);
		}
		execve(Program.c_str(), vpArgv.data(), vpEnv.data());
		_exit(127);
	}
	close(aOut[1]);
	close(aErr[1]);
	if(Pid < 0)
	{
		close(aOut[0]);
		close(aErr[0]);
		return Result;
	}
	drain(aOut[0], aErr[0], &Result.m_Out, &Result.m_Err);
	int Status = 0;
	while(waitpid(Pid, &Status, 0) < 0)
	{
		if(errno != EINTR)
			return Result;
	}
	if(WIFEXITED(Status))
		Result.m_ExitStatus = WEXITSTATUS(Status);
	else if(WIFSIGNALED(Status))
		Result.m_Signal = WTERMSIG(Status);
	return Result;
}

std::vector<std::string> e2e_list_tree(const std::string &Folder)
{
	std::vector<std::string> vOut;
	list_into(Folder, "", &vOut);
	std::sort(vOut.begin(), vOut.end());
	return vOut;
}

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
	if(!Output.empty())
	{
		if(!e2e_write_file(Log + ".output", Output))
			return false;
		Script += "/bin/cat \"$log.output\"\n";
	}
	Script += "exit " + std::to_string(ExitStatus) + "\n";
	std::string Path = Folder + "/" + Name;
	return e2e_write_file(Path, Script) && chmod(Path.c_str(), 0755) == 0;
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
		if(!e2e_exists(Base))
			break;
		CHelperCall Call;
		std::istringstream Lines(e2e_read_file(Base));
		std::string Line;
		while(std::getline(Lines, Line))
			Call.m_Args.push_back(unescape_line(Line));
		Call.m_Cwd = e2e_read_file(Base + ".cwd");
		while(!Call.m_Cwd.empty() && Call.m_Cwd.back() == '\n')
			Call.m_Cwd.pop_back();
		vCalls.push_back(Call);
	}
	return vCalls;
}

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
	if(umount(Folder.c_str()) != 0)
		umount2(Folder.c_str(), MNT_DETACH);
}

std::vector<uint8_t> e2e_pattern_pixels(unsigned Width, unsigned Height, unsigned Seed)
{
	std::vector<uint8_t> vPixels(size_t(Width) * Height * 4);
	uint32_t State = Seed * 2654435761u + 1;
	for(size_t i = 0; i < vPixels.size(); i++)
	{
		State = State * 1664525u + 1013904223u;
		vPixels[i] = uint8_t(State >> 24);
	}
	return vPixels;
}

CSandbox::CSandbox()
{
	m_ProgramFolder = m_Root / "prog";
	m_MapFolder = m_Root / "maps";
	m_FakeBin = m_Root / "bin";
	e2e_make_folders(m_ProgramFolder);
	e2e_make_folders(m_MapFolder);
	e2e_make_folders(m_FakeBin);
	e2e_write_fake_helpers(m_FakeBin);
	m_Program = e2e_install_program(m_ProgramFolder);
}

std::string CSandbox::Extracted(const std::string &Relative) const
{
	return m_ProgramFolder + "/Extracted" + (Relative.empty() ? "" : "/" + Relative);
}

CRunResult CSandbox::Run(const std::vector<std::string> &Args, CRunOptions Options) const
{
	if(Options.m_Cwd.empty())
		Options.m_Cwd = m_MapFolder;
	if(Options.m_FakeBin.empty())
	{
		Options.m_FakeBin = m_FakeBin;
		Options.m_OnlyFakeBin = true;
	}
	return e2e_run(m_Program, Args, Options);
}

const char E2E_BANNER[] = "Pictorake v1.5\nby the Pictorake developers\n\n";
const char E2E_BROKEN_MAP[] = "Error: The map are broken or not is a map of plonkvale! :S\n";

std::string e2e_announcement(const std::string &MapName)
{
	return "\n\nExtracting map... '" + MapName.substr(0, 254) + "'...\n";
}

std::string e2e_founded(int Count)
{
	return "Founded " + std::to_string(Count) + " Pictures!\nStarting extraction....\n";
}

std::string e2e_embedded_line(const std::string &ImageName, bool Completed)
{
	return "[EMBEBED] " + ImageName + ".png -- EXTRACTION " + (Completed ? "COMPLETED!" : "FAILED!") + "\n";
}

std::string e2e_external_line(const std::string &ImageName)
{
	return "[EXTERN] " + ImageName + ".png -- EXTRACTION OMITTED\n";
}

std::string e2e_not_found(const std::string &MapNameWithoutExtension)
{
	return "Not found any images embedded in the map '" + MapNameWithoutExtension + ".map'";
}

std::string e2e_error_text(int Failed, const std::string &MapNameWithoutExtension)
{
	std::string Text = "** Oops! " + std::to_string(Failed) + " Errors while extracting images from '" + MapNameWithoutExtension + ".map'...\n";
	return Text.substr(0, 254);
}

CPicture e2e_picture(const std::string &Name, unsigned Width, unsigned Height, unsigned Seed)
{
	return CPicture{Name, Width, Height, e2e_pattern_pixels(Width, Height, Seed)};
}

void e2e_expect_picture(const std::string &Path, const CPicture &Pic)
{
	SCOPED_TRACE(Path);
	png_expect_rgba(png_decode_file(Path), Pic.m_Width, Pic.m_Height, Pic.m_Rgba);
}

std::string e2e_error_line(int Failed, const std::string &MapName)
{
	std::string Text = e2e_error_text(Failed, MapName);
	if(!Text.empty() && Text.back() == '\n')
		Text.pop_back();
	return "Pictorake - Error!: " + Text + "\n";
}
