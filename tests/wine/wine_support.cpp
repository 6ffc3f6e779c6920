#include "wine_support.h"


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

std::string crlf_to_lf(const std::string &Text)
{
	std::string Out;
	Out.reserve(Text.size());
	for(size_t i = 0; i < Text.size(); i++)
	{
		if(Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
			continue;
		Out += Text[i];
	}
	return Out;
}

// Runs `Argv` (Argv[0] a path) in `WorkFolder` with exactly `Env`, standard
// input from /dev/null, standard output and error into the two files.
int run_process(const std::vector<std::string> &Argv, const std::vector<std::string> &Env, const std::string &WorkFolder,
	const std::string &OutPath, const std::string &ErrPath)
{
	std::vector<char *> ArgPointers;
	for(const std::string &Arg : Argv)
		ArgPointers.push_back(const_cast<char *>(Arg.c_str()));
	ArgPointers.push_back(nullptr);
	std::vector<char *> EnvPointers;
	for(const std::string &Entry : Env)
		EnvPointers.push_back(const_cast<char *>(Entry.c_str()));
	EnvPointers.push_back(nullptr);

	fflush(stdout);
	fflush(stderr);
	pid_t Pid = fork();
	if(Pid < 0)
		return -1000;
	if(Pid == 0)
	{
		int In = open("/dev/null", O_RDONLY);
		int Out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int Err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if(In < 0 || Out < 0 || Err < 0 || dup2(In, 0) < 0 || dup2(Out, 1) < 0 || dup2(Err, 2) < 0)
			_exit(126);
		if(chdir(WorkFolder.c_str()) != 0)
			_exit(126);
		execve(ArgPointers[0], ArgPointers.data(), EnvPointers.data());
		_exit(127);
	}
	int Status = 0;
	while(waitpid(Pid, &Status, 0) < 0)
	{
		if(errno != EINTR)
			return -1000;
	}
	if(WIFEXITED(Status))
		return WEXITSTATUS(Status);
	return -WTERMSIG(Status);
}

std::string find_program(const char *Name)
{
	for(const char *Folder : {"/usr/local/bin", "/usr/bin", "/bin"})
	{
		std::string Candidate = std::string(Folder) + "/" + Name;
		if(access(Candidate.c_str(), X_OK) == 0)
			return Candidate;
	}
	return std::string();
}

} // namespace

CWineSuite &CWineSuite::Get()
{
	static CWineSuite s_Suite;
	return s_Suite;
}

std::vector<std::string> CWineSuite::Environment(const std::string &WinePath) const
{
	// No DISPLAY and no WAYLAND_DISPLAY: boxes and the dialog cannot show.
	std::vector<std::string> Env = {
		"PATH=/usr/local/bin:/usr/bin:/bin",
		"HOME=" + m_Root + "/home",
		"WINEPREFIX=" + m_Root + "/prefix",
		"WINEDEBUG=-all",
		// No .NET or HTML engine to offer for download when the prefix is made.
		"WINEDLLOVERRIDES=mscoree,mshtml=",
	};
	if(!WinePath.empty())
		Env.push_back("WINEPATH=" + WinePath);
	return Env;
}

bool CWineSuite::Ready()
{
	if(m_Tried)
		return m_Ready;
	m_Tried = true;

	std::string Wine = find_program("wine");
	if(Wine.empty())
	{
		m_Reason = "wine is not installed";
		return false;
	}
	const char *pTmp = getenv("TMPDIR");
	std::string Template = std::string(pTmp && pTmp[0] ? pTmp : "/tmp") + "/pictorake-wine-XXXXXX";
	std::vector<char> Name(Template.begin(), Template.end());
	Name.push_back('\0');
	if(!mkdtemp(Name.data()) || !make_folders(std::string(Name.data()) + "/home"))
	{
		m_Broken = true;
		m_Reason = "cannot make the folder " + Template + ": " + strerror(errno);
		return false;
	}
	m_Root = Name.data();

	// The first start makes the prefix.
	std::string Out = m_Root + "/prefix-out.txt";
	std::string Err = m_Root + "/prefix-err.txt";
	int Status = run_process({Wine, "cmd.exe", "/c", "exit 0"}, Environment(""), m_Root, Out, Err);
	if(Status != 0)
	{
		m_Reason = "wine cannot start (status " + std::to_string(Status) + "): " + read_file(Err);
		return false;
	}
	m_Ready = true;
	return true;
}

