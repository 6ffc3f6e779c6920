// The platform unit on Windows: folders and files through the kernel, the
// file-open dialog through the common dialogs, message boxes through the user
// interface, and the shell's file browser started without waiting for it.
// Paths are 8-bit text in the process's ANSI code page, the backslash their
// separator (the system accepts the forward slash as well).
#include "platform.h"
#include "temp_slots.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <commdlg.h>
#include <cderr.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <new>
#include <string>
#include <vector>

// Asks the runtime to expand wildcard patterns in the command line before
// main runs, as the shells of other systems do.
extern "C" {
int _dowildcard = -1;
}

namespace {

bool is_separator(char c)
{
	return c == '\\' || c == '/';
}

// Where the last component of `path` begins: after the last separator, or
// after a drive's colon ("C:name").
size_t last_component_start(const std::string &path)
{
	size_t separator = path.find_last_of("\\/");
	if(separator != std::string::npos)
		return separator + 1;
	if(path.size() >= 2 && path[1] == ':')
		return 2;
	return 0;
}

char ascii_upper(char c)
{
	return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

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
	static const char *const reserved[] = {"CON", "PRN", "AUX", "NUL"};
	for(const char *device : reserved)
	{
		if(base == device)
			return true;
	}
	if(base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0))
		return base[3] >= '1' && base[3] <= '9';
	return false;
}

// True when `name` holds a character that no Windows file name may hold: a
// separator, a drive's colon, a wildcard, a quote, a pipe, an angle bracket or
// a control character.
bool has_forbidden_character(const char *name)
{
	for(const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; c++)
	{
		if(*c < 0x20 || strchr("\\/:*?\"<>|", *c))
			return true;
	}
	return false;
}

// Text that the command processor takes as one plain word list: none of its
// operators, escapes, variable marks or quotes, and no control characters.
bool is_plain_command_text(const char *text)
{
	for(const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++)
	{
		if(*c < 0x20 || strchr("&|<>^%!\"()", *c))
			return false;
	}
	return true;
}

