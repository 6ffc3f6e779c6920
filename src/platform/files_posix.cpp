// The platform unit on POSIX systems, its files and folders through the C
// library: paths, folders and their names, the exact-case lookup, what a path
// names, the writing of a file in place of another, and the user's folders.
#include "files.h"
#include "posix_internal.h"
#include "temp_slots.h"

#include <common/strings.h>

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
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

using namespace posix_internal;

namespace
{

void set_error(std::string *error, int code)
{
	if(error)
		*error = system_message(code);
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

} // namespace

size_t plat_last_component_start(const std::string &path)
{
	size_t separator = path.rfind('/');
	return separator == std::string::npos ? 0 : separator + 1;
}

std::string plat_path_key(const std::string &path)
{
	std::string key = path;
	for(char &c : key)
		c = str_lower_ascii(c);
	return key;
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
#elif defined(__linux__)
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
	// Elsewhere the system does not say; the run takes argument 0's folder.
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
	// A path the system would refuse as too long is kept as it was given: it
	// opens against the current folder, which the run does not change before
	// its end.
	if(base.size() + strlen(path) >= PATH_MAX)
		return path;
	return base + path;
}

bool plat_change_folder(const char *path)
{
	return path && chdir(path) == 0;
}

plat_folder_result plat_make_folder(const char *path, std::string *error)
{
	int cause = EINVAL;
	for(int attempt = 0; path && attempt < PLAT_FOLDER_MAKE_ATTEMPTS; attempt++)
	{
		if(mkdir(path, 0777) == 0)
			return PLAT_FOLDER_MADE;
		cause = errno;
		if(cause != EEXIST)
			break;
		// Only a folder can take files; a file or a dangling link of that
		// name cannot. What was there and is gone now is tried again (a
		// dangling link too, until the attempts are spent).
		struct stat st;
		if(stat(path, &st) == 0)
		{
			if(S_ISDIR(st.st_mode))
				return PLAT_FOLDER_EXISTS;
			break;
		}
		if(errno != ENOENT)
			break;
	}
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

namespace
{

// Whether a failure's error number says that a file descriptor or memory was
// not to be had.
bool lacks_resources(int code)
{
	return code == EMFILE || code == ENFILE || code == ENOMEM;
}

} // namespace

FILE *plat_open_stream(const char *path, const char *mode, std::string *error, bool *no_resources)
{
	FILE *file = path && mode ? fopen(path, mode) : nullptr;
	const int code = file ? 0 : (path && mode ? errno : EINVAL);
	if(!file && error)
		*error = strerror(code);
	if(no_resources)
		*no_resources = !file && lacks_resources(code);
	return file;
}

namespace
{

// What a failed write's error number tells the caller.
plat_write_result write_failure(int code)
{
	if(code == ENOENT)
		return PLAT_WRITE_FOLDER_MISSING;
	return lacks_resources(code) ? PLAT_WRITE_NO_RESOURCES : PLAT_WRITE_FAILED;
}

} // namespace

plat_write_result plat_replace_file(const char *path, const void *data, size_t size, std::string *error)
{
	if(!path || (!data && size > 0))
	{
		set_error(error, EINVAL);
		return PLAT_WRITE_FAILED;
	}
	temp_install_handlers();
	std::string folder, last;
	split_last_component(path, &folder, &last);
	if(last.empty())
	{
		set_error(error, EISDIR);
		return PLAT_WRITE_FAILED;
	}
	int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if(folder_fd < 0)
	{
		int code = errno;
		set_error(error, code);
		return write_failure(code);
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
	if(ok)
		return PLAT_WRITE_DONE;
	// A folder removed while open takes no new entry: ENOENT.
	set_error(error, failure ? failure : EIO);
	return write_failure(failure ? failure : EIO);
}

namespace
{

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
plat_name_result list_folder(const std::string &folder, folder_names *names, std::string *message)
{
	DIR *dir = opendir(folder.c_str());
	if(!dir)
	{
		const int code = errno;
		if(code == ENOENT || code == ENOTDIR)
			return PLAT_NAME_MISSING;
		if(message)
			*message = strerror(code);
		return lacks_resources(code) ? PLAT_NAME_NO_RESOURCES : PLAT_NAME_UNREADABLE;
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
		if(str_lower_ascii(a[i]) != str_lower_ascii(b[i]))
			return false;
	}
	return true;
}

} // namespace

plat_name_result plat_stored_name(const char *path, std::string *stored_name, std::string *message)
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
		plat_name_result status = list_folder(folder, &names, message);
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
		plat_name_result status = list_folder(folder, &listed->second, message);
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

unsigned long posix_internal::folder_listing_count()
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
	temp_forget_cleared_folders();
}

plat_entry_kind plat_path_entry_kind(const char *path, std::string *message)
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

namespace
{

// The user's home folder: HOME when it is an absolute path, else the one the
// account's entry names (a run started without HOME, by a service or with
// `env -i`); empty when neither is known.
std::string home_folder()
{
	if(plat_path_is_absolute(getenv("HOME")))
		return getenv("HOME");
	long size = sysconf(_SC_GETPW_R_SIZE_MAX);
	std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
	struct passwd entry;
	struct passwd *found = nullptr;
	while(getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (size_t(1) << 20))
		buffer.resize(buffer.size() * 2);
	if(found && plat_path_is_absolute(found->pw_dir))
		return found->pw_dir;
	return std::string();
}

} // namespace

std::string plat_appdata_folder()
{
	for(const char *name : {"APPDATA", "appdata", "XDG_DATA_HOME"})
	{
		if(env_is_set(name))
			return getenv(name);
	}
	std::string home = home_folder();
	return home.empty() ? home : home + "/.local/share";
}

std::string plat_user_data_folder()
{
	// XDG base-directory rules count only absolute paths.
	std::string base;
	std::string home = home_folder();
	if(plat_path_is_absolute(getenv("XDG_DATA_HOME")))
		base = getenv("XDG_DATA_HOME");
	else if(!home.empty())
		base = home + "/.local/share";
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
	folder.resize(static_cast<size_t>(str_trim_trailing(folder.data(), static_cast<int>(folder.size()), plat_is_separator)));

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
	{
		int code = errno;
		// A link of that name whose target is missing: "No such file or
		// directory" would name nothing the user can see.
		struct stat link;
		if(code == ENOENT && lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
		{
			if(reason)
				*reason = "a symbolic link that leads nowhere";
			return false;
		}
		return fail(code);
	}
	if(!S_ISDIR(st.st_mode))
		return fail(ENOTDIR);

	// A temporary name of the PNG writer's, so that a probe left behind by a
	// run that was killed outright goes with the stale temporary files, which
	// are cleared here first; and listed like the PNG writer's files, so that
	// a signal that ends the run during the probe removes it.
	int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if(folder_fd < 0)
		return fail(errno);
	temp_clear_stale_once(folder_fd);
	temp_slot *slot = temp_claim_slot();
	int failure = EEXIST;
	bool probed = false;
	for(int attempt = 0; attempt < 100; attempt++)
	{
		char name[64];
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
		int fd = openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		failure = fd < 0 ? errno : 0;
		temp_end_create(slot, fd >= 0);
		if(fd < 0 && failure == EEXIST)
			continue;
		if(fd >= 0)
		{
			close(fd);
			unlinkat(folder_fd, name, 0);
			probed = true;
		}
		break;
	}
	temp_release(slot);
	close(folder_fd);
	return probed || fail(failure);
}
