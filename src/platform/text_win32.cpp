// The platform unit on Windows, its text at the system's edge: the strict
// conversions between the program's UTF-8 and the system's UTF-16 (a
// conversion that cannot be exact fails with the system's
// ERROR_NO_UNICODE_TRANSLATION), the system's messages, and the file names
// that image names from maps give.
#include "text.h"
#include "win32_internal.h"

#include <climits>
#include <cstring>
#include <string>

using namespace win32_internal;

// UTF-8 to UTF-16, strictly: false, with the last error set to
// ERROR_NO_UNICODE_TRANSLATION, when `text` is not valid UTF-8.
bool win32_internal::widen(const char *text, size_t size, std::wstring *wide)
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

bool win32_internal::widen(const char *text, std::wstring *wide)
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
bool win32_internal::narrow(const wchar_t *text, size_t size, std::string *utf8)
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

bool win32_internal::narrow(const std::wstring &text, std::string *utf8)
{
	return narrow(text.data(), text.size(), utf8);
}

// The system's own text for an error code, without its trailing line end.
std::string win32_internal::system_message(DWORD code)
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

namespace
{

// Code page 1252 for the bytes 0x80 to 0x9F; the five it leaves undefined
// keep their own value (C1 controls), as the system's own table does.
const wchar_t WINDOWS_1252_HIGH[32] = {
	0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
	0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The ANSI code page of the system locale (the "language for non-Unicode
// programs"), which the game wrote its names in: not the process's own
// (GetACP), which is UTF-8 where the manifest asks for it, nor the user's
// format locale, which may be another language's.
UINT system_ansi_code_page()
{
	// The system locale by its name (wine does not know the name
	// LOCALE_NAME_SYSTEM_DEFAULT stands for, Windows knows both).
	wchar_t name[LOCALE_NAME_MAX_LENGTH];
	DWORD code_page = 0;
	const wchar_t *const locales[] = {GetSystemDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0 ? name : nullptr, LOCALE_NAME_SYSTEM_DEFAULT};
	for(const wchar_t *locale : locales)
	{
		if(locale &&
			GetLocaleInfoEx(locale, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&code_page),
				sizeof(code_page) / sizeof(wchar_t)) != 0)
			return code_page;
	}
	return 0;
}

} // namespace

std::string plat_file_name_from_map(const std::string &bytes)
{
	std::wstring wide;
	if(bytes.size() < INT_MAX && widen(bytes.data(), bytes.size(), &wide))
		return bytes;
	UINT code_page = system_ansi_code_page();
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
	return decode_windows_1252(bytes);
}

std::string win32_internal::decode_windows_1252(const std::string &bytes)
{
	// Every byte has a character there.
	std::wstring wide;
	for(unsigned char byte : bytes)
		wide += byte >= 0x80 && byte <= 0x9F ? WINDOWS_1252_HIGH[byte - 0x80] : static_cast<wchar_t>(byte);
	std::string name;
	narrow(wide, &name);
	return name;
}