// One argument of a command line, quoted so that the runtime of the started
// program hands it over unchanged as one argv entry.
std::string quote_argument(const char *argument)
{
	std::string quoted = "\"";
	size_t backslashes = 0;
	for(const char *c = argument; *c; c++)
	{
		if(*c == '\\')
		{
			backslashes++;
			continue;
		}
		// Backslashes count double only in front of a quote.
		quoted.append(*c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
		backslashes = 0;
		quoted += *c;
	}
	quoted.append(backslashes * 2, '\\');
	quoted += '"';
	return quoted;
}

bool is_regular_file(const std::string &path)
{
	DWORD attributes = GetFileAttributesA(path.c_str());
	return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The file browser's program, found where the system keeps it. A copy in
// the program's own folder comes first, as when the system starts a program
// by its bare name; the current folder and the search path are not looked in.
std::string find_file_browser()
{
	std::string beside = plat_program_folder();
	if(!beside.empty() && is_regular_file(beside + "explorer.exe"))
		return beside + "explorer.exe";
	char folder[MAX_PATH];
	UINT length = GetWindowsDirectoryA(folder, MAX_PATH);
	if(length > 0 && length < MAX_PATH)
	{
		std::string candidate = std::string(folder, length);
		if(!is_separator(candidate.back()))
			candidate += '\\';
		candidate += "explorer.exe";
		if(is_regular_file(candidate))
			return candidate;
	}
	return std::string();
}

// The system's own text for an error code, without its trailing line end.
std::string system_message(DWORD code)
{
	char text[512] = {};
	DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof(text), nullptr);
	std::string message(text, length);
	while(!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.'))
		message.pop_back();
	if(message.empty())
		message = "system error " + std::to_string(code);
	return message;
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

// Temporary files. A PNG is written to a hidden file beside its target,
// named ".pictorake-<pid>-<n>.tmp" after the writing process, and moved over
// the target once whole. Its writer holds it open from its creation until
// it is whole, sharing nothing but deletion: that open handle is its lock,
// and its last write time covers the moment from the close to the move.
// While it is written its full path is listed in a slot below, so that:
// - Ctrl+C, Ctrl+Break and closing the console delete every listed file
//   before the default handler ends the process (the file is opened with
//   FILE_SHARE_DELETE, so it can be deleted while a writer holds it);
// - a later run that writes into the folder, or wants to remove it, deletes
//   the files that nobody holds open and that are a few seconds old, never
//   one a writer holds; the pid in the name is not asked.
BOOL WINAPI temp_console_handler(DWORD event)
{
	switch(event)
	{
	case CTRL_C_EVENT:
	case CTRL_BREAK_EVENT:
	case CTRL_CLOSE_EVENT:
	case CTRL_LOGOFF_EVENT:
	case CTRL_SHUTDOWN_EVENT:
		plat_remove_temporary_files();
		break;
	default:
		break;
	}
	// The next handler, in the end the system's, ends the process as usual.
	return FALSE;
}

BOOL CALLBACK temp_install_once(PINIT_ONCE, PVOID, PVOID *)
{
	SetConsoleCtrlHandler(temp_console_handler, TRUE);
	return TRUE;
}

void temp_install_handler()
{
	static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
	InitOnceExecuteOnce(&once, temp_install_once, nullptr, nullptr);
}

// How old a temporary file nobody holds must be before it counts as left
// behind, in the file-time unit (100 ns).
constexpr ULONGLONG TEMP_STALE_TIME = 5ull * 10000000ull;

// Deletes the temporary file at `path` when nobody holds it open (opening it
// unshared fails while its writer has it) and it was last written a few
// seconds ago or longer.
void temp_remove_if_stale(const std::string &path)
{
	HANDLE file = CreateFileA(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
		FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	if(file == INVALID_HANDLE_VALUE)
		return;
	FILE_BASIC_INFO info;
	FILETIME now_time;
	GetSystemTimeAsFileTime(&now_time);
	ULARGE_INTEGER now;
	now.LowPart = now_time.dwLowDateTime;
	now.HighPart = now_time.dwHighDateTime;
	if(GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof(info)) &&
		now.QuadPart >= static_cast<ULONGLONG>(info.LastWriteTime.QuadPart) + TEMP_STALE_TIME)
	{
		FILE_DISPOSITION_INFO disposition;
		disposition.DeleteFile = TRUE;
		SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition));
	}
	CloseHandle(file);
}

// Deletes the temporary files in `folder` (with its trailing separator, or
// empty for the current folder) that were left behind.
void temp_clear_stale(const std::string &folder)
{
	WIN32_FIND_DATAA found;
	HANDLE search = FindFirstFileA((folder + TEMP_PREFIX + "*" + TEMP_SUFFIX).c_str(), &found);
	if(search == INVALID_HANDLE_VALUE)
		return;
	std::vector<std::string> ours;
	do
	{
		if(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
			continue;
		if(temp_name_pid(found.cFileName, true) != 0)
			ours.push_back(folder + found.cFileName);
	} while(FindNextFileA(search, &found));
	FindClose(search);
	for(const std::string &path : ours)
		temp_remove_if_stale(path);
}

// Clears `folder` of stale temporary files the first time this process
// writes into it.
SRWLOCK g_cleared_lock = SRWLOCK_INIT;
std::set<std::string> g_cleared; // under g_cleared_lock

void temp_clear_stale_once(const std::string &folder)
{
	SRWLOCK &lock = g_cleared_lock;
	std::set<std::string> &seen = g_cleared;
	char full[MAX_PATH];
	DWORD length = GetFullPathNameA(folder.empty() ? "." : folder.c_str(), MAX_PATH, full, nullptr);
	std::string key = length > 0 && length < MAX_PATH ? std::string(full, length) : folder;
	for(char &c : key)
		c = ascii_upper(c);
	AcquireSRWLockExclusive(&lock);
	if(seen.size() >= PLAT_FOLDERS_KEPT)
		seen.clear();
	bool first = seen.insert(key).second;
	ReleaseSRWLockExclusive(&lock);
	if(first)
		temp_clear_stale(folder);
}

// Starts `program` with the one argument `argument` and does not wait for it.
void start_detached(const std::string &program, const char *argument)
{
	// Started directly, not through the command processor, so the path
	// reaches the browser as its one argument, unread by anything else.
	std::string command_line = quote_argument(program.c_str()) + " " + quote_argument(argument);
	std::vector<char> writable(command_line.begin(), command_line.end());
	writable.push_back('\0');
	STARTUPINFOA startup;
	ZeroMemory(&startup, sizeof(startup));
	startup.cb = sizeof(startup);
	PROCESS_INFORMATION process;
	ZeroMemory(&process, sizeof(process));
	if(!CreateProcessA(program.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
	{
		fprintf(stderr, "pictorake: %s: cannot be started: %s\n", program.c_str(), system_message(GetLastError()).c_str());
		fflush(stderr);
		return;
	}
	CloseHandle(process.hThread);
	CloseHandle(process.hProcess);
}

} // namespace

void plat_remove_temporary_files()
{
	temp_remove_listed([](const temp_slot &slot) { DeleteFileA(slot.path); }, [] { Sleep(1); });
}

plat_window plat_console_window()

{
	return reinterpret_cast<plat_window>(GetConsoleWindow());
}

plat_module plat_module_handle()
{
	return reinterpret_cast<plat_module>(GetModuleHandleA(nullptr));
}

void plat_set_console_title(const char *title)
{
	if(!title)
		return;
	fflush(stdout);
	// The console's own "title" command; text that the command processor would
	// read as more than a title is set directly instead.
	if(!is_plain_command_text(title))
	{
		SetConsoleTitleA(title);
		return;
	}
	std::string command = std::string("title ") + title;
	system(command.c_str());
}

std::string plat_program_folder()
{
	std::vector<char> buffer(MAX_PATH);
	for(;;)
	{
		DWORD length = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
		if(length == 0)
			return std::string();
		if(length < buffer.size())
		{
			std::string exe(buffer.data(), length);
			size_t separator = exe.find_last_of("\\/");
			if(separator == std::string::npos || !plat_path_is_absolute(exe.c_str()))
				return std::string();
			return exe.substr(0, separator + 1);
		}
		// Cut to fit: try again with room to spare.
		if(buffer.size() >= 0x8000)
			return std::string();
		buffer.resize(buffer.size() * 2);
	}
}

std::string plat_current_folder()
{
	for(int attempt = 0; attempt < 4; attempt++)
	{
		DWORD needed = GetCurrentDirectoryA(0, nullptr);
		if(needed == 0)
			return std::string();
		std::vector<char> buffer(needed);
		DWORD length = GetCurrentDirectoryA(needed, buffer.data());
		if(length == 0)
			return std::string();
		if(length >= needed)
			continue; // it changed in between
		std::string folder(buffer.data(), length);
		// A drive's root ("C:\") keeps its separator.
		bool drive_root = folder.size() == 3 && folder[1] == ':';
		if(!drive_root && folder.size() > 1 && is_separator(folder.back()))
			folder.pop_back();
		return folder;
	}
	return std::string();
}

bool plat_path_is_absolute(const char *path)
{
	if(!path)
		return false;
	// "C:\..." or a network path "\\server\share\...". A rooted path ("\x")
	// depends on the current drive, "C:x" on that drive's current folder.
	bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' && is_separator(path[2]);
	bool network = is_separator(path[0]) && is_separator(path[1]);
	return drive || network;
}

std::string plat_absolute_path(const char *path)
{
	if(!path || !path[0] || plat_path_is_absolute(path))
		return path ? std::string(path) : std::string();
	// The system knows the current drive and each drive's current folder.
	std::vector<char> buffer(MAX_PATH);
	for(;;)
	{
		DWORD length = GetFullPathNameA(path, static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
		if(length == 0)
			return path;
		if(length < buffer.size())
			return std::string(buffer.data(), length);
		buffer.resize(length + 1);
	}
}

bool plat_change_folder(const char *path)
{
	return path && SetCurrentDirectoryA(path) != 0;
}

int plat_make_folder(const char *path, std::string *error)
{
	if(!path)
		return PLAT_FOLDER_FAILED;
	if(CreateDirectoryA(path, nullptr))
		return PLAT_FOLDER_MADE;
	DWORD cause = GetLastError();
	// Only a folder can take files; a file of that name cannot.
	DWORD attributes = GetFileAttributesA(path);
	if(cause == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
		return PLAT_FOLDER_EXISTS;
	if(error)
		*error = cause == ERROR_ALREADY_EXISTS ? std::string("a file of that name is in the way") : system_message(cause);
	return PLAT_FOLDER_FAILED;
}

bool plat_remove_folder(const char *path)
{
	if(!path)
		return false;
	if(RemoveDirectoryA(path))
		return true;
	if(GetLastError() != ERROR_DIR_NOT_EMPTY)
		return false;
	// A temporary file left by an interrupted run is no content of the folder.
	std::string folder(path);
	if(!folder.empty() && !is_separator(folder.back()))
		folder += '\\';
	temp_clear_stale(folder);
	return RemoveDirectoryA(path) != 0;
}

bool plat_is_plain_folder_name(const char *name)
{
	if(!name || !name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return false;
	if(has_forbidden_character(name))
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
	if(has_forbidden_character(name))
		return "name holds a character Windows forbids in file names";
	if(is_device_name(name))
		return "name is a device name";
	return nullptr;
}

struct plat_thread_record
{
	HANDLE thread;
	void (*entry)(void *);
	void *context;
};

namespace {

DWORD WINAPI thread_main(LPVOID record)
{
	plat_thread_record *started = static_cast<plat_thread_record *>(record);
	started->entry(started->context);
	return 0;
}

} // namespace

plat_thread plat_thread_start(void (*entry)(void *context), void *context, size_t stack_size)
{
	plat_thread_record *record = new(std::nothrow) plat_thread_record;
	if(!record)
		return nullptr;
	record->entry = entry;
	record->context = context;
	record->thread = CreateThread(nullptr, stack_size, thread_main, record, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
	if(!record->thread)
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
	WaitForSingleObject(thread->thread, INFINITE);
	CloseHandle(thread->thread);
	delete thread;
}

void plat_tune_allocator()
{
}

int plat_cpu_count()
{
	// The CPUs of the process's affinity (within its processor group).
	DWORD_PTR process_mask = 0, system_mask = 0;
	int count = 0;
	if(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
	{
		for(; process_mask; process_mask &= process_mask - 1)
			count++;
	}
	if(count < 1)
	{
		SYSTEM_INFO info;
		GetSystemInfo(&info);
		count = info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
	}
	return count;
}

void plat_forget_folders()
{
	AcquireSRWLockExclusive(&g_cleared_lock);
	std::set<std::string>().swap(g_cleared);
	ReleaseSRWLockExclusive(&g_cleared_lock);
}

void plat_guard_signals()
{
	temp_install_handler();
}

bool plat_replace_file(const char *path, const void *data, size_t size, std::string *error, bool *folder_missing)
{
	if(folder_missing)
		*folder_missing = false;
	if(!path || (!data && size > 0))
	{
		set_error(error, ERROR_INVALID_PARAMETER);
		return false;
	}
	temp_install_handler();
	std::string target(path);
	size_t name_start = last_component_start(target);
	if(name_start == target.size())
	{
		set_error(error, ERROR_INVALID_NAME);
		return false;
	}

	// A short name of its own beside the target, made new so that nothing
	// already there is written through.
	std::string folder = target.substr(0, name_start);
	temp_clear_stale_once(folder);
	temp_slot *slot = temp_claim_slot();
	std::string temp_path;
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
			char full[TEMP_SLOT_PATH_SIZE];
			DWORD length = GetFullPathNameA(temp_path.c_str(), sizeof(full), full, nullptr);
			if(length > 0 && length < sizeof(full))
				memcpy(slot->path, full, length + 1);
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
		file = CreateFileA(temp_path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
		if(ok && !MoveFileExA(temp_path.c_str(), path, MOVEFILE_REPLACE_EXISTING))
		{
			failure = GetLastError();
			ok = false;
		}
		if(!ok)
			DeleteFileA(temp_path.c_str());
	}
	temp_release(slot);
	if(!ok && folder_missing)
		*folder_missing = failure == ERROR_PATH_NOT_FOUND;
	if(!ok)
		set_error(error, failure ? failure : ERROR_WRITE_FAULT);
	return ok;
}

namespace {

// Errors that mean the path names nothing, rather than that it cannot be seen.
bool names_nothing(DWORD error)
{
	return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
	       error == ERROR_BAD_PATHNAME || error == ERROR_DIRECTORY || error == ERROR_BAD_NETPATH;
}

} // namespace

int plat_stored_name(const char *path, std::string *stored_name, std::string *message)
{
	if(!path || !path[0] || !stored_name)
		return PLAT_NAME_MISSING;
	// The search would take a wildcard as a pattern and report some other
	// entry; no stored name holds one.
	if(strpbrk(path + last_component_start(path), "*?"))
		return PLAT_NAME_MISSING;
	WIN32_FIND_DATAA found;
	HANDLE search = FindFirstFileA(path, &found);
	if(search == INVALID_HANDLE_VALUE)
	{
		DWORD error = GetLastError();
		if(names_nothing(error))
			return PLAT_NAME_MISSING;
		if(message)
			*message = system_message(error);
		return PLAT_NAME_UNREADABLE;
	}
	found.cFileName[MAX_PATH - 1] = '\0';
	*stored_name = found.cFileName;
	FindClose(search);
	return PLAT_NAME_FOUND;
}

unsigned long plat_folder_listing_count()
{
	return 0;
}

int plat_entry_kind(const char *path, std::string *message)
{
	DWORD attributes = path ? GetFileAttributesA(path) : INVALID_FILE_ATTRIBUTES;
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

void plat_message_box(plat_window owner, const char *text, const char *title, unsigned style)
{
	fflush(stdout);
	if(!text)
		text = "";
	if(!title)
		title = "";
	// The result is the button that closed the box; anything else means no box
	// was shown (no desktop to show it on).
	int button = MessageBoxA(reinterpret_cast<HWND>(owner), text, title, style);
	if(button > 0)
		return;
	std::string line = text;
	while(!line.empty() && (line.back() == '\n' || line.back() == '\r'))
		line.pop_back();
	fprintf(stderr, "%s: %s\n", title, line.c_str());
	fflush(stderr);
}

void plat_browse_folder(const char *path)
{
	fflush(stdout);
	if(!path)
		return;
	std::string program = find_file_browser();
	if(program.empty())
		return;
	start_detached(program, path);
}

void plat_browse_current_folder()
{
	// The same program as for one folder, on ".": no command processor reads
	// anything, and the run does not wait.
	plat_browse_folder(".");
}

std::string plat_appdata_folder()
{
	// The runtime matches environment names without regard to letter case.
	const char *value = getenv("appdata");
	return value ? std::string(value) : std::string();
}

bool plat_open_file_dialog(plat_file_dialog *dialog)
{
	fflush(stdout);
	if(!dialog || !dialog->file_buffer || dialog->file_buffer_size < 2)
		return false;

	OPENFILENAMEA record;
	ZeroMemory(&record, sizeof(record));
	// The record's size in this build (88 holds only for a 32-bit one).
	record.lStructSize = sizeof(OPENFILENAMEA);
	record.hwndOwner = reinterpret_cast<HWND>(dialog->owner);
	record.hInstance = reinterpret_cast<HINSTANCE>(dialog->instance);
	record.lpstrFilter = dialog->filter;
	record.lpstrFile = dialog->file_buffer;
	record.nMaxFile = dialog->file_buffer_size;
	record.lpstrTitle = dialog->title;
	record.Flags = dialog->flags;
	if(!GetOpenFileNameA(&record))
	{
		// 0: the user cancelled. A choice too long for the buffer is a
		// cancelled choice too; anything else means no dialog could be shown.
		DWORD failure = CommDlgExtendedError();
		if(failure != 0 && failure != FNERR_BUFFERTOOSMALL)
		{
			fprintf(stderr, "pictorake: no file dialog can be shown (error 0x%lx); maps can be given on the command line\n",
				static_cast<unsigned long>(failure));
			fflush(stderr);
		}
		return false;
	}

	// The answer must end, with its double zero, inside the buffer, and the
	// first name must lie within it.
	const char *buffer = dialog->file_buffer;
	bool ended = false;
	for(uint32_t i = 0; i + 1 < dialog->file_buffer_size; i++)
	{
		if(buffer[i] == '\0' && buffer[i + 1] == '\0')
		{
			ended = true;
			break;
		}
	}
	if(!ended || record.nFileOffset >= dialog->file_buffer_size)
		return false;
	dialog->file_offset = record.nFileOffset;
	return true;
}

std::string plat_user_data_folder()
{
	const char *local = getenv("LOCALAPPDATA");
	if(!local || !plat_path_is_absolute(local))
		return std::string();
	std::string folder(local);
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
			if(!CreateDirectoryA(folder.substr(0, separator).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
				parent_error = GetLastError();
		}
	}
	if(!CreateDirectoryA(folder.c_str(), nullptr))
	{
		DWORD error = GetLastError();
		if(error != ERROR_ALREADY_EXISTS)
			return fail(error == ERROR_PATH_NOT_FOUND && parent_error ? parent_error : error);
	}
	DWORD attributes = GetFileAttributesA(folder.c_str());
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
		HANDLE probe = CreateFileA((folder + "\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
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
