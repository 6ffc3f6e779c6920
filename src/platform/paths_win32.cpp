// The platform unit on Windows, its paths: components and separators, the
// program's and the current folder, absolute paths, and the wide \\?\ form
// in which every other Windows file of the unit hands a path to the system.
// Both the backslash and the forward slash separate path components.
#include "files.h"
#include "win32_internal.h"

#include <common/strings.h>

#include <climits>
#include <cwchar>
#include <string>
#include <vector>

using namespace win32_internal;

namespace
{

bool is_wide_separator(wchar_t c)
{
	return c == L'\\' || c == L'/';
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

} // namespace

DWORD win32_internal::file_attributes(const char *path)
{
	std::wstring wide;
	if(!wide_path(path, &wide))
		return INVALID_FILE_ATTRIBUTES;
	return GetFileAttributesW(wide.c_str());
}

size_t win32_internal::last_component_start(const std::string &path)
{
	size_t separator = path.find_last_of("\\/");
	if(separator != std::string::npos)
		return separator + 1;
	if(path.size() >= 2 && path[1] == ':')
		return 2;
	return 0;
}

bool win32_internal::wide_path(const char *path, std::wstring *wide)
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

bool win32_internal::is_regular_file(const std::string &path)
{
	DWORD attributes = file_attributes(path.c_str());
	return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

size_t plat_last_component_start(const std::string &path)
{
	return last_component_start(path);
}

std::string plat_path_key(const std::string &path)
{
	// Upper case by the system's file-system table (LCMapStringEx without
	// linguistic casing), on the UTF-16 form, as NTFS compares names.
	std::wstring wide;
	if(path.size() < INT_MAX && widen(path.data(), path.size(), &wide) && !wide.empty())
	{
		int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
		std::wstring upper(length > 0 ? static_cast<size_t>(length) : 0, L'\0');
		std::string key;
		if(length > 0 &&
			LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()), &upper[0], length, nullptr, nullptr, 0) == length &&
			narrow(upper, &key))
			return key;
	}
	// Not text: its ASCII letters folded, the rest as it is.
	std::string key = path;
	for(char &c : key)
		c = ascii_upper(c);
	return key;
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
		if(!drive_root)
			folder.resize(static_cast<size_t>(str_trim_trailing(folder.data(), static_cast<int>(folder.size()), plat_is_separator)));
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
	// The system knows the current drive and each drive's current folder;
	// it is asked for the folder part only. The last component stays as
	// typed: made full itself, a name such as "nul.map" or "COM1.map"
	// would become the device's path (\\.\nul).
	const std::string typed(path);
	const size_t name_start = last_component_start(typed);
	std::string folder_part = typed.substr(0, name_start);
	if(folder_part.empty() || (folder_part.size() == 2 && folder_part[1] == ':'))
		folder_part += '.';
	std::wstring wide;
	if(!widen(folder_part.c_str(), &wide))
		return typed;
	std::vector<wchar_t> buffer(MAX_PATH);
	for(;;)
	{
		DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
		if(length == 0)
			return typed;
		if(length < buffer.size())
		{
			std::string full;
			if(!narrow(buffer.data(), length, &full))
				return typed;
			if(name_start == typed.size())
				return full;
			if(!full.empty() && !is_separator(full.back()))
				full += '\\';
			return full + typed.substr(name_start);
		}
		buffer.resize(length + 1);
	}
}
