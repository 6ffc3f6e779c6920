// The platform unit on Windows, its files and folders through the kernel:
// folders and their names, the exact-case lookup, what a path names, the
// writing of a file in place of another, and the user's folders. Every call
// to the system is made in its wide form (paths_win32.cpp).
#include "files.h"
#include "temp_slots.h"
#include "win32_internal.h"

#include <common/strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

using namespace win32_internal;

namespace
{

// True when `name` names one of the system's devices. The system reads a
// device in the part before the first dot, trailing blanks cut, whatever
// the letter case: "nul", "CON.txt" and "com1 .tar.gz" are all devices.
bool is_device_name(const char *name)
{
	std::string base;
	for(const char *c = name; *c && *c != '.'; c++)
		base += ascii_upper(*c);
	while(!base.empty() && base.back() == ' ')
		base.pop_back();
	static const char *const RESERVED[] = {"CON", "PRN", "AUX", "NUL"};
	for(const char *device : RESERVED)
	{
		if(base == device)
			return true;
	}
	if(base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0))
		return base[3] >= '1' && base[3] <= '9';
	return false;
}

// What no Windows file name may hold besides control characters: a
// separator, a drive's colon, a wildcard, a quote, a pipe, an angle bracket.
const char FORBIDDEN_CHARACTERS[] = "\\/:*?\"<>|";
// What no last component of a path may hold besides control characters: a
// wildcard, a quote, a pipe, an angle bracket. (A colon after the drive names
// a stream, and the system judges that itself.)
const char INVALID_NAME_CHARACTERS[] = "*?\"<>|";

// True when `name` holds a control character or one of `set`.
bool has_character_of(const char *name, const char *set)
{
	for(const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; c++)
	{
		if(*c < 0x20 || strchr(set, *c))
			return true;
	}
	return false;
}

// Writes all `size` bytes; WriteFile takes at most a DWORD's worth at once.
bool write_all(HANDLE file, const unsigned char *data, size_t size)
{
	while(size > 0)
	{
		DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
		DWORD written = 0;
		if(!WriteFile(file, data, chunk, &written, nullptr) || written == 0)
			return false;
		data += written;
		size -= written;
	}
	return true;
}

void set_error(std::string *error, DWORD code)
{
	if(error)
		*error = system_message(code);
}

// How often a move that meets a file held for the stale-file check is tried
// again, a millisecond apart.
constexpr int TEMP_MOVE_ATTEMPTS = 1000;

// Errors that mean the path names nothing, rather than that it cannot be
// seen. A name the system cannot hold at all (a quote in it, say) is not
// among them: the system's own reason says more than "no such file".
bool names_nothing(DWORD error)
{
	return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ||
		error == ERROR_BAD_NETPATH;
}

// An environment variable as UTF-8; empty when unset or not text.
std::string environment_text(const wchar_t *name)
{
	// The runtime matches environment names without regard to letter case.
	const wchar_t *value = _wgetenv(name);
	std::string text;
	if(!value || !narrow(value, wcslen(value), &text))
		return std::string();
	return text;
}

} // namespace

bool plat_change_folder(const char *path)
{
	std::wstring wide;
	return path && wide_path(path, &wide) && SetCurrentDirectoryW(wide.c_str()) != 0;
}

plat_folder_result plat_make_folder(const char *path, std::string *error)
{
	std::wstring wide;
	if(!path || !wide_path(path, &wide))
	{
		if(path && error)
			*error = system_message(GetLastError());
		return PLAT_FOLDER_FAILED;
	}
	DWORD cause = ERROR_ALREADY_EXISTS;
	for(int attempt = 0; attempt < PLAT_FOLDER_MAKE_ATTEMPTS; attempt++)
	{
		if(CreateDirectoryW(wide.c_str(), nullptr))
			return PLAT_FOLDER_MADE;
		cause = GetLastError();
		if(cause != ERROR_ALREADY_EXISTS)
			break;
		// Only a folder can take files; a file of that name cannot. What
		// was there and is gone now is tried again.
		DWORD attributes = GetFileAttributesW(wide.c_str());
		if(attributes != INVALID_FILE_ATTRIBUTES)
		{
			if(attributes & FILE_ATTRIBUTE_DIRECTORY)
				return PLAT_FOLDER_EXISTS;
			break;
		}
		DWORD looked = GetLastError();
		if(looked != ERROR_FILE_NOT_FOUND && looked != ERROR_PATH_NOT_FOUND)
			break;
	}
	if(error)
		*error = cause == ERROR_ALREADY_EXISTS ? std::string("a file of that name is in the way") : system_message(cause);
	return PLAT_FOLDER_FAILED;
}