std::string CWineSuite::NewFolder(const std::string &Name)
{
	std::string Folder = m_Root + "/t" + std::to_string(m_NextFolder++) + "-" + Name;
	make_folders(Folder);
	return Folder;
}

void CWineSuite::Shutdown()
{
	if(m_Root.empty())
		return;
	std::string Server = find_program("wineserver");
	if(m_Ready && !Server.empty())
		run_process({Server, "-k"}, Environment(""), m_Root, "/dev/null", "/dev/null");
	// remove_all takes symbolic links away without following them (the
	// prefix's drive links point at the root).
	std::error_code Error;
	fs::remove_all(m_Root, Error);
	m_Root.clear();
}

CWineResult wine_run(const std::string &Exe, const std::vector<std::string> &Args, const std::string &WorkFolder,
	const std::string &WinePath)
{
	CWineSuite &Suite = CWineSuite::Get();
	std::vector<std::string> Argv = {find_program("wine"), Exe};
	Argv.insert(Argv.end(), Args.begin(), Args.end());
	std::string OutPath = WorkFolder + "/.stdout";
	std::string ErrPath = WorkFolder + "/.stderr";
	CWineResult Result;
	Result.m_ExitStatus = run_process(Argv, Suite.Environment(WinePath), WorkFolder, OutPath, ErrPath);
	Result.m_RawOut = read_file(OutPath);
	Result.m_Out = crlf_to_lf(Result.m_RawOut);
	Result.m_Err = crlf_to_lf(read_file(ErrPath));
	unlink(OutPath.c_str());
	unlink(ErrPath.c_str());
	return Result;
}

std::string wine_windows_path(const std::string &PosixPath)
{
	std::string Path = "Z:" + PosixPath;
	std::replace(Path.begin(), Path.end(), '/', '\\');
	return Path;
}

std::vector<std::string> tree_list(const std::string &Root)
{
	std::vector<std::string> Entries;
	std::error_code Error;
	if(!fs::exists(fs::symlink_status(Root, Error)))
		return Entries;
	for(fs::recursive_directory_iterator It(Root, Error), End; !Error && It != End; It.increment(Error))
	{
		std::string Relative = fs::relative(It->path(), Root, Error).generic_string();
		if(It->is_directory() && !It->is_symlink())
			Relative += '/';
		Entries.push_back(Relative);
	}
	std::sort(Entries.begin(), Entries.end());
	return Entries;
}

bool file_exists(const std::string &Path)
{
	std::error_code Error;
	return fs::exists(fs::symlink_status(Path, Error));
}

bool write_file(const std::string &Path, const std::string &Data)
{
	std::ofstream File(Path, std::ios::binary | std::ios::trunc);
	File.write(Data.data(), std::streamsize(Data.size()));
	File.close();
	return bool(File);
}

std::string read_file(const std::string &Path)
{
	std::ifstream File(Path, std::ios::binary);
	std::stringstream Data;
	Data << File.rdbuf();
	return Data.str();
}

bool copy_file(const std::string &From, const std::string &To)
{
	std::error_code Error;
	return fs::copy_file(From, To, fs::copy_options::overwrite_existing, Error);
}

bool make_folders(const std::string &Path)
{
	std::error_code Error;
	fs::create_directories(Path, Error);
	return !Error;
}

std::vector<CBrowserStart> browser_starts(const std::string &Folder)
{
	std::vector<CBrowserStart> Starts;
	std::istringstream Log(read_file(Folder + "/explorer-log.txt"));
	std::string Line;
	while(std::getline(Log, Line))
	{
		if(Line == "start")
			Starts.emplace_back();
		else if(Starts.empty() || Line == "end" || Line == "released" || Line == "gave up")
			continue;
		else if(Line.compare(0, 4, "cwd=") == 0)
			Starts.back().m_Folder = Line.substr(4);
		else if(Line.compare(0, 4, "arg=") == 0)
			Starts.back().m_Args.push_back(Line.substr(4));
	}
	return Starts;
}

std::vector<CBrowserStart> browser_await_starts(const std::string &Folder, size_t Count)
{
	std::vector<CBrowserStart> Starts = browser_starts(Folder);
	// A start is logged whole only with its "end" line.
	auto Complete = [&]() {
		std::string Log = read_file(Folder + "/explorer-log.txt");
		size_t Ends = 0;
		for(size_t At = Log.find("\nend\n"); At != std::string::npos; At = Log.find("\nend\n", At + 1))
			Ends++;
		return Ends;
	};
	for(int Round = 0; Round < 3000 && Complete() < Count; Round++)
		usleep(10000);
	return browser_starts(Folder);
}
