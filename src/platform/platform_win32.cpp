// The platform unit on Windows: folders and files through the kernel, the
// file-open dialog through the common dialogs, message boxes through the user
// interface, and the shell's file browser started without waiting for it.
// Text is UTF-8 inside the program; every call to the system is made in its
// wide form, the text converted here strictly both ways (a conversion that
// cannot be exact fails with the system's ERROR_NO_UNICODE_TRANSLATION).
// Both the backslash and the forward slash separate path components; absolute
// paths past the classic length limit are handed over in the \\?\ form.
#include "platform.h"
#include "dialog_answer.h"
#include "temp_slots.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <commdlg.h>
#include <cderr.h>
#include <shellapi.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cwchar>
#include <cstdlib>
#include <cstring>
#include <set>
#include <new>
#include <string>
#include <vector>

namespace {

bool is_separator(char c)
{
	return plat_is_separator(c);
}

bool is_wide_separator(wchar_t c)
{
	return c == L'\\' || c == L'/';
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

// UTF-8 to UTF-16, strictly: false, with the last error set to
// ERROR_NO_UNICODE_TRANSLATION, when `text` is not valid UTF-8.
bool widen(const char *text, size_t size, std::wstring *wide)
{
	wide->clear();
	if(size == 0)
		return true;
	if(size > INT_MAX)
	{
		SetLastError(ERROR_INVALID_PARAMETER);
		return false;
	}
	int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(size), nullptr, 0);
	if(length <= 0)
	{
		SetLastError(ERROR_NO_UNICODE_TRANSLATION);
		return false;
	}
	wide->resize(static_cast<size_t>(length));
	MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(size), &(*wide)[0], length);
	return true;
}

bool widen(const char *text, std::wstring *wide)
{
	if(!text)
	{
		SetLastError(ERROR_INVALID_PARAMETER);
		return false;
	}
	return widen(text, strlen(text), wide);
}

// UTF-16 to UTF-8, strictly: false, with the last error set, for a lone
// surrogate.
bool narrow(const wchar_t *text, size_t size, std::string *utf8)
{
	utf8->clear();
	if(size == 0)
		return true;
	if(size > INT_MAX)
	{
		SetLastError(ERROR_INVALID_PARAMETER);
		return false;
	}
	int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
	if(length <= 0)
	{
		SetLastError(ERROR_NO_UNICODE_TRANSLATION);
		return false;
	}
	utf8->resize(static_cast<size_t>(length));
	WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(size), &(*utf8)[0], length, nullptr, nullptr);
	return true;
}

bool narrow(const std::wstring &text, std::string *utf8)
{
	return narrow(text.data(), text.size(), utf8);
}

// Paths from this length on are handed over in the \\?\ form: the classic
// limit is MAX_PATH, and a folder must leave room for an 8.3 name in it.
constexpr size_t LONG_PATH_FROM = MAX_PATH - 12;

// `path` as the wide calls take it: an absolute path of LONG_PATH_FROM
// characters or more made full (no "." or "..", backslashes only) and put in
// the \\?\ form, which the system takes literally and without the length
// limit. False, with the last error set, when `path` is not valid UTF-8.
bool wide_path(const char *path, std::wstring *wide)
{
	if(!widen(path, wide))
		return false;
	if(wide->size() < LONG_PATH_FROM || !plat_path_is_absolute(path) || wide->compare(0, 4, L"\\\\?\\") == 0)
		return true;
	DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
	if(needed == 0)
		return true;
	std::wstring full(needed, L'\0');
	DWORD length = GetFullPathNameW(wide->c_str(), needed, &full[0], nullptr);
	if(length == 0 || length >= needed)
		return true;
	full.resize(length);
	if(full.size() >= 2 && is_wide_separator(full[0]) && is_wide_separator(full[1]))
		*wide = L"\\\\?\\UNC\\" + full.substr(2);
	else
		*wide = L"\\\\?\\" + full;
	return true;
}

