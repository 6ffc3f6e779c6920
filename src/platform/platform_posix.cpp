// The platform unit on POSIX systems: folders and files through the C
// library; message boxes, the file-open dialog and the file browser through
// helper programs of the desktop (zenity, kdialog, xdg-open), started without
// a shell, their own output kept off the console. Boxes and the dialog are
// waited for; the file browser is not. Interrupted PNG writes leave no
// temporary file behind.
#include "platform.h"
#include "temp_slots.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

extern char **environ;

namespace {

// Stands in for the console window and the module: something to pass, never read.
char g_console_window_token;
char g_module_token;

bool env_is_set(const char *name)
{
	const char *value = getenv(name);
	return value && value[0];
}

bool has_graphical_session()
{
	return env_is_set("DISPLAY") || env_is_set("WAYLAND_DISPLAY");
}

// The full path of an executable `name` on PATH, or empty.
std::string find_on_path(const char *name)
{
	const char *path = getenv("PATH");
	if(!path || !path[0])
		return std::string();
	std::string all(path);
	size_t start = 0;
	while(start <= all.size())
	{
		size_t end = all.find(':', start);
		if(end == std::string::npos)
			end = all.size();
		std::string dir = all.substr(start, end - start);
		if(dir.empty())
			dir = ".";
		std::string candidate = dir + "/" + name;
		struct stat st;
		if(stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
			return candidate;
		start = end + 1;
	}
	return std::string();
}

// The system's message for an error number, safely from any thread;
// strerror_r is the GNU or the POSIX one, depending on the C library.
[[maybe_unused]] const char *message_of(int result, const char *buffer)
{
	return result == 0 ? buffer : "Unknown error";
}

[[maybe_unused]] const char *message_of(const char *result, const char *)
{
	return result;
}

std::string system_message(int code)
{
	char buffer[256] = "";
	return message_of(strerror_r(code, buffer, sizeof(buffer)), buffer);
}

void set_error(std::string *error, int code)
{
	if(error)
		*error = system_message(code);
}

// One line of ours on standard error about a helper program.
void report_helper(const char *helper, const std::string &what)
{
	fflush(stdout);
	fprintf(stderr, "pictorake: %s: %s\n", helper, what.c_str());
	fflush(stderr);
}

// How a helper program ended, with what it printed.
struct helper_run
{
	int start_error = 0; // errno when it could not be started
	bool exited = false;
	int status = -1; // exit status when it exited
	int signal = 0; // the signal that ended it, or 0
	std::string output; // its standard output
	std::string errors; // its standard error, never shown to the user
};

// Reads both pipes of the helper `pid` until both end, so that neither can
// fill up and stall it, and waits for it; the wait status. Once the helper
// has ended, what is left in the pipes is taken and reading stops, even
// when a process it left behind (a session daemon) still holds them.
int drain_and_wait(pid_t pid, int out_fd, int err_fd, std::string *out, std::string *err)
{
	struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
	std::string *targets[2] = {out, err};
	int open_count = 2;
	int status = 0;
	bool ended = false;
	// Once the helper has ended, what is already in the pipes is bounded:
	// a process left behind may go on writing.
	int reads_after_end = 0;
	while(open_count > 0 && reads_after_end < 64)
	{
		if(!ended)
			ended = waitpid(pid, &status, WNOHANG) == pid;
		else
			reads_after_end++;
		int ready = poll(fds, 2, ended ? 0 : 200);
		if(ready < 0 && errno == EINTR)
			continue;
		if(ready < 0 || (ready == 0 && ended))
			break;
		for(int i = 0; i < 2; i++)
		{
			if(fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char chunk[4096];
			ssize_t got = read(fds[i].fd, chunk, sizeof(chunk));
			if(got > 0)
				targets[i]->append(chunk, static_cast<size_t>(got));
			else if(got == 0 || errno != EINTR)
			{
				close(fds[i].fd);
				fds[i].fd = -1;
				open_count--;
			}
		}
	}
	for(struct pollfd &fd : fds)
	{
		if(fd.fd >= 0)
			close(fd.fd);
	}
	while(!ended)
	{
		if(waitpid(pid, &status, 0) == pid)
			ended = true;
		else if(errno != EINTR)
			return -1;
	}
	return status;
}

// Every signal whose default action ends the process and that can be caught,
// but for the file-size limit's SIGXFSZ and the broken pipe's SIGPIPE, which are
// ignored (see the temporary files below). The last seven are faults of the
// program itself.
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#if defined(SIGPOLL)
	SIGPOLL,
#endif
#if defined(SIGSTKFLT)
	SIGSTKFLT,
#endif
#if defined(SIGPWR)
	SIGPWR,
#endif
	SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

// The signals whose disposition this unit changes for itself: a helper
// program starts with all of them at their defaults.
void add_changed_signals(sigset_t *set)
{
	for(int sig : ENDING_SIGNALS)
		sigaddset(set, sig);
#if defined(SIGRTMIN)
	for(int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
		sigaddset(set, sig);
#endif
	sigaddset(set, SIGXFSZ);
	sigaddset(set, SIGPIPE);
}

// Runs `program` with `args` (argv[0] included), standard input from
// /dev/null, and waits for it; its standard output and standard error are
// collected, never passed on.
helper_run run_helper(const std::string &program, const std::vector<std::string> &args)
{
	fflush(stdout);
	fflush(stderr);
	helper_run run;

	std::vector<char *> argv;
	for(const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	int out_pipe[2] = {-1, -1};
	int err_pipe[2] = {-1, -1};
	if(pipe2(out_pipe, O_CLOEXEC) != 0)
	{
		run.start_error = errno;
		return run;
	}
	if(pipe2(err_pipe, O_CLOEXEC) != 0)
	{
		run.start_error = errno;
		close(out_pipe[0]);
		close(out_pipe[1]);
		return run;
	}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
	posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	sigset_t defaults, empty;
	sigemptyset(&defaults);
	add_changed_signals(&defaults);
	sigemptyset(&empty);
	posix_spawnattr_setsigdefault(&attributes, &defaults);
	posix_spawnattr_setsigmask(&attributes, &empty);
	posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

	pid_t pid;
	int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attributes);
	close(out_pipe[1]);
	close(err_pipe[1]);
	if(spawned != 0)
	{
		run.start_error = spawned;
		close(out_pipe[0]);
		close(err_pipe[0]);
		return run;
	}

	int status = drain_and_wait(pid, out_pipe[0], err_pipe[0], &run.output, &run.errors);
	if(status < 0)
		return run;
	if(WIFEXITED(status))
	{
		run.exited = true;
		run.status = WEXITSTATUS(status);
	}
	else if(WIFSIGNALED(status))
		run.signal = WTERMSIG(status);
	return run;
}

// Why a run of a box or dialog helper failed, or empty when it did not: it
// was shown and answered (0) or closed or cancelled by the user (1). Both
// zenity and kdialog also end with 1, or abort, when they cannot reach the
// display; what they say on standard error tells that apart.
std::string helper_failure(const helper_run &run)
{
	if(run.start_error)
		return "cannot be started: " + system_message(run.start_error);
	const std::string &err = run.errors;
	if(err.find("cannot open display") != std::string::npos || err.find("could not connect to display") != std::string::npos ||
		err.find("Cannot open display") != std::string::npos)
		return "cannot open the display";
	if(run.signal)
		return "ended by signal " + std::to_string(run.signal);
	if(!run.exited)
		return "ended abnormally";
	if(run.status != 0 && run.status != 1)
		return "ended with status " + std::to_string(run.status);
	return std::string();
}

// Starts `program` with `args` and does not wait for it: a middle process
// starts it in a session of its own and ends at once, so the program is
// nobody's child here (no zombie) and lives on after the run. Its standard
// streams go to /dev/null. A program that cannot be started is reported.
bool start_detached(const char *helper, const std::string &program, const std::vector<std::string> &args)
{
	fflush(stdout);
	fflush(stderr);
	std::vector<char *> argv;
	for(const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	// The started program reports a failed exec through this pipe; a
	// successful one closes it.
	int report[2];
	if(pipe2(report, O_CLOEXEC) != 0)
	{
		report_helper(helper, "cannot be started: " + system_message(errno));
		return false;
	}
	int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	sigset_t changed;
	sigemptyset(&changed);
	add_changed_signals(&changed);
	pid_t middle = fork();
	if(middle == 0)
	{
		// Only async-signal-safe calls from here on: other threads may run.
		setsid();
		pid_t child = fork();
		if(child == 0)
		{
			if(null_fd >= 0)
			{
				dup2(null_fd, STDIN_FILENO);
				dup2(null_fd, STDOUT_FILENO);
				dup2(null_fd, STDERR_FILENO);
			}
			for(int sig = 1; sig < NSIG; sig++)
			{
				if(sigismember(&changed, sig) == 1)
					signal(sig, SIG_DFL);
			}
			sigset_t empty;
			sigemptyset(&empty);
			sigprocmask(SIG_SETMASK, &empty, nullptr);
			execv(program.c_str(), argv.data());
		}
		// Here when exec (in the child) or fork (in the middle) failed.
		if(child <= 0)
		{
			int code = errno;
			if(write(report[1], &code, sizeof(code)) < 0)
				code = 0;
		}
		_exit(child < 0 ? 1 : child == 0 ? 127 : 0);
	}
	int fork_error = middle < 0 ? errno : 0;
	close(report[1]);
	if(null_fd >= 0)
		close(null_fd);
	if(middle > 0)
	{
		int status;
		while(waitpid(middle, &status, 0) < 0 && errno == EINTR)
		{
		}
	}
	int code = fork_error;
	if(!code)
	{
		ssize_t got;
		while((got = read(report[0], &code, sizeof(code))) < 0 && errno == EINTR)
		{
		}
		if(got != static_cast<ssize_t>(sizeof(code)))
			code = 0;
	}
	close(report[0]);
	if(code)
		report_helper(helper, "cannot be started: " + system_message(code));
	return code == 0;
}

// Splits `path` into its folder part (without the last separator; "/" for a
// root, "." when there is none) and its last component.
void split_last_component(const char *path, std::string *folder, std::string *last)
{
	const char *slash = strrchr(path, '/');
	if(!slash)
	{
		*folder = ".";
		*last = path;
		return;
	}
	*folder = slash == path ? std::string("/") : std::string(path, static_cast<size_t>(slash - path));
	*last = slash + 1;
}

bool write_all(int fd, const unsigned char *data, size_t size)
{
	while(size > 0)
	{
		ssize_t written = write(fd, data, size);
		if(written < 0)
		{
			if(errno == EINTR)
				continue;
			return false;
		}
		if(written == 0)
		{
			errno = EIO;
			return false;
		}
		data += written;
		size -= static_cast<size_t>(written);
	}
	return true;
}

// Temporary files. A PNG is written to a hidden file beside its target,
// named ".pictorake-<pid>-<n>.tmp" after the writing process, and renamed over
// the target once whole. The file is locked (flock) from its creation until
// after its rename and listed in a slot below while it exists, so that:
// - every signal that would end the process removes every listed file before
//   it ends the process with its default action (a handler can only walk fixed
//   slots through atomics: no allocation, no lock);
// - a later run that writes into the folder, or wants to remove it, removes
//   the files whose lock nobody holds and that are a few seconds old, never
//   those of another run still writing. The pid in the name tells nothing:
//   runs in other pid namespaces share it.
// SIGXFSZ is ignored, so that a file-size limit fails the write with EFBIG
// instead of killing the run, and SIGPIPE, so that a console that went away
// (a pipe whose reader ended) only loses the text still to be printed.
void temp_signal_handler(int sig)
{
	int saved_errno = errno;
	plat_remove_temporary_files();
	// The default action, once this handler returns and the signal is
	// unblocked: the process ends with the status the signal gives.
	signal(sig, SIG_DFL);
	raise(sig);
	errno = saved_errno;
}

void temp_install_handlers()
{
	static std::once_flag once;
	std::call_once(once, [] {
		signal(SIGXFSZ, SIG_IGN);
		signal(SIGPIPE, SIG_IGN);
		struct sigaction action;
		memset(&action, 0, sizeof(action));
		action.sa_handler = temp_signal_handler;
		sigfillset(&action.sa_mask);
		action.sa_flags = SA_RESTART;
		// Only over the default action: a signal the run was started to
		// ignore (nohup) stays ignored, and one that already has a handler (a
		// sanitizer's, a fuzzer's timer, a debugger's) keeps it.
		auto install = [&action](int sig) {
			struct sigaction old;
			if(sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
				sigaction(sig, &action, nullptr);
		};
		for(int sig : ENDING_SIGNALS)
			install(sig);
#if defined(SIGRTMIN)
		for(int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
			install(sig);
#endif
	});
}

// How old a temporary file whose lock is free must be before it counts as
// left behind: its writer takes the lock right after making it.
constexpr time_t TEMP_STALE_SECONDS = 5;

// True when the temporary file `name` in `folder_fd` was left by a writer
// that is gone: nobody holds its lock and it was last written a few seconds
// ago or longer. Then it is removed. Its name's pid is not asked: a pid is
// not unique across pid namespaces that share the folder.
bool temp_remove_if_stale(int folder_fd, const char *name)
{
	if(temp_name_pid(name, false) == 0)
		return false;
	int fd = openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if(fd < 0)
		return false;
	struct stat st, named;
	struct timespec now;
	bool stale = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
		     clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec - st.st_mtime >= TEMP_STALE_SECONDS &&
		     // Still the file of that name: while the lock is held here, no
		     // other run removes or replaces it.
		     fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
	if(stale)
		unlinkat(folder_fd, name, 0);
	close(fd);
	return stale;
}

void temp_clear_stale(int folder_fd)
{
	int listing_fd = dup(folder_fd);
	if(listing_fd < 0)
		return;
	DIR *dir = fdopendir(listing_fd);
	if(!dir)
	{
		close(listing_fd);
		return;
	}
	std::vector<std::string> names;
	while(struct dirent *entry = readdir(dir))
	{
		if(temp_name_pid(entry->d_name, false) > 0)
			names.push_back(entry->d_name);
	}
	closedir(dir);
	for(const std::string &name : names)
		temp_remove_if_stale(folder_fd, name.c_str());
}

// Clears the folder of stale temporary files the first time this process
// writes into it.
struct cleared_folders
{
	std::mutex lock;
	std::set<std::pair<dev_t, ino_t>> seen; // under `lock`
};

cleared_folders &cleared()
{
	static cleared_folders instance;
	return instance;
}

void temp_clear_stale_once(int folder_fd)
{
	cleared_folders &all = cleared();
	struct stat st;
	if(fstat(folder_fd, &st) != 0)
		return;
	{
		std::lock_guard<std::mutex> lock(all.lock);
		if(all.seen.size() >= PLAT_FOLDERS_KEPT)
			all.seen.clear();
		if(!all.seen.insert(std::make_pair(st.st_dev, st.st_ino)).second)
			return;
	}
	temp_clear_stale(folder_fd);
}

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while(start < text.size())
	{
		size_t end = text.find('\n', start);
		if(end == std::string::npos)
			end = text.size();
		if(end > start)
			lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return lines;
}

// Why no file dialog could be shown, and what to do instead.
void report_no_dialog(const char *why)
{
	fflush(stdout);
	fprintf(stderr, "pictorake: no file dialog can be shown (%s); maps can be given on the command line\n", why);
	fflush(stderr);
}

} // namespace

void plat_remove_temporary_files()
{
	temp_remove_listed([](const temp_slot &slot) { unlinkat(slot.folder_fd, slot.path, 0); },
		[] {
			struct timespec pause = {0, 1000000};
			nanosleep(&pause, nullptr);
		});
}

std::string plat_box_break_long_runs(const char *text, size_t limit)
{
	std::string broken;
	if(!text)
		return broken;
	size_t run = 0;
	for(const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++)
	{
		bool blank = *c == ' ' || *c == '\n' || *c == '\t';
		// A UTF-8 continuation byte belongs to the character before it.
		bool continuation = (*c & 0xC0) == 0x80;
		if(blank)
			run = 0;
		else if(!continuation)
		{
			if(limit > 0 && run == limit)
			{
				broken += '\n';
				run = 0;
			}
			run++;
		}
		broken += static_cast<char>(*c);
	}
	return broken;
}

std::string plat_kdialog_literal(const char *text)
{
	// kdialog hands its text to Qt, which renders it as rich text whenever it
	// looks like markup. Rich text from the start ("<qt>"), with every
	// markup character escaped, shows the text as it is in every case; line
	// ends become breaks and a run of blanks keeps its width.
	std::string literal = "<qt>";
	bool after_blank = true;
	for(const char *c = text ? text : ""; *c; c++)
	{
		switch(*c)
		{
		case '&': literal += "&amp;"; break;
		case '<': literal += "&lt;"; break;
		case '>': literal += "&gt;"; break;
		case '"': literal += "&quot;"; break;
		case '\'': literal += "&#39;"; break;
		case '\n': literal += "<br>"; break;
		case ' ': literal += after_blank ? "&nbsp;" : " "; break;
		default: literal += *c; break;
		}
		after_blank = *c == ' ' || *c == '\n';
	}
	literal += "</qt>";
	return literal;
}

plat_window plat_console_window()
{
	return &g_console_window_token;
}

plat_module plat_module_handle()
{
	return &g_module_token;
}

void plat_set_console_title(const char *title)
{
	if(!isatty(STDOUT_FILENO))
		return;
	printf("\033]0;%s\007", title);
	fflush(stdout);
}

std::string plat_program_folder()
{
	std::string exe;
#if defined(__APPLE__)
	uint32_t size = 0;
	_NSGetExecutablePath(nullptr, &size);
	std::vector<char> buffer(size + 1, '\0');
	if(_NSGetExecutablePath(buffer.data(), &size) == 0)
	{
		char *real = realpath(buffer.data(), nullptr);
		if(real)
		{
			exe = real;
			free(real);
		}
	}
#else
	std::vector<char> buffer(PATH_MAX);
	for(;;)
	{
		ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
		if(length < 0)
			break;
		if(static_cast<size_t>(length) < buffer.size())
		{
			exe.assign(buffer.data(), static_cast<size_t>(length));
			break;
		}
		buffer.resize(buffer.size() * 2);
	}
#endif
	size_t slash = exe.rfind('/');
	if(exe.empty() || exe[0] != '/' || slash == std::string::npos)
		return std::string();
	return exe.substr(0, slash + 1);
}

std::string plat_current_folder()
{
	std::vector<char> buffer(PATH_MAX);
	for(;;)
	{
		if(getcwd(buffer.data(), buffer.size()))
			return std::string(buffer.data());
		if(errno != ERANGE)
			return std::string();
		buffer.resize(buffer.size() * 2);
	}
}

bool plat_path_is_absolute(const char *path)
{
	return path && path[0] == '/';
}

std::string plat_absolute_path(const char *path)
{
	if(!path || plat_path_is_absolute(path))
		return path ? std::string(path) : std::string();
	std::string base = plat_current_folder();
	if(base.empty())
		return path;
	if(base.back() != '/')
		base += '/';
	return base + path;
}

bool plat_change_folder(const char *path)
{
	return path && chdir(path) == 0;
}

int plat_make_folder(const char *path, std::string *error)
{
	if(mkdir(path, 0777) == 0)
		return PLAT_FOLDER_MADE;
	int cause = errno;
	// Only a folder can take files; a file or a dangling link of that name cannot.
	struct stat st;
	if(cause == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
		return PLAT_FOLDER_EXISTS;
	if(error)
		*error = cause == EEXIST ? "a file of that name is in the way" : strerror(cause);
	return PLAT_FOLDER_FAILED;
}

bool plat_remove_folder(const char *path)
{
	if(!path)
		return false;
	if(rmdir(path) == 0)
		return true;
	if(errno != ENOTEMPTY && errno != EEXIST)
		return false;
	// A temporary file left by an interrupted run is no content of the folder.
	int folder_fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if(folder_fd < 0)
		return false;
	temp_clear_stale(folder_fd);
	close(folder_fd);
	return rmdir(path) == 0;
}

bool plat_is_plain_folder_name(const char *name)
{
	if(!name || !name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return false;
	return strchr(name, '/') == nullptr;
}

const char *plat_file_name_fault(const char *name)
{
	if(!name || strchr(name, '/') || strchr(name, '\\'))
		return "name holds a path separator";
	return nullptr;
}

void plat_guard_signals()
{
	temp_install_handlers();
}

bool plat_replace_file(const char *path, const void *data, size_t size, std::string *error, bool *folder_missing)
{
	if(folder_missing)
		*folder_missing = false;
	if(!path || (!data && size > 0))
	{
		set_error(error, EINVAL);
		return false;
	}
	temp_install_handlers();
	std::string folder, last;
	split_last_component(path, &folder, &last);
	if(last.empty())
	{
		set_error(error, EISDIR);
		return false;
	}
	int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if(folder_fd < 0)
	{
		if(folder_missing)
			*folder_missing = errno == ENOENT;
		set_error(error, errno);
		return false;
	}

	// A short name of its own, so that the temporary file fits wherever the
	// final name does; made new, so that nothing already there is written
	// through.
	temp_slot *slot = temp_claim_slot();
	char name[64];
	int fd = -1;
	int failure = 0;
	for(int attempt = 0; attempt < 100 && fd < 0; attempt++)
	{
		temp_make_name(name, sizeof(name), static_cast<unsigned long>(getpid()));
		if(slot)
		{
			memcpy(slot->path, name, sizeof(name));
			slot->folder_fd = folder_fd;
		}
		if(!temp_begin_create(slot))
		{
			failure = EINTR;
			break;
		}
		// 0666 less the umask, as a plain fopen would make it.
		fd = openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
		failure = fd < 0 ? errno : 0;
		temp_end_create(slot, fd >= 0);
		if(fd < 0 && failure != EEXIST)
			break;
	}
	bool ok = fd >= 0;
	if(ok)
	{
		// The lock tells other runs that the file is alive; it is held
		// through a second descriptor of the file until after the rename, so
		// that closing the first one can still report a failed write.
		flock(fd, LOCK_EX);
		int lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
		// Only now, with a file of ours in it: the folder cannot vanish
		// between its opening and the making of the file while it is listed.
		temp_clear_stale_once(folder_fd);
		if(!write_all(fd, static_cast<const unsigned char *>(data), size))
		{
			failure = errno;
			ok = false;
		}
		if(close(fd) != 0 && ok)
		{
			failure = errno;
			ok = false;
		}
		// rename replaces whatever entry stands at the path, a symbolic link
		// included, and never writes through it.
		if(ok && renameat(folder_fd, name, folder_fd, last.c_str()) != 0)
		{
			failure = errno;
			ok = false;
		}
		if(!ok)
			unlinkat(folder_fd, name, 0);
		if(lock_fd >= 0)
			close(lock_fd);
	}
	temp_release(slot);
	close(folder_fd);
	// A folder removed while open takes no new entry: ENOENT.
	if(!ok && folder_missing)
		*folder_missing = failure == ENOENT;
	if(!ok)
		set_error(error, failure ? failure : EIO);
	return ok;
}

namespace {

typedef std::unordered_set<std::string> folder_names;

// Folder listings of the exact-case lookup, by absolute folder path. A run
// over thousands of maps of one folder lists that folder once instead of once
// per map.
struct folder_listings
{
	std::mutex lock;
	std::unordered_map<std::string, folder_names> by_folder;
	unsigned long count = 0; // listings made, under `lock`
};

folder_listings &listings()
{
	static folder_listings instance;
	return instance;
}

// The folder as a key that does not depend on the current directory, which
// the run changes.
std::string listing_key(const std::string &folder)
{
	if(!folder.empty() && folder[0] == '/')
		return folder;
	std::string current = plat_current_folder();
	if(current.empty() || folder == ".")
		return current.empty() ? folder : current;
	return current == "/" ? current + folder : current + "/" + folder;
}

// Reads every name of `folder`; PLAT_NAME_MISSING when there is no such
// folder, PLAT_NAME_UNREADABLE with the system's message when it cannot be read.
int list_folder(const std::string &folder, folder_names *names, std::string *message)
{
	DIR *dir = opendir(folder.c_str());
	if(!dir)
	{
		if(errno == ENOENT || errno == ENOTDIR)
			return PLAT_NAME_MISSING;
		if(message)
			*message = strerror(errno);
		return PLAT_NAME_UNREADABLE;
	}
	names->clear();
	while(struct dirent *entry = readdir(dir))
		names->insert(entry->d_name);
	closedir(dir);
	return PLAT_NAME_FOUND;
}

bool equal_ignoring_ascii_case(const std::string &a, const std::string &b)
{
	if(a.size() != b.size())
		return false;
	for(size_t i = 0; i < a.size(); i++)
	{
		unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
		if(ca >= 'A' && ca <= 'Z')
			ca = static_cast<unsigned char>(ca - 'A' + 'a');
		if(cb >= 'A' && cb <= 'Z')
			cb = static_cast<unsigned char>(cb - 'A' + 'a');
		if(ca != cb)
			return false;
	}
	return true;
}

} // namespace

int plat_stored_name(const char *path, std::string *stored_name, std::string *message)
{
	if(!path || !path[0])
		return PLAT_NAME_MISSING;
	std::string folder, last;
	split_last_component(path, &folder, &last);
	if(last.empty())
		return PLAT_NAME_MISSING;

	folder_listings &all = listings();
	std::lock_guard<std::mutex> guard(all.lock);
	std::string key = listing_key(folder);
	auto listed = all.by_folder.find(key);
	bool fresh = false;
	if(listed == all.by_folder.end())
	{
		folder_names names;
		all.count++;
		int status = list_folder(folder, &names, message);
		if(status != PLAT_NAME_FOUND)
			return status;
		if(all.by_folder.size() >= PLAT_FOLDERS_KEPT)
			all.by_folder.clear();
		listed = all.by_folder.emplace(key, std::move(names)).first;
		fresh = true;
	}
	if(!listed->second.count(last) && !fresh)
	{
		// Not there when the folder was listed: it may have been added since.
		all.count++;
		int status = list_folder(folder, &listed->second, message);
		if(status != PLAT_NAME_FOUND)
		{
			all.by_folder.erase(listed);
			return status;
		}
	}
	if(listed->second.count(last))
	{
		*stored_name = last;
		return PLAT_NAME_FOUND;
	}
	for(const std::string &name : listed->second)
	{
		if(equal_ignoring_ascii_case(name, last))
		{
			*stored_name = name;
			return PLAT_NAME_FOUND;
		}
	}
	return PLAT_NAME_MISSING;
}

unsigned long plat_folder_listing_count()
{
	folder_listings &all = listings();
	std::lock_guard<std::mutex> guard(all.lock);
	return all.count;
}

void plat_forget_folders()
{
	{
		folder_listings &all = listings();
		std::lock_guard<std::mutex> guard(all.lock);
		// Swapped out, so that the memory goes now, not at the next use.
		std::unordered_map<std::string, folder_names>().swap(all.by_folder);
	}
	cleared_folders &all = cleared();
	std::lock_guard<std::mutex> guard(all.lock);
	std::set<std::pair<dev_t, ino_t>>().swap(all.seen);
}

int plat_entry_kind(const char *path, std::string *message)
{
	struct stat st;
	if(!path || stat(path, &st) != 0)
	{
		if(!path || errno == ENOENT || errno == ENOTDIR)
			return PLAT_ENTRY_MISSING;
		if(message)
			*message = strerror(errno);
		return PLAT_ENTRY_UNREADABLE;
	}
	return S_ISREG(st.st_mode) ? PLAT_ENTRY_FILE : PLAT_ENTRY_OTHER;
}

void plat_message_box(plat_window owner, const char *text, const char *title, plat_box_kind kind)
{
	(void)owner;
	fflush(stdout);
	if(!text)
		text = "";
	if(!title)
		title = "";
	bool error = kind == PLAT_BOX_ERROR;
	if(has_graphical_session())
	{
		std::string shown = plat_box_break_long_runs(text, PLAT_BOX_RUN_LIMIT);
		std::string zenity = find_on_path("zenity");
		if(!zenity.empty())
		{
			helper_run run = run_helper(zenity,
				{"zenity", error ? "--error" : "--info", std::string("--title=") + title, std::string("--text=") + shown, "--no-markup"});
			std::string failure = helper_failure(run);
			if(failure.empty())
				return;
			report_helper("zenity", failure);
		}
		std::string kdialog = find_on_path("kdialog");
		if(!kdialog.empty())
		{
			helper_run run =
				run_helper(kdialog, {"kdialog", error ? "--error" : "--msgbox", plat_kdialog_literal(shown.c_str()), "--title", title});
			std::string failure = helper_failure(run);
			if(failure.empty())
				return;
			report_helper("kdialog", failure);
		}
	}
	std::string line = text;
	while(!line.empty() && (line.back() == '\n' || line.back() == '\r'))
		line.pop_back();
	fprintf(stderr, "%s: %s\n", title, line.c_str());
	fflush(stderr);
}

bool plat_browse_folder(const char *path)
{
	fflush(stdout);
	if(!path)
		return false;
#if defined(__APPLE__)
	const char *helper = "open";
#else
	const char *helper = "xdg-open";
	if(!has_graphical_session())
		return false;
#endif
	std::string opener = find_on_path(helper);
	if(opener.empty())
	{
		report_helper(helper, "not found, so no file browser can be opened");
		return false;
	}
	return start_detached(helper, opener, {helper, path});
}

bool plat_browse_current_folder()
{
	return plat_browse_folder(".");
}

size_t plat_last_component_start(const std::string &path)
{
	size_t separator = path.rfind('/');
	return separator == std::string::npos ? 0 : separator + 1;
}

std::vector<std::string> plat_arguments(int argc, char **argv)
{
	std::vector<std::string> arguments;
	for(int i = 0; i < argc; i++)
		arguments.push_back(argv[i] ? argv[i] : "");
	return arguments;
}

void plat_write(plat_stream stream, const std::string &text)
{
	FILE *file = stream == PLAT_STDERR ? stderr : stdout;
	if(stream == PLAT_STDERR)
		fflush(stdout);
	fwrite(text.data(), 1, text.size(), file);
	if(stream == PLAT_STDERR)
		fflush(stderr);
}

FILE *plat_open_stream(const char *path, const char *mode, std::string *error)
{
	FILE *file = path && mode ? fopen(path, mode) : nullptr;
	if(!file && error)
		*error = strerror(path && mode ? errno : EINVAL);
	return file;
}

std::string plat_file_name_from_map(const std::string &bytes)
{
	return bytes;
}

std::string plat_appdata_folder()
{
	for(const char *name : {"APPDATA", "appdata", "XDG_DATA_HOME"})
	{
		if(env_is_set(name))
			return getenv(name);
	}
	if(env_is_set("HOME"))
		return std::string(getenv("HOME")) + "/.local/share";
	return std::string();
}

bool plat_choose_files(const plat_file_choice &choice, std::vector<std::string> *paths)
{
	fflush(stdout);
	if(!paths)
		return false;
	if(!has_graphical_session())
	{
		report_no_dialog("no graphical session");
		return false;
	}

	// The dialog starts in the current folder, as the Windows one does when its
	// record names no initial folder.
	std::string start = plat_current_folder();
	if(start.empty() || start.back() != '/')
		start += '/';
	const char *title = choice.title ? choice.title : "";
	// zenity's filter is "Name | *.a *.b", kdialog's the patterns alone.
	std::string patterns = choice.filter_pattern ? choice.filter_pattern : "*";
	for(char &c : patterns)
		c = c == ';' ? ' ' : c;
	std::string filter = std::string(choice.filter_name ? choice.filter_name : "") + " | " + patterns;

	std::string zenity = find_on_path("zenity");
	std::string kdialog = find_on_path("kdialog");
	if(zenity.empty() && kdialog.empty())
	{
		report_no_dialog("neither zenity nor kdialog is installed");
		return false;
	}
	std::string answer;
	bool answered = false;
	if(!zenity.empty())
	{
		std::vector<std::string> args = {"zenity", "--file-selection", "--multiple", "--separator=\n",
			std::string("--title=") + title};
		args.push_back("--file-filter=" + filter);
		args.push_back("--filename=" + start);
		helper_run run = run_helper(zenity, args);
		std::string failure = helper_failure(run);
		if(failure.empty() && run.status == 1)
			return false; // cancelled
		if(failure.empty())
		{
			answer = run.output;
			answered = true;
		}
		else
			report_helper("zenity", failure);
	}
	if(!answered && !kdialog.empty())
	{
		helper_run run = run_helper(kdialog,
			{"kdialog", "--getopenfilename", start, patterns, "--multiple", "--separate-output", "--title", title});
		std::string failure = helper_failure(run);
		if(failure.empty() && run.status == 1)
			return false;
		if(failure.empty())
		{
			answer = run.output;
			answered = true;
		}
		else
			report_helper("kdialog", failure);
	}
	if(!answered)
	{
		report_no_dialog("every file dialog helper failed");
		return false;
	}

	// One chosen path a line, handed over as they are: no buffer to fit.
	std::vector<std::string> chosen = split_lines(answer);
	if(chosen.empty())
		return false;
	paths->insert(paths->end(), chosen.begin(), chosen.end());
	return true;
}

struct plat_thread_record
{
	pthread_t thread;
	void (*entry)(void *);
	void *context;
};

namespace {

void *thread_main(void *record)
{
	plat_thread_record *started = static_cast<plat_thread_record *>(record);
	started->entry(started->context);
	return nullptr;
}

} // namespace

plat_thread plat_thread_start(void (*entry)(void *context), void *context, size_t stack_size)
{
	plat_thread_record *record = new(std::nothrow) plat_thread_record;
	if(!record)
		return nullptr;
	record->entry = entry;
	record->context = context;
	pthread_attr_t attributes;
	if(pthread_attr_init(&attributes) != 0)
	{
		delete record;
		return nullptr;
	}
	size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
	pthread_attr_setstacksize(&attributes, stack_size < minimum ? minimum : stack_size);
	int started = pthread_create(&record->thread, &attributes, thread_main, record);
	pthread_attr_destroy(&attributes);
	if(started != 0)
	{
		delete record;
		return nullptr;
	}
	return record;
}

void plat_thread_join(plat_thread thread)
{
	if(!thread)
		return;
	pthread_join(thread->thread, nullptr);
	delete thread;
}

void plat_tune_allocator()
{
#if defined(__GLIBC__)
	mallopt(M_ARENA_MAX, 1);
	// Fixed, so that it does not climb to the size of the last large buffer
	// freed and send those buffers to the heap, where they stay resident.
	// Below 4 MiB, mapping every buffer anew costs more time than it saves.
	mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

namespace {

// The first line of a small file, or empty.
std::string read_first_line(const std::string &path)
{
	FILE *file = fopen(path.c_str(), "re");
	if(!file)
		return std::string();
	char line[256] = "";
	bool got = fgets(line, sizeof(line), file) != nullptr;
	fclose(file);
	std::string text = got ? line : "";
	while(!text.empty() && (text.back() == '\n' || text.back() == '\r'))
		text.pop_back();
	return text;
}

// The tightest CPU quota set on the cgroup at `path` below `root` or on any of
// its parents up to `root`; 0 when none is. `read_limit` reads one folder's.
int tightest_quota(const std::string &root, std::string path, int (*read_limit)(const std::string &folder))
{
	int tightest = 0;
	for(;;)
	{
		int limit = read_limit(root + path);
		if(limit > 0 && (tightest == 0 || limit < tightest))
			tightest = limit;
		if(path.empty() || path == "/")
			break;
		size_t slash = path.rfind('/');
		path.erase(slash == std::string::npos ? 0 : slash);
	}
	return tightest;
}

int cgroup2_limit(const std::string &folder)
{
	return plat_cpu_quota_limit(read_first_line(folder + "/cpu.max").c_str());
}

int cgroup1_limit(const std::string &folder)
{
	std::string quota = read_first_line(folder + "/cpu.cfs_quota_us");
	std::string period = read_first_line(folder + "/cpu.cfs_period_us");
	return quota.empty() || period.empty() ? 0 : plat_cpu_quota_limit((quota + " " + period).c_str());
}

// The CPU quota of the process's cgroups, version 2 and version 1; 0 when
// none is set. Inside a container the cgroup's own folder is usually the
// mount's root, which the walk up reaches as well.
int cgroup_cpu_limit()
{
	FILE *file = fopen("/proc/self/cgroup", "re");
	if(!file)
		return 0;
	int tightest = 0;
	char line[4096];
	while(fgets(line, sizeof(line), file))
	{
		std::string entry(line);
		while(!entry.empty() && entry.back() == '\n')
			entry.pop_back();
		size_t first = entry.find(':');
		size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
		if(second == std::string::npos)
			continue;
		std::string controllers = entry.substr(first + 1, second - first - 1);
		std::string path = entry.substr(second + 1);
		int limit = 0;
		if(entry.compare(0, first, "0") == 0 && controllers.empty())
		{
			limit = tightest_quota("/sys/fs/cgroup", path, cgroup2_limit);
			int unified = tightest_quota("/sys/fs/cgroup/unified", path, cgroup2_limit);
			limit = limit == 0 || (unified > 0 && unified < limit) ? unified : limit;
		}
		else if(("," + controllers + ",").find(",cpu,") != std::string::npos)
			limit = tightest_quota("/sys/fs/cgroup/" + controllers, path, cgroup1_limit);
		if(limit > 0 && (tightest == 0 || limit < tightest))
			tightest = limit;
	}
	fclose(file);
	return tightest;
}

} // namespace

int plat_cpu_quota_limit(const char *quota_and_period)
{
	long long quota = 0, period = 0;
	char rest = 0;
	if(!quota_and_period || sscanf(quota_and_period, "%lld %lld %c", &quota, &period, &rest) != 2 || quota <= 0 || period <= 0)
		return 0;
	long long cpus = quota / period + (quota % period != 0);
	return cpus > INT_MAX ? INT_MAX : static_cast<int>(cpus);
}

int plat_cpu_count()
{
	int count = 0;
#if defined(__linux__)
	cpu_set_t set;
	if(sched_getaffinity(0, sizeof(set), &set) == 0)
		count = CPU_COUNT(&set);
#endif
	if(count < 1)
	{
		long online = sysconf(_SC_NPROCESSORS_ONLN);
		count = online < 1 ? 1 : online > INT_MAX ? INT_MAX : static_cast<int>(online);
	}
#if defined(__linux__)
	int quota = cgroup_cpu_limit();
	if(quota > 0 && quota < count)
		count = quota;
#endif
	return count;
}

std::string plat_user_data_folder()
{
	// XDG base-directory rules count only absolute paths.
	std::string base;
	if(plat_path_is_absolute(getenv("XDG_DATA_HOME")))
		base = getenv("XDG_DATA_HOME");
	else if(plat_path_is_absolute(getenv("HOME")))
		base = std::string(getenv("HOME")) + "/.local/share";
	else
		return std::string();
	// "/home/me/" and "/home/me//.local" name the same folder; only the first
	// reads well in a message.
	std::string folder;
	for(char c : base + "/pictorake/")
	{
		if(c != '/' || folder.empty() || folder.back() != '/')
			folder += c;
	}
	return folder;
}

bool plat_make_writable_folder(const char *path, bool make_parents, std::string *reason)
{
	auto fail = [reason](int error) {
		if(reason)
			*reason = strerror(error);
		return false;
	};
	if(!path || !path[0])
		return fail(ENOENT);
	std::string folder(path);
	while(folder.size() > 1 && folder.back() == '/')
		folder.pop_back();

	// A parent that cannot be made says more than the ENOENT of its child:
	// the first one that fails says why ("Permission denied" on /.local),
	// those below it only that it is missing.
	int parent_error = 0;
	if(make_parents)
	{
		for(size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
		{
			if(mkdir(folder.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST && parent_error == 0)
				parent_error = errno;
		}
	}
	if(mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
		return fail(errno == ENOENT && parent_error ? parent_error : errno);
	struct stat st;
	if(stat(folder.c_str(), &st) != 0)
		return fail(errno);
	if(!S_ISDIR(st.st_mode))
		return fail(ENOTDIR);

	// A temporary name of the PNG writer's, so that a probe left behind by a
	// run that was killed in between goes with the stale temporary files,
	// which are cleared here first.
	int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if(folder_fd >= 0)
	{
		temp_clear_stale_once(folder_fd);
		close(folder_fd);
	}
	for(int attempt = 0; attempt < 100; attempt++)
	{
		char name[64];
		temp_make_name(name, sizeof(name), static_cast<unsigned long>(getpid()));
		std::string probe = folder + "/" + name;
		int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if(fd < 0 && errno == EEXIST)
			continue;
		if(fd < 0)
			return fail(errno);
		close(fd);
		unlink(probe.c_str());
		return true;
	}
	return fail(EEXIST);
}
