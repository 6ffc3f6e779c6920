// What the Windows files of the platform unit share among themselves: path
// separators and components, the strict text conversions and the system's
// messages, the wide form of a path, and the temporary files' clean-up that
// folders and file writes rely on; and the dialog's part that the tests under
// wine reach. Nothing outside the platform unit includes it but those tests.
#ifndef PLATFORM_WIN32_INTERNAL_H
#define PLATFORM_WIN32_INTERNAL_H

#include "desktop.h"
#include "files.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace win32_internal
{

inline bool is_separator(char c)
{
	return plat_is_separator(c);
}

inline char ascii_upper(char c)
{
	return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Where the last component of `path` begins: after the last separator, or
// after a drive's colon ("C:name").
size_t last_component_start(const std::string &path);

// The strict conversions between UTF-8 and UTF-16, and the system's text for
// an error code (text_win32.cpp).
bool widen(const char *text, size_t size, std::wstring *wide);
bool widen(const char *text, std::wstring *wide);
bool narrow(const wchar_t *text, size_t size, std::string *utf8);
bool narrow(const std::wstring &text, std::string *utf8);
std::string system_message(DWORD code);
// `bytes` read byte by byte as Windows-1252, the last resort for an image
// name that neither UTF-8 nor the system's ANSI code page can read; the five
// bytes that code page leaves undefined keep their value (C1 controls).
std::string decode_windows_1252(const std::string &bytes);

// Paths from this length on are handed over in the \\?\ form: the classic
// limit is MAX_PATH, and a folder must leave room for an 8.3 name in it.
constexpr size_t LONG_PATH_FROM = MAX_PATH - 12;

// Paths (paths_win32.cpp), below every other Windows file of the unit but
// the text conversions.
// `path` as the wide calls take it: an absolute path of LONG_PATH_FROM
// characters or more made full (no "." or "..", backslashes only) and put in
// the \\?\ form, which the system takes literally and without the length
// limit. False, with the last error set, when `path` is not valid UTF-8.
bool wide_path(const char *path, std::wstring *wide);
// True when `path` names an entry that the system does not call a folder.
bool is_regular_file(const std::string &path);
// GetFileAttributesW by a UTF-8 path; INVALID_FILE_ATTRIBUTES, with the last
// error set, when the path cannot even be converted.
DWORD file_attributes(const char *path);

// The temporary files of plat_replace_file (interrupts_win32.cpp): the
// console control handler that deletes them, installed once; the deletion of
// those left behind in `folder` (with its trailing separator, or empty for
// the current folder), now or the first time this process writes into it;
// and the forgetting of the folders already cleared.
void temp_install_handler();
void temp_clear_stale(const std::string &folder);
void temp_clear_stale_once(const std::string &folder);
void temp_forget_cleared_folders();

// The dialog's part without the dialog (desktop_win32.cpp), for
// plat_choose_files and for tests: `show` stands for GetOpenFileNameW, given
// the OPENFILENAMEW record; it answers true for a confirmed choice, else false
// with CommDlgExtendedError()'s value in `*failure` (0: cancelled). The answer
// buffer is grown and the dialog shown again while it reports
// FNERR_BUFFERTOOSMALL, and the answer is read into UTF-8 paths.
typedef bool (*dialog_call)(void *context, void *record, unsigned long *failure);
plat_choice_result dialog_answer(dialog_call show, void *context, const plat_file_choice &choice, std::vector<std::string> *paths,
	plat_faults *faults, std::string *no_dialog);

} // namespace win32_internal

#endif