bool plat_remove_folder(const char *path)
{
	std::wstring wide;
	if(!path || !wide_path(path, &wide))
		return false;
	if(RemoveDirectoryW(wide.c_str()))
		return true;
	if(GetLastError() != ERROR_DIR_NOT_EMPTY)
		return false;
	// A temporary file left by an interrupted run is no content of the folder.
	std::string folder(path);
	if(!folder.empty() && !is_separator(folder.back()))
		folder += '\\';
	temp_clear_stale(folder);
	return RemoveDirectoryW(wide.c_str()) != 0;
}

bool plat_is_plain_folder_name(const char *name)
{
	if(!name || !name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return false;
	if(has_character_of(name, FORBIDDEN_CHARACTERS))
		return false;
	// The system drops a trailing dot or blank, so the folder made would bear
	// another name (that of another map, perhaps).
	char last = name[strlen(name) - 1];
	if(last == '.' || last == ' ')
		return false;
	// A device name would be accepted and then take no files.
	return !is_device_name(name);
}

const char *plat_file_name_fault(const char *name)
{
	if(!name || strchr(name, '/') || strchr(name, '\\'))
		return "name holds a path separator";
	if(has_character_of(name, FORBIDDEN_CHARACTERS))
		return "name holds a character Windows forbids in file names";
	if(is_device_name(name))
		return "name is a device name";
	return nullptr;
}

namespace
{

// What a failed write's error code tells the caller.
plat_write_result write_failure(DWORD code)
{
	switch(code)
	{
	case ERROR_PATH_NOT_FOUND: return PLAT_WRITE_FOLDER_MISSING;
	case ERROR_TOO_MANY_OPEN_FILES:
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:
	case ERROR_NO_SYSTEM_RESOURCES: return PLAT_WRITE_NO_RESOURCES;
	default: return PLAT_WRITE_FAILED;
	}
}

} // namespace

FILE *plat_open_stream(const char *path, const char *mode, std::string *error, bool *no_resources)
{
	if(no_resources)
		*no_resources = false;
	std::wstring wide, wide_mode;
	if(!path || !mode || !wide_path(path, &wide) || !widen(mode, &wide_mode))
	{
		if(error)
			*error = system_message(path && mode ? GetLastError() : ERROR_INVALID_PARAMETER);
		return nullptr;
	}
	FILE *file = _wfopen(wide.c_str(), wide_mode.c_str());
	if(!file)
	{
		// The runtime keeps the system's code of the failure.
		unsigned long code = _doserrno;
		if(error)
			*error = code ? system_message(code) : std::string(strerror(errno));
		if(no_resources)
			*no_resources = code ? write_failure(code) == PLAT_WRITE_NO_RESOURCES : errno == EMFILE || errno == ENOMEM;
	}
	return file;
}

plat_write_result plat_replace_file(const char *path, const void *data, size_t size, std::string *error)
{
	if(!path || (!data && size > 0))
	{
		set_error(error, ERROR_INVALID_PARAMETER);
		return PLAT_WRITE_FAILED;
	}
	temp_install_handler();
	std::string target(path);
	size_t name_start = last_component_start(target);
	if(name_start == target.size())
	{
		set_error(error, ERROR_INVALID_NAME);
		return PLAT_WRITE_FAILED;
	}

	// A short name of its own beside the target, made new so that nothing
	// already there is written through.
	std::string folder = target.substr(0, name_start);
	std::wstring wide_target;
	if(!wide_path(path, &wide_target))
	{
		set_error(error, GetLastError());
		return PLAT_WRITE_FAILED;
	}
	temp_clear_stale_once(folder);
	temp_slot *slot = temp_claim_slot();
	std::string temp_path;
	std::wstring wide_temp;
	HANDLE file = INVALID_HANDLE_VALUE;
	DWORD failure = 0;
	for(unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; attempt++)
	{
		char name[64];
		temp_make_name(name, sizeof(name), static_cast<unsigned long>(GetCurrentProcessId()));
		temp_path = folder + name;
		if(slot)
		{
			// The handler runs on a thread of its own while the current folder
			// may change: it needs the full path. A path too long for the slot
			// goes unlisted, left to the stale-file cleanup.
			std::string full = plat_absolute_path(temp_path.c_str());
			if(plat_path_is_absolute(full.c_str()) && full.size() < sizeof(slot->path))
				memcpy(slot->path, full.c_str(), full.size() + 1);
			else
			{
				temp_release(slot);
				slot = nullptr;
			}
		}
		if(!temp_begin_create(slot))
		{
			failure = ERROR_OPERATION_ABORTED;
			break;
		}
		if(wide_path(temp_path.c_str(), &wide_temp))
			file = CreateFileW(wide_temp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
		failure = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
		temp_end_create(slot, file != INVALID_HANDLE_VALUE);
		if(file == INVALID_HANDLE_VALUE && failure != ERROR_FILE_EXISTS && failure != ERROR_ALREADY_EXISTS)
			break;
	}
	bool ok = file != INVALID_HANDLE_VALUE;
	if(ok)
	{
		if(!write_all(file, static_cast<const unsigned char *>(data), size))
		{
			failure = GetLastError();
			ok = false;
		}
		// Closed before the move: a file that the console handler deleted
		// while it was held (delete pending) goes at the close, and the move
		// then fails instead of moving it. Between the close and the move no
		// one holds it, but it was written just now, so no other run takes
		// it for stale.
		if(!CloseHandle(file) && ok)
		{
			failure = GetLastError();
			ok = false;
		}
		// The move replaces whatever file stands at the path, a symbolic link
		// included, and never writes through it.
		// Another run (or another thread's first write into this folder) may
		// hold the file for a moment to see whether it is stale; the move
		// waits for that instead of failing the picture.
		for(int attempt = 0; ok && !MoveFileExW(wide_temp.c_str(), wide_target.c_str(), MOVEFILE_REPLACE_EXISTING); attempt++)
		{
			failure = GetLastError();
			if(failure == ERROR_SHARING_VIOLATION && attempt < TEMP_MOVE_ATTEMPTS)
			{
				Sleep(1);
				continue;
			}
			ok = false;
		}
		if(!ok)
			DeleteFileW(wide_temp.c_str());
	}
	temp_release(slot);
	if(ok)
		return PLAT_WRITE_DONE;
	set_error(error, failure ? failure : ERROR_WRITE_FAULT);
	return write_failure(failure ? failure : ERROR_WRITE_FAULT);
}

plat_name_result plat_stored_name(const char *path, std::string *stored_name, std::string *message)
{
	if(!path || !path[0] || !stored_name)
		return PLAT_NAME_MISSING;
	// The search would take a wildcard as a pattern and report some other
	// entry; no stored name holds one, nor a quote: the system's word for
	// such a name, not "no such file".
	DWORD failure = 0;
	std::wstring wide;
	if(has_character_of(path + last_component_start(path), INVALID_NAME_CHARACTERS))
		failure = ERROR_INVALID_NAME;
	else if(!wide_path(path, &wide))
		failure = GetLastError();
	WIN32_FIND_DATAW found;
	HANDLE search = failure ? INVALID_HANDLE_VALUE : FindFirstFileW(wide.c_str(), &found);
	if(search == INVALID_HANDLE_VALUE)
	{
		DWORD error = failure ? failure : GetLastError();
		if(names_nothing(error))
			return PLAT_NAME_MISSING;
		if(message)
			*message = system_message(error);
		return write_failure(error) == PLAT_WRITE_NO_RESOURCES ? PLAT_NAME_NO_RESOURCES : PLAT_NAME_UNREADABLE;
	}
	FindClose(search);
	found.cFileName[MAX_PATH - 1] = L'\0';
	found.cAlternateFileName[13] = L'\0';
	// A name given in its 8.3 short form ("CAST~ATV.MAP") is the system's
	// alias of the long one, spelled as the system stores it: it names that
	// entry, so it is the stored name it is checked against.
	const std::string given = std::string(path).substr(last_component_start(path));
	std::string alias;
	if(found.cAlternateFileName[0] && narrow(found.cAlternateFileName, wcslen(found.cAlternateFileName), &alias) && alias == given)
	{
		*stored_name = alias;
		return PLAT_NAME_FOUND;
	}
	if(!narrow(found.cFileName, wcslen(found.cFileName), stored_name))
	{
		if(message)
			*message = system_message(GetLastError());
		return PLAT_NAME_UNREADABLE;
	}
	return PLAT_NAME_FOUND;
}

plat_entry_kind plat_path_entry_kind(const char *path, std::string *message)
{
	DWORD attributes = path ? file_attributes(path) : INVALID_FILE_ATTRIBUTES;
	if(attributes == INVALID_FILE_ATTRIBUTES)
	{
		DWORD error = path ? GetLastError() : ERROR_FILE_NOT_FOUND;
		if(names_nothing(error))
			return PLAT_ENTRY_MISSING;
		if(message)
			*message = system_message(error);
		return PLAT_ENTRY_UNREADABLE;
	}
	if(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
		return PLAT_ENTRY_OTHER;
	return PLAT_ENTRY_FILE;
}

void plat_forget_folders()
{
	temp_forget_cleared_folders();
}

std::string plat_appdata_folder()
{
	return environment_text(L"appdata");
}

std::string plat_user_data_folder()
{
	std::string folder = environment_text(L"LOCALAPPDATA");
	if(folder.empty() || !plat_path_is_absolute(folder.c_str()))
		return std::string();
	if(!is_separator(folder.back()))
		folder += '\\';
	return folder + "Pictorake\\";
}

bool plat_make_writable_folder(const char *path, bool make_parents, std::string *reason)
{
	auto fail = [reason](DWORD error) {
		if(reason)
			*reason = system_message(error);
		return false;
	};
	if(!path || !path[0])
		return fail(ERROR_PATH_NOT_FOUND);
	std::string folder(path);
	while(folder.size() > 3 && is_separator(folder.back()))
		folder.pop_back();

	// A parent that cannot be made says more than the "path not found" of its
	// child. The search starts past a drive's root; on a share's name the
	// creation fails harmlessly.
	DWORD parent_error = 0;
	if(make_parents)
	{
		for(size_t separator = folder.find_first_of("\\/", 3); separator != std::string::npos;
			separator = folder.find_first_of("\\/", separator + 1))
		{
			std::wstring parent;
			if(!wide_path(folder.substr(0, separator).c_str(), &parent) ||
				(!CreateDirectoryW(parent.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS))
				parent_error = GetLastError();
		}
	}
	std::wstring wide;
	if(!wide_path(folder.c_str(), &wide))
		return fail(GetLastError());
	if(!CreateDirectoryW(wide.c_str(), nullptr))
	{
		DWORD error = GetLastError();
		if(error != ERROR_ALREADY_EXISTS)
			return fail(error == ERROR_PATH_NOT_FOUND && parent_error ? parent_error : error);
	}
	DWORD attributes = GetFileAttributesW(wide.c_str());
	if(attributes == INVALID_FILE_ATTRIBUTES)
		return fail(GetLastError());
	if(!(attributes & FILE_ATTRIBUTE_DIRECTORY))
		return fail(ERROR_DIRECTORY);

	// The probe goes when its handle closes; it bears a temporary name of the
	// PNG writer's, so that one left behind all the same goes with the stale
	// temporary files, which are cleared here first.
	temp_clear_stale_once(folder + "\\");
	for(int attempt = 0; attempt < 100; attempt++)
	{
		char name[64];
		temp_make_name(name, sizeof(name), static_cast<unsigned long>(GetCurrentProcessId()));
		std::wstring probe_path;
		if(!wide_path((folder + "\\" + name).c_str(), &probe_path))
			return fail(GetLastError());
		HANDLE probe = CreateFileW(probe_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
			FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
		if(probe == INVALID_HANDLE_VALUE && (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS))
			continue;
		if(probe == INVALID_HANDLE_VALUE)
			return fail(GetLastError());
		CloseHandle(probe);
		return true;
	}
	return fail(ERROR_FILE_EXISTS);
}
