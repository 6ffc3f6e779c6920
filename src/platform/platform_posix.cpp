// The platform unit on POSIX systems. The Windows services the tool was made
// for map onto their nearest POSIX form: folders and files through the C
// library, message boxes, the file-open dialog and the file browser through
// helper programs of the desktop (zenity, kdialog, xdg-open), started without
// a shell and waited for.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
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

// Runs `program` with `args` (argv[0] included) and waits for it. The exit
// status, or -1 when it could not be started or did not exit normally.
// With `output`, the program's standard output is collected there.
int run_helper(const std::string &program, const std::vector<std::string> &args, std::string *output)
{
	fflush(stdout);
	fflush(stderr);

	std::vector<char *> argv;
	for(const std::string &arg : args)
		argv.push_back(const_cast<char *>(arg.c_str()));
	argv.push_back(nullptr);

	int pipe_fds[2] = {-1, -1};
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	if(output)
	{
		if(pipe(pipe_fds) != 0)
		{
			posix_spawn_file_actions_destroy(&actions);
			return -1;
		}
		posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
		posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
		posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
	}

	pid_t pid;
	int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	if(output)
		close(pipe_fds[1]);
	if(spawned != 0)
	{
		if(output)
			close(pipe_fds[0]);
		return -1;
	}

	if(output)
	{
		char chunk[4096];
		for(;;)
		{
			ssize_t got = read(pipe_fds[0], chunk, sizeof(chunk));
			if(got > 0)
				output->append(chunk, static_cast<size_t>(got));
			else if(got < 0 && errno == EINTR)
				continue;
			else
				break;
		}
		close(pipe_fds[0]);
	}

	int status = 0;
	while(waitpid(pid, &status, 0) < 0)
	{
		if(errno != EINTR)
			return -1;
	}
	if(!WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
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

mode_t file_creation_mode()
{
	// Files get the mode a plain fopen would give them: 0666 less the umask.
	static mode_t mode = [] {
		mode_t mask = umask(0);
		umask(mask);
		return static_cast<mode_t>(0666 & ~mask);
	}();
	return mode;
}

// The file-dialog filter "Name\0*.a;*.b\0...\0\0" as zenity's
// "Name | *.a *.b", one text per filter.
std::vector<std::string> dialog_filters(const char *filter, std::vector<std::string> *patterns)
{
	std::vector<std::string> result;
	if(!filter)
		return result;
	while(filter[0])
	{
		std::string name = filter;
		filter += name.size() + 1;
		if(!filter[0])
			break;
		std::string pattern = filter;
		filter += pattern.size() + 1;
		std::string spaced;
		for(char c : pattern)
			spaced += c == ';' ? ' ' : c;
		result.push_back(name + " | " + spaced);
		if(patterns)
			patterns->push_back(spaced);
	}
	return result;
}

// Turns the helper's list of chosen paths into the answer the Windows dialog
// writes: "path\0\0" for one file, "folder\0name\0name\0\0" for several. Files
// from several folders share their deepest common folder and keep the rest of
// their path in their name. False when the answer does not fit.
bool fill_dialog_answer(const std::vector<std::string> &paths, plat_file_dialog *dialog)
{
	std::string answer;
	size_t first_name = 0;
	if(paths.size() == 1)
	{
		const std::string &path = paths[0];
		size_t slash = path.rfind('/');
		first_name = slash == std::string::npos ? 0 : slash + 1;
		answer = path;
		answer.push_back('\0');
	}
	else
	{
		// The deepest folder that holds every chosen file.
		std::string common = paths[0].substr(0, paths[0].rfind('/') + 1);
		for(const std::string &path : paths)
		{
			while(!common.empty() && path.compare(0, common.size(), common) != 0)
			{
				common.pop_back();
				size_t slash = common.rfind('/');
				common.erase(slash == std::string::npos ? 0 : slash + 1);
			}
		}
		if(common.empty())
			return false; // relative answers never come from the helpers
		std::string folder = common.size() > 1 ? common.substr(0, common.size() - 1) : common;
		answer = folder;
		answer.push_back('\0');
		first_name = answer.size();
		for(const std::string &path : paths)
		{
			answer.append(path, common.size(), std::string::npos);
			answer.push_back('\0');
		}
	}
	answer.push_back('\0');
	if(answer.size() > dialog->file_buffer_size || first_name > 0xFFFF)
		return false;
	memcpy(dialog->file_buffer, answer.data(), answer.size());
	dialog->file_offset = static_cast<uint16_t>(first_name);
	return true;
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

bool plat_is_plain_file_name(const char *name)
{
	return plat_file_name_fault(name) == nullptr;
}

bool plat_replace_file(const char *path, const void *data, size_t size, std::string *error)
{
	std::string folder, last;
	split_last_component(path, &folder, &last);
	if(last.empty())
	{
		if(error)
			*error = strerror(EISDIR);
		return false;
	}

	// A short hidden name of its own, so that the temporary file fits wherever
	// the final name does.
	std::string temp_path = folder + "/.pictorake-XXXXXX";
	std::vector<char> temp_name(temp_path.begin(), temp_path.end());
	temp_name.push_back('\0');
	int fd = mkstemp(temp_name.data());
	if(fd < 0)
	{
		if(error)
			*error = strerror(errno);
		return false;
	}

	bool ok = fchmod(fd, file_creation_mode()) == 0;
	ok = ok && write_all(fd, static_cast<const unsigned char *>(data), size);
	int cause = ok ? 0 : errno;
	if(close(fd) != 0 && ok)
	{
		ok = false;
		cause = errno;
	}
	// rename replaces whatever entry stands at the path, a symbolic link
	// included, and never writes through it.
	if(ok && rename(temp_name.data(), path) != 0)
	{
		ok = false;
		cause = errno;
	}
	if(!ok)
	{
		unlink(temp_name.data());
		if(error)
			*error = strerror(cause);
	}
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

void plat_message_box(plat_window owner, const char *text, const char *title, unsigned style)
{
	(void)owner;
	fflush(stdout);
	bool error = (style & PLAT_BOX_ERROR) == PLAT_BOX_ERROR;
	if(has_graphical_session())
	{
		std::string zenity = find_on_path("zenity");
		if(!zenity.empty())
		{
			int status = run_helper(zenity,
				{"zenity", error ? "--error" : "--info", std::string("--title=") + title,
					std::string("--text=") + text, "--no-markup"},
				nullptr);
			if(status == 0 || status == 1)
				return;
		}
		std::string kdialog = find_on_path("kdialog");
		if(!kdialog.empty())
		{
			int status = run_helper(kdialog, {"kdialog", error ? "--error" : "--msgbox", text, "--title", title}, nullptr);
			if(status == 0 || status == 1)
				return;
		}
	}
	std::string line = text;
	while(!line.empty() && (line.back() == '\n' || line.back() == '\r'))
		line.pop_back();
	fprintf(stderr, "%s: %s\n", title, line.c_str());
	fflush(stderr);
}

void plat_browse_folder(const char *path)
{
	fflush(stdout);
#if defined(__APPLE__)
	std::string opener = find_on_path("open");
	if(!opener.empty())
		run_helper(opener, {"open", path}, nullptr);
#else
	if(!has_graphical_session())
		return;
	std::string opener = find_on_path("xdg-open");
	if(!opener.empty())
		run_helper(opener, {"xdg-open", path}, nullptr);
#endif
}

void plat_browse_current_folder()
{
	plat_browse_folder(".");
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

bool plat_open_file_dialog(plat_file_dialog *dialog)
{
	fflush(stdout);
	if(!dialog || !dialog->file_buffer || dialog->file_buffer_size < 2 || !has_graphical_session())
		return false;

	// The dialog starts in the current folder, as the Windows one does when its
	// record names no initial folder.
	std::string start = plat_current_folder();
	if(start.empty() || start.back() != '/')
		start += '/';
	const char *title = dialog->title ? dialog->title : "";
	std::vector<std::string> patterns;
	std::vector<std::string> filters = dialog_filters(dialog->filter, &patterns);

	std::string answer;
	int status = -1;
	std::string zenity = find_on_path("zenity");
	if(!zenity.empty())
	{
		std::vector<std::string> args = {"zenity", "--file-selection", "--multiple", "--separator=\n",
			std::string("--title=") + title};
		for(const std::string &filter : filters)
			args.push_back("--file-filter=" + filter);
		args.push_back("--filename=" + start);
		status = run_helper(zenity, args, &answer);
	}
	if(status != 0 && status != 1)
	{
		std::string kdialog = find_on_path("kdialog");
		if(!kdialog.empty())
		{
			std::string pattern_list;
			for(const std::string &pattern : patterns)
				pattern_list += (pattern_list.empty() ? "" : " ") + pattern;
			answer.clear();
			status = run_helper(kdialog,
				{"kdialog", "--getopenfilename", start, pattern_list, "--multiple", "--separate-output", "--title", title},
				&answer);
		}
	}
	if(status != 0)
		return false;

	std::vector<std::string> paths = split_lines(answer);
	if(paths.empty())
		return false;
	memset(dialog->file_buffer, 0, dialog->file_buffer_size);
	if(!fill_dialog_answer(paths, dialog))
	{
		memset(dialog->file_buffer, 0, dialog->file_buffer_size);
		return false;
	}
	return true;
}

std::string plat_user_data_folder()
{
	// The base directory specification counts only absolute paths.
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

	// A parent that cannot be made says more than the ENOENT of its child.
	int parent_error = 0;
	if(make_parents)
	{
		for(size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
		{
			if(mkdir(folder.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST)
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

	std::string probe = folder + "/.pictorake-probe-XXXXXX";
	std::vector<char> probe_name(probe.begin(), probe.end());
	probe_name.push_back('\0');
	int fd = mkstemp(probe_name.data());
	if(fd < 0)
		return fail(errno);
	close(fd);
	unlink(probe_name.data());
	return true;
}
