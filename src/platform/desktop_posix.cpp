// The platform unit on POSIX systems, its desktop and console: message
// boxes, the file-open dialog and the file browser through helper programs
// of the desktop (zenity, kdialog, xdg-open), started without a shell, their
// own output kept off the console. Boxes and the dialog are waited for; the
// file browser is not. Also the command line, the console's title and the
// writes to standard output and standard error.
#include "desktop.h"
#include "files.h"
#include "posix_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace posix_internal;

namespace
{

// Stands in for the console window and the module: something to pass, never read.
char g_console_window_token;
char g_module_token;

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

void add_fault(plat_faults *faults, const char *helper, const std::string &reason)
{
	if(faults)
		faults->push_back(plat_fault{helper, reason});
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
	if(!pipe_cloexec(out_pipe))
	{
		run.start_error = errno;
		return run;
	}
	if(!pipe_cloexec(err_pipe))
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

// How long the middle process below watches a started program: one that ends
// with an error within it (a file browser helper that finds no way to open a
// folder, as in many remote sessions) is a fault, so that the run names the
// folder instead. One that runs on past it is taken as started.
constexpr int DETACHED_WATCH_STEPS = 50;
constexpr long DETACHED_WATCH_STEP_NS = 10000000;

// Starts `program` with `args` and does not wait for it: a middle process
// starts it in a session of its own, watches it for a moment and ends, so
// the program is nobody's child here (no zombie) and lives on after the run.
// Its standard streams go to /dev/null. A program that cannot be started, or
// that ends with an error at once, is a fault.
bool start_detached(const char *helper, const std::string &program, const std::vector<std::string> &args, plat_faults *faults)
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
	if(!pipe_cloexec(report))
	{
		add_fault(faults, helper, "cannot be started: " + system_message(errno));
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
			_exit(child < 0 ? 1 : 127);
		}
		// The started program, watched for a moment: an exit status other
		// than 0 goes back as its negative (a signal as 128 and its number).
		for(int step = 0; step < DETACHED_WATCH_STEPS; step++)
		{
			int status = 0;
			if(waitpid(child, &status, WNOHANG) == child)
			{
				int code = WIFEXITED(status) ? -WEXITSTATUS(status) : (WIFSIGNALED(status) ? -(128 + WTERMSIG(status)) : 0);
				if(code != 0 && write(report[1], &code, sizeof(code)) < 0)
					code = 0;
				break;
			}
			struct timespec pause = {0, DETACHED_WATCH_STEP_NS};
			nanosleep(&pause, nullptr);
		}
		_exit(0);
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
	if(code > 0)
		add_fault(faults, helper, "cannot be started: " + system_message(code));
	else if(code < 0)
		add_fault(faults, helper, "ended with status " + std::to_string(-code));
	return code == 0;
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

} // namespace

bool posix_internal::pipe_cloexec(int fds[2])
{
#if defined(__linux__)
	return pipe2(fds, O_CLOEXEC) == 0;
#else
	// Elsewhere in two steps: a program started from another thread in
	// between may keep an end open until its own exec.
	if(pipe(fds) != 0)
		return false;
	fcntl(fds[0], F_SETFD, FD_CLOEXEC);
	fcntl(fds[1], F_SETFD, FD_CLOEXEC);
	return true;
#endif
}

std::vector<std::string> plat_arguments(int argc, char **argv, plat_faults *faults)
{
	(void)faults;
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

std::string posix_internal::box_break_long_runs(const char *text, size_t limit)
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

std::string posix_internal::kdialog_literal(const char *text)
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

bool plat_message_box(plat_window owner, const char *text, const char *title, plat_box_kind kind, plat_faults *faults)
{
	(void)owner;
	fflush(stdout);
	if(!text)
		text = "";
	if(!title)
		title = "";
	if(!has_graphical_session())
		return false;
	bool error = kind == PLAT_BOX_ERROR;
	std::string shown = box_break_long_runs(text, BOX_RUN_LIMIT);
	std::string zenity = find_on_path("zenity");
	if(!zenity.empty())
	{
		helper_run run = run_helper(zenity,
			{"zenity", error ? "--error" : "--info", std::string("--title=") + title, std::string("--text=") + shown, "--no-markup"});
		std::string failure = helper_failure(run);
		if(failure.empty())
			return true;
		add_fault(faults, "zenity", failure);
	}
	std::string kdialog = find_on_path("kdialog");
	if(!kdialog.empty())
	{
		helper_run run = run_helper(kdialog, {"kdialog", error ? "--error" : "--msgbox", kdialog_literal(shown.c_str()), "--title", title});
		std::string failure = helper_failure(run);
		if(failure.empty())
			return true;
		add_fault(faults, "kdialog", failure);
	}
	return false;
}

bool plat_browse_folder(const char *path, plat_faults *faults)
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
		add_fault(faults, helper, "not found, so no file browser can be opened");
		return false;
	}
	return start_detached(helper, opener, {helper, path}, faults);
}

bool plat_browse_current_folder(plat_faults *faults)
{
	return plat_browse_folder(".", faults);
}

plat_choice_result plat_choose_files(const plat_file_choice &choice, std::vector<std::string> *paths, plat_faults *faults, std::string *no_dialog)
{
	fflush(stdout);
	auto none = [no_dialog](const char *why) {
		if(no_dialog)
			*no_dialog = why;
		return PLAT_CHOICE_NO_DIALOG;
	};
	if(!paths)
		return none("nowhere to put the answer");
	if(!has_graphical_session())
		return none("no graphical session");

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
		return none("neither zenity nor kdialog is installed");
	std::string answer;
	bool answered = false;
	if(!zenity.empty())
	{
		std::vector<std::string> args = {"zenity", "--file-selection", "--multiple", "--separator=\n", std::string("--title=") + title};
		args.push_back("--file-filter=" + filter);
		args.push_back("--filename=" + start);
		helper_run run = run_helper(zenity, args);
		std::string failure = helper_failure(run);
		if(failure.empty() && run.status == 1)
			return PLAT_CHOICE_CANCELLED;
		if(failure.empty())
		{
			answer = run.output;
			answered = true;
		}
		else
			add_fault(faults, "zenity", failure);
	}
	if(!answered && !kdialog.empty())
	{
		helper_run run = run_helper(kdialog, {"kdialog", "--getopenfilename", start, patterns, "--multiple", "--separate-output", "--title", title});
		std::string failure = helper_failure(run);
		if(failure.empty() && run.status == 1)
			return PLAT_CHOICE_CANCELLED;
		if(failure.empty())
		{
			answer = run.output;
			answered = true;
		}
		else
			add_fault(faults, "kdialog", failure);
	}
	if(!answered)
		return none("every file dialog helper failed");

	// One chosen path a line, handed over as they are: no buffer to fit.
	std::vector<std::string> chosen = split_lines(answer);
	if(chosen.empty())
		return PLAT_CHOICE_CANCELLED;
	paths->insert(paths->end(), chosen.begin(), chosen.end());
	return PLAT_CHOICE_MADE;
}