bool is_console(HANDLE handle)
{
	DWORD mode = 0;
	return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// A path the system reports in the \\?\ form, as a user writes it.
std::string user_path_form(std::string path)
{
	if(path.compare(0, 8, "\\\\?\\UNC\\") == 0)
		return "\\\\" + path.substr(8);
	if(path.compare(0, 4, "\\\\?\\") == 0)
		return path.substr(4);
	return path;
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

// True when a last component holds what no stored name can: a wildcard, a
// quote, a pipe, an angle bracket or a control character. (A colon after the
// drive names a stream, and the system judges that itself.)
bool has_invalid_name_character(const char *name)
{
	for(const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; c++)
	{
		if(*c < 0x20 || strchr("*?\"<>|", *c))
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

// GetFileAttributesW by a UTF-8 path; INVALID_FILE_ATTRIBUTES, with the last
// error set, when the path cannot even be converted.
DWORD file_attributes(const char *path)
{
	std::wstring wide;
	if(!wide_path(path, &wide))
		return INVALID_FILE_ATTRIBUTES;
	return GetFileAttributesW(wide.c_str());
}

bool is_regular_file(const std::string &path)
{
	DWORD attributes = file_attributes(path.c_str());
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
	wchar_t folder[MAX_PATH];
	UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
	std::string candidate;
	if(length > 0 && length < MAX_PATH && narrow(folder, length, &candidate))
	{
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
	wchar_t text[1024] = {};
	DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, 1024, nullptr);
	std::string message;
	if(length == 0 || !narrow(text, length, &message))
		message.clear();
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
// How often a move that meets a file held for that check is tried again, a
// millisecond apart.
constexpr int TEMP_MOVE_ATTEMPTS = 1000;

// Deletes the temporary file at `path` when nobody holds it open (opening it
// unshared fails while its writer has it) and it was last written a few
// seconds ago or longer.
void temp_remove_if_stale(const std::string &path)
{
	std::wstring wide;
	if(!wide_path(path.c_str(), &wide))
		return;
	HANDLE file = CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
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
	WIN32_FIND_DATAW found;
	std::wstring pattern;
	if(!wide_path((folder + TEMP_PREFIX + "*" + TEMP_SUFFIX).c_str(), &pattern))
		return;
	HANDLE search = FindFirstFileW(pattern.c_str(), &found);
	if(search == INVALID_HANDLE_VALUE)
		return;
	std::vector<std::string> ours;
	do
	{
		std::string name;
		if((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !narrow(found.cFileName, wcslen(found.cFileName), &name))
			continue;
		if(temp_name_pid(name.c_str(), true) != 0)
			ours.push_back(folder + name);
	} while(FindNextFileW(search, &found));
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
	std::string key = plat_absolute_path(folder.empty() ? "." : folder.c_str());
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
bool start_detached(const std::string &program, const char *argument)
{
	// Started directly, not through the command processor, so the path
	// reaches the browser as its one argument, unread by anything else.
	std::string command_line = quote_argument(program.c_str()) + " " + quote_argument(argument);
	std::wstring wide_program, wide_line;
	STARTUPINFOW startup;
	ZeroMemory(&startup, sizeof(startup));
	startup.cb = sizeof(startup);
	PROCESS_INFORMATION process;
	ZeroMemory(&process, sizeof(process));
	// A process cannot start from a program path or a current folder past the
	// classic limit (wine breaks on them): the system's word for it instead.
	bool too_long = plat_current_folder().size() >= MAX_PATH || program.size() >= MAX_PATH;
	if(too_long)
		SetLastError(ERROR_FILENAME_EXCED_RANGE);
	if(too_long || !widen(program.c_str(), &wide_program) || !widen(command_line.c_str(), &wide_line) ||
		!CreateProcessW(wide_program.c_str(), &wide_line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
	{
		plat_write(PLAT_STDERR, "pictorake: " + program + ": cannot be started: " + system_message(GetLastError()) + "\n");
		return false;
	}
	CloseHandle(process.hThread);
	CloseHandle(process.hProcess);
	return true;
}

} // namespace

void plat_remove_temporary_files()
{
	// The slot holds a full UTF-8 path; its wide form needs no allocation.
	temp_remove_listed(
		[](const temp_slot &slot) {
			wchar_t wide[TEMP_SLOT_PATH_SIZE + 8] = L"\\\\?\\";
			int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, slot.path, -1, wide + 4, TEMP_SLOT_PATH_SIZE);
			if(length > 0)
				DeleteFileW(length > static_cast<int>(LONG_PATH_FROM) ? wide : wide + 4);
		},
		[] { Sleep(1); });
}

plat_window plat_console_window()

{
	return reinterpret_cast<plat_window>(GetConsoleWindow());
}

plat_module plat_module_handle()
{
	return reinterpret_cast<plat_module>(GetModuleHandleW(nullptr));
}

void plat_set_console_title(const char *title)
{
	if(!title)
		return;
	fflush(stdout);
	// The console's own "title" command; text that the command processor would
	// read as more than a title is set directly instead.
	std::wstring wide;
	if(!widen(title, &wide))
		return;
	if(!is_plain_command_text(title))
	{
		SetConsoleTitleW(wide.c_str());
		return;
	}
	_wsystem((L"title " + wide).c_str());
}

std::string plat_program_folder()
{
	std::vector<wchar_t> buffer(MAX_PATH);
	for(;;)
	{
		DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
		if(length == 0)
			return std::string();
		if(length < buffer.size())
		{
			std::string exe;
			if(!narrow(buffer.data(), length, &exe))
				return std::string();
			// The system may report the long form; the program's folder is
			// named as a user names it.
			exe = user_path_form(exe);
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
		DWORD needed = GetCurrentDirectoryW(0, nullptr);
		if(needed == 0)
			return std::string();
		std::vector<wchar_t> buffer(needed);
		DWORD length = GetCurrentDirectoryW(needed, buffer.data());
		if(length == 0)
			return std::string();
		if(length >= needed)
			continue; // it changed in between
		std::string folder;
		if(!narrow(buffer.data(), length, &folder))
			return std::string();
		folder = user_path_form(folder);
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
	std::wstring wide;
	if(!widen(path, &wide))
		return path;
	std::vector<wchar_t> buffer(MAX_PATH);
	for(;;)
	{
		DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
		if(length == 0)
			return path;
		if(length < buffer.size())
		{
			std::string full;
			return narrow(buffer.data(), length, &full) ? full : std::string(path);
		}
		buffer.resize(length + 1);
	}
}

bool plat_change_folder(const char *path)
{
	std::wstring wide;
	return path && wide_path(path, &wide) && SetCurrentDirectoryW(wide.c_str()) != 0;
}

int plat_make_folder(const char *path, std::string *error)
{
	std::wstring wide;
	if(!path || !wide_path(path, &wide))
	{
		if(path && error)
			*error = system_message(GetLastError());
		return PLAT_FOLDER_FAILED;
	}
	if(CreateDirectoryW(wide.c_str(), nullptr))
		return PLAT_FOLDER_MADE;
	DWORD cause = GetLastError();
	// Only a folder can take files; a file of that name cannot.
	DWORD attributes = GetFileAttributesW(wide.c_str());
	if(cause == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
		return PLAT_FOLDER_EXISTS;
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
	std::wstring wide_target;
	if(!wide_path(path, &wide_target))
	{
		set_error(error, GetLastError());
		return false;
	}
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
		std::wstring wide_temp;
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
		std::wstring wide_temp;
		wide_path(temp_path.c_str(), &wide_temp);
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
	if(!ok && folder_missing)
		*folder_missing = failure == ERROR_PATH_NOT_FOUND;
	if(!ok)
		set_error(error, failure ? failure : ERROR_WRITE_FAULT);
	return ok;
}

namespace {

// Errors that mean the path names nothing, rather than that it cannot be
// seen. A name the system cannot hold at all (a quote in it, say) is not
// among them: the system's own reason says more than "no such file".
bool names_nothing(DWORD error)
{
	return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ||
	       error == ERROR_BAD_NETPATH;
}

// The dialog record's flags: no read-only check box, several files at once,
// existing files only, Explorer style, long names, resizable.
constexpr DWORD DIALOG_FLAGS = OFN_HIDEREADONLY | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_EXPLORER | OFN_LONGNAMES | OFN_ENABLESIZING;
static_assert(DIALOG_FLAGS == 0xA81204, "the dialog's flags");

// The answer buffer's first size, in characters: some hundreds of maps. A
// choice that does not fit makes the dialog report the size it needs, and it
// is shown again with room for that (at most DIALOG_MAX_CHARACTERS).
constexpr DWORD DIALOG_FIRST_CHARACTERS = 32768;
constexpr DWORD DIALOG_MAX_CHARACTERS = DWORD(1) << 24;

void report_no_dialog(DWORD failure)
{
	char code[16];
	snprintf(code, sizeof(code), "%lx", static_cast<unsigned long>(failure));
	plat_write(PLAT_STDERR, std::string("pictorake: no file dialog can be shown (error 0x") + code +
					"); maps can be given on the command line\n");
}

} // namespace

size_t plat_last_component_start(const std::string &path)
{
	return last_component_start(path);
}

int plat_stored_name(const char *path, std::string *stored_name, std::string *message)
{
	if(!path || !path[0] || !stored_name)
		return PLAT_NAME_MISSING;
	// The search would take a wildcard as a pattern and report some other
	// entry; no stored name holds one, nor a quote: the system's word for
	// such a name, not "no such file".
	DWORD failure = 0;
	std::wstring wide;
	if(has_invalid_name_character(path + last_component_start(path)))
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
		return PLAT_NAME_UNREADABLE;
	}
	FindClose(search);
	found.cFileName[MAX_PATH - 1] = L'\0';
	if(!narrow(found.cFileName, wcslen(found.cFileName), stored_name))
	{
		if(message)
			*message = system_message(GetLastError());
		return PLAT_NAME_UNREADABLE;
	}
	return PLAT_NAME_FOUND;
}

unsigned long plat_folder_listing_count()
{
	return 0;
}

int plat_entry_kind(const char *path, std::string *message)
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

void plat_message_box(plat_window owner, const char *text, const char *title, plat_box_kind kind)
{
	fflush(stdout);
	if(!text)
		text = "";
	if(!title)
		title = "";
	// The result is the button that closed the box; anything else means no box
	// was shown (no desktop to show it on).
	std::wstring wide_text, wide_title;
	if(widen(text, &wide_text) && widen(title, &wide_title))
	{
		UINT style = kind == PLAT_BOX_ERROR ? MB_OK | MB_ICONERROR : MB_OK;
		if(MessageBoxW(reinterpret_cast<HWND>(owner), wide_text.c_str(), wide_title.c_str(), style) > 0)
			return;
	}
	std::string line = text;
	while(!line.empty() && (line.back() == '\n' || line.back() == '\r'))
		line.pop_back();
	plat_write(PLAT_STDERR, std::string(title) + ": " + line + "\n");
}

bool plat_browse_folder(const char *path)
{
	fflush(stdout);
	if(!path)
		return false;
	std::string program = find_file_browser();
	if(program.empty())
		return false;
	return start_detached(program, path);
}

bool plat_browse_current_folder()
{
	// The same program as for one folder, on ".": no command processor reads
	// anything, and the run does not wait.
	return plat_browse_folder(".");
}

namespace {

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

std::string plat_appdata_folder()
{
	return environment_text(L"appdata");
}

bool plat_win32_dialog_answer(plat_win32_dialog_call show, void *context, const plat_file_choice &choice, std::vector<std::string> *paths)
{
	// "Name\0pattern\0\0", the dialog's one filter.
	std::wstring filter_name, filter_pattern, title;
	if(!widen(choice.filter_name ? choice.filter_name : "", &filter_name) ||
		!widen(choice.filter_pattern ? choice.filter_pattern : "", &filter_pattern) || !widen(choice.title ? choice.title : "", &title))
		return false;
	std::wstring filter = filter_name + L'\0' + filter_pattern + L'\0' + L'\0';

	std::vector<wchar_t> buffer(DIALOG_FIRST_CHARACTERS);
	for(;;)
	{
		std::fill(buffer.begin(), buffer.end(), L'\0');
		OPENFILENAMEW record;
		ZeroMemory(&record, sizeof(record));
		// The record's size in this build (88 holds only for a 32-bit one).
		record.lStructSize = sizeof(OPENFILENAMEW);
		record.hwndOwner = reinterpret_cast<HWND>(choice.owner);
		record.hInstance = reinterpret_cast<HINSTANCE>(choice.instance);
		record.lpstrFilter = filter.c_str();
		record.lpstrFile = buffer.data();
		record.nMaxFile = static_cast<DWORD>(buffer.size());
		record.lpstrTitle = title.c_str();
		record.Flags = DIALOG_FLAGS;
		DWORD failure = 0;
		if(show(context, &record, &failure))
		{
			std::vector<std::wstring> chosen;
			if(!dialog_parse_answer<wchar_t>(buffer.data(), buffer.size(), record.nFileOffset, L'\\', &chosen))
				return false;
			for(const std::wstring &path : chosen)
			{
				std::string text;
				if(narrow(path, &text))
					paths->push_back(text);
				else
					plat_write(PLAT_STDERR, "pictorake: a chosen file's name cannot be held as text: " + system_message(GetLastError()) + "\n");
			}
			return !paths->empty();
		}
		if(failure == 0)
			return false; // cancelled
		if(failure != FNERR_BUFFERTOOSMALL)
		{
			report_no_dialog(failure);
			return false;
		}
		// The first character holds the size needed, as far as it fits in 16
		// bits; past that only "more" is known.
		DWORD needed = static_cast<DWORD>(static_cast<uint16_t>(buffer[0]));
		DWORD next = needed > buffer.size() ? needed + 2 : static_cast<DWORD>(buffer.size()) * 4;
		if(buffer.size() >= DIALOG_MAX_CHARACTERS)
			return false;
		buffer.assign(next < DIALOG_MAX_CHARACTERS ? next : DIALOG_MAX_CHARACTERS, L'\0');
	}
}

bool plat_choose_files(const plat_file_choice &choice, std::vector<std::string> *paths)
{
	fflush(stdout);
	if(!paths)
		return false;
	auto show = [](void *, void *record, unsigned long *failure) {
		if(GetOpenFileNameW(static_cast<OPENFILENAMEW *>(record)))
			return true;
		*failure = CommDlgExtendedError();
		return false;
	};
	return plat_win32_dialog_answer(show, nullptr, choice, paths);
}

namespace {

// `pattern`'s matches, each as the pattern's folder part followed by the
// name found, in the order the system lists them; none when nothing matches.
std::vector<std::string> expand_wildcard(const std::string &pattern)
{
	std::vector<std::string> matches;
	std::wstring wide;
	if(!wide_path(pattern.c_str(), &wide))
		return matches;
	const std::string folder = pattern.substr(0, last_component_start(pattern));
	WIN32_FIND_DATAW found;
	HANDLE search = FindFirstFileW(wide.c_str(), &found);
	if(search == INVALID_HANDLE_VALUE)
		return matches;
	do
	{
		std::string name;
		if(wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0)
			continue;
		if(narrow(found.cFileName, wcslen(found.cFileName), &name))
			matches.push_back(folder + name);
	} while(FindNextFileW(search, &found));
	FindClose(search);
	return matches;
}

// Code page 1252 for the bytes 0x80 to 0x9F; the five it leaves undefined
// keep their own value (C1 controls), as the system's own table does.
const wchar_t WINDOWS_1252_HIGH[32] = {
	0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
	0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The user's ANSI code page, from the locale: the process's own (GetACP) is
// UTF-8 where the manifest asks for it, and names were never written in it.
UINT user_ansi_code_page()
{
	DWORD code_page = 0;
	if(GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
		   reinterpret_cast<LPWSTR>(&code_page), sizeof(code_page) / sizeof(wchar_t)) == 0)
		return 0;
	return code_page;
}

} // namespace

std::vector<std::string> plat_arguments(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	std::vector<std::string> arguments;
	int count = 0;
	LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
	if(!wide)
		return arguments;
	for(int i = 0; i < count; i++)
	{
		std::string argument;
		if(!narrow(wide[i], wcslen(wide[i]), &argument))
		{
			plat_write(PLAT_STDERR, "pictorake: argument " + std::to_string(i) + " left out: " + system_message(GetLastError()) + "\n");
			continue;
		}
		// A pattern is replaced by its matches, as the runtime's expansion does;
		// one that matches nothing stays as it is.
		std::vector<std::string> matches;
		if(i > 0 && strpbrk(argument.c_str() + last_component_start(argument), "*?"))
			matches = expand_wildcard(argument);
		if(matches.empty())
			arguments.push_back(argument);
		else
			arguments.insert(arguments.end(), matches.begin(), matches.end());
	}
	LocalFree(wide);
	return arguments;
}

void plat_write(plat_stream stream, const std::string &text)
{
	FILE *file = stream == PLAT_STDERR ? stderr : stdout;
	if(stream == PLAT_STDERR)
		fflush(stdout);
	// Whether the stream is a console is asked once: the answer does not
	// change during a run, and asking costs a call into the system per line.
	static const HANDLE s_handles[2] = {GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
	static const bool s_console[2] = {is_console(s_handles[0]), is_console(s_handles[1])};
	const int index = stream == PLAT_STDERR ? 1 : 0;
	HANDLE handle = s_handles[index];
	if(s_console[index] && text.size() < INT_MAX)
	{
		// A console shows UTF-16. Only valid text reaches here; should a byte
		// be off all the same, the console shows a replacement mark for it.
		fflush(file);
		int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
		std::wstring wide(length > 0 ? static_cast<size_t>(length) : 0, L'\0');
		if(length > 0)
			MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
		size_t done = 0;
		while(done < wide.size())
		{
			DWORD chunk = wide.size() - done > 8192 ? 8192 : static_cast<DWORD>(wide.size() - done);
			DWORD written = 0;
			if(!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0)
				break;
			done += written;
		}
		return;
	}
	// Redirected: the bytes as they are, line ends in text mode.
	fwrite(text.data(), 1, text.size(), file);
	if(stream == PLAT_STDERR)
		fflush(stderr);
}

FILE *plat_open_stream(const char *path, const char *mode, std::string *error)
{
	std::wstring wide, wide_mode;
	if(!path || !mode || !wide_path(path, &wide) || !widen(mode, &wide_mode))
	{
		if(error)
			*error = system_message(path && mode ? GetLastError() : ERROR_INVALID_PARAMETER);
		return nullptr;
	}
	FILE *file = _wfopen(wide.c_str(), wide_mode.c_str());
	if(!file && error)
	{
		// The runtime keeps the system's code of the failure.
		unsigned long code = _doserrno;
		*error = code ? system_message(code) : std::string(strerror(errno));
	}
	return file;
}

std::string plat_file_name_from_map(const std::string &bytes)
{
	std::wstring wide;
	if(bytes.size() < INT_MAX && widen(bytes.data(), bytes.size(), &wide))
		return bytes;
	UINT code_page = user_ansi_code_page();
	if(code_page != 0 && code_page != CP_UTF8 && bytes.size() < INT_MAX)
	{
		int length = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
		if(length > 0)
		{
			wide.assign(static_cast<size_t>(length), L'\0');
			MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), &wide[0], length);
			std::string name;
			if(narrow(wide, &name))
				return name;
		}
	}
	// Byte by byte as Windows-1252: every byte has a character there.
	wide.clear();
	for(unsigned char byte : bytes)
		wide += byte >= 0x80 && byte <= 0x9F ? WINDOWS_1252_HIGH[byte - 0x80] : static_cast<wchar_t>(byte);
	std::string name;
	narrow(wide, &name);
	return name;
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
