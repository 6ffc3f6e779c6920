// The platform unit on Windows, its interrupts: the temporary files that PNG
// writes are making, deleted by Ctrl+C, Ctrl+Break and the closing of the
// console, and those left behind by runs that ended otherwise, cleared from
// the folders this process writes into.
#include "files.h"
#include "interrupts.h"
#include "temp_slots.h"
#include "win32_internal.h"

#include <cwchar>
#include <new>
#include <set>
#include <string>
#include <vector>

using namespace win32_internal;

namespace
{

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

// How old a temporary file nobody holds must be before it counts as left
// behind, in the file-time unit (100 ns).
constexpr ULONGLONG TEMP_STALE_TIME = 5ull * 10000000ull;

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

// Clears `folder` of stale temporary files the first time this process
// writes into it.
SRWLOCK g_cleared_lock = SRWLOCK_INIT;
std::set<std::string> g_cleared; // under g_cleared_lock

} // namespace

void win32_internal::temp_install_handler()
{
	static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
	InitOnceExecuteOnce(&once, temp_install_once, nullptr, nullptr);
}

// Deletes the temporary files in `folder` (with its trailing separator, or
// empty for the current folder) that were left behind.
void win32_internal::temp_clear_stale(const std::string &folder)
{
	WIN32_FIND_DATAW found;
	std::wstring pattern;
	if(!wide_path((folder + TEMP_PREFIX + "*" + TEMP_SUFFIX).c_str(), &pattern))
		return;
	HANDLE search = FindFirstFileW(pattern.c_str(), &found);
	if(search == INVALID_HANDLE_VALUE)
		return;
	// Housekeeping that never fails the write it comes with: where memory
	// runs out the names listed so far are cleared, the others wait for a
	// later run.
	std::vector<std::string> ours;
	try
	{
		do
		{
			std::string name;
			if((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !narrow(found.cFileName, wcslen(found.cFileName), &name))
				continue;
			if(temp_name_pid(name.c_str(), true) != 0)
				ours.push_back(folder + name);
		} while(FindNextFileW(search, &found));
	}
	catch(const std::bad_alloc &)
	{
	}
	FindClose(search);
	for(const std::string &path : ours)
		temp_remove_if_stale(path);
}

void win32_internal::temp_clear_stale_once(const std::string &folder)
{
	SRWLOCK &lock = g_cleared_lock;
	std::set<std::string> &seen = g_cleared;
	bool first = false;
	// Memory that runs out leaves the folder to a later write.
	try
	{
		std::string key = plat_absolute_path(folder.empty() ? "." : folder.c_str());
		for(char &c : key)
			c = ascii_upper(c);
		AcquireSRWLockExclusive(&lock);
		try
		{
			if(seen.size() >= TEMP_CLEARED_FOLDERS_KEPT)
				seen.clear();
			first = seen.insert(key).second;
		}
		catch(const std::bad_alloc &)
		{
		}
		ReleaseSRWLockExclusive(&lock);
		if(first)
			temp_clear_stale(folder);
	}
	catch(const std::bad_alloc &)
	{
	}
}

void win32_internal::temp_forget_cleared_folders()
{
	AcquireSRWLockExclusive(&g_cleared_lock);
	std::set<std::string>().swap(g_cleared);
	ReleaseSRWLockExclusive(&g_cleared_lock);
}

void plat_guard_signals()
{
	temp_install_handler();
}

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
