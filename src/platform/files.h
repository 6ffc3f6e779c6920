// The platform unit, files: paths and their components, folders, the
// exact-case lookup, what a path names, the writing of a file in place of
// another, and the user's folders. Text is UTF-8; the Windows backend converts
// at its edge, strictly both ways: a text that cannot be converted exactly is
// an error (the system's "No mapping for the Unicode character..."), never a
// best fit, which would name another file than the one meant.
#ifndef PLATFORM_FILES_H
#define PLATFORM_FILES_H

#include <cstddef>
#include <cstdio>
#include <string>

// The separator that path handling joins on: the backslash on Windows, the
// forward slash elsewhere (where a backslash is an ordinary character of a
// name). On Windows the forward slash separates as well.
#if defined(_WIN32)
constexpr char PLAT_SEPARATOR = '\\';
#else
constexpr char PLAT_SEPARATOR = '/';
#endif
// True for every character that separates path components here.
inline bool plat_is_separator(char c)
{
#if defined(_WIN32)
	return c == '\\' || c == '/';
#else
	return c == '/';
#endif
}
// Where the last component of `path` begins: after its last separator, or 0.
size_t plat_last_component_start(const std::string &path);

// A key under which two paths are equal when the file system could take them
// for the same entry: on Windows the path in UTF-16 with every letter in
// upper case as NTFS compares names (its case table, no locale's rules:
// "Кошка" and "кошка", "Äpfel" and "äpfel" are one key), on POSIX the path
// with ASCII letters in lower case (some mounted file systems ignore ASCII
// case). Paths that give different keys never name the same entry there.
std::string plat_path_key(const std::string &path);

// The absolute folder of the running executable, with a trailing separator;
// empty when it cannot be found.
std::string plat_program_folder();
// The current directory as an absolute path, without a trailing separator
// (except for a root); empty when it cannot be read.
std::string plat_current_folder();
// True when `path` does not depend on the current directory.
bool plat_path_is_absolute(const char *path);
// `path` made independent of the current directory, against the folder that is
// current now. No link is resolved, so the last component stays as typed. On
// Windows a rooted path ("\\maps\\x.map") takes the current drive and a
// drive-relative one ("C:x.map") that drive's current folder. `path` itself
// when it cannot be made absolute, or when its absolute form would be longer
// than the system takes (POSIX's PATH_MAX).
std::string plat_absolute_path(const char *path);
bool plat_change_folder(const char *path);

enum plat_folder_result
{
	PLAT_FOLDER_MADE,
	PLAT_FOLDER_EXISTS,
	PLAT_FOLDER_FAILED,
};
// Makes one folder; an existing folder of that name gives PLAT_FOLDER_EXISTS,
// any other entry of that name PLAT_FOLDER_FAILED. A folder that another
// process removes between the attempt and the look at what is there is made
// again (PLAT_FOLDER_MAKE_ATTEMPTS times at most). On PLAT_FOLDER_FAILED
// `error`, when given, receives the system's reason.
constexpr int PLAT_FOLDER_MAKE_ATTEMPTS = 100;
plat_folder_result plat_make_folder(const char *path, std::string *error = nullptr);
// Removes a folder when it is empty; temporary files left in it by runs that
// are gone (see plat_replace_file) do not count.
bool plat_remove_folder(const char *path);

// True when `name` can be a folder directly inside the current folder: one
// plain path component (not empty, not "." or "..", no separator). On Windows
// also none of : * ? " < > | or control characters, no device name, and no
// trailing dot or blank, which the system would silently drop.
bool plat_is_plain_folder_name(const char *name);
// Null when `name` + ".png" can be a file directly in the output folder: no
// '/' or '\\' anywhere; on Windows also none of : * ? " < > | or control
// characters, and no device name (CON, NUL, COM1, ... with or without an
// extension). Otherwise the reason ("name holds a path separator", "name is a
// device name", ...).
const char *plat_file_name_fault(const char *name);

// Opens a file stream in `mode` ("rb", "wb") by its UTF-8 path; on failure
// null, with the system's reason in `*error` (when not null) and whether the
// process or the system had no file descriptor or memory left for it in
// `*no_resources` (when not null): the same open may pass once others close.
FILE *plat_open_stream(const char *path, const char *mode, std::string *error, bool *no_resources = nullptr);

// Writes `size` bytes to a temporary file beside `path`, checks every write
// and the close, then renames it over `path`. On any failure the temporary
// file is removed, an older file at `path` stays as it was, and `*error`
// (when not null) holds the system's message ("No space left on device",
// "Permission denied", "File too large"). A symbolic link at `path` is
// replaced, not followed. Safe to call from several threads at once.
// The temporary file, hidden, is locked from its making until after its
// rename, and removed when a signal that would end the process (Ctrl+C,
// Ctrl+Break or closing the console on Windows) ends the run during the
// write; one left by a run that ended otherwise (killed) is removed by the
// next run that writes into its folder or removes it, once its lock is free
// and it is a few seconds old. A file-size limit fails the write.
enum plat_write_result
{
	PLAT_WRITE_DONE,
	PLAT_WRITE_FAILED,
	// The folder is not there (it vanished: another run removed it).
	PLAT_WRITE_FOLDER_MISSING,
	// The process or the system has no file descriptor or no memory left for
	// it: the same write may pass once others are done.
	PLAT_WRITE_NO_RESOURCES,
};
plat_write_result plat_replace_file(const char *path, const void *data, size_t size, std::string *error = nullptr);

// The exact-case lookup for io_open: the name the file system stores for the
// entry that `path` names, letter case included; io_open compares it with the
// path. On POSIX the entry of exactly the last component's bytes when there is
// one, else one that differs only in ASCII letter case (so the caller can say
// which), else none; the folder's listing is kept for the life of the process
// and read again once on a miss, so that an entry added since is found. On
// Windows the name the system's own search reports; a last component holding
// a wildcard character finds nothing.
enum plat_name_result
{
	PLAT_NAME_FOUND, // `*stored_name` holds the stored name
	PLAT_NAME_MISSING,
	PLAT_NAME_UNREADABLE, // the folder cannot be searched; `*message` says why
	PLAT_NAME_NO_RESOURCES, // as unreadable, for want of a file descriptor or of memory
};
plat_name_result plat_stored_name(const char *path, std::string *stored_name, std::string *message);
// Forgets what the unit keeps about folders for a run: the listings above and
// the folders already cleared of stale temporary files. Both are bounded
// anyway: past PLAT_FOLDERS_KEPT folders, all are forgotten (a folder is then
// listed or cleared once more, which changes no result); a program that runs
// many exports in one process (a fuzzer) calls this between them, so that
// each starts as a new run does.
constexpr size_t PLAT_FOLDERS_KEPT = 4096;
void plat_forget_folders();

// What `path` names, links followed.
enum plat_entry_kind
{
	PLAT_ENTRY_FILE, // a regular file
	PLAT_ENTRY_OTHER, // a folder, a pipe, a device, a socket
	PLAT_ENTRY_MISSING, // nothing, or a link to nothing
	PLAT_ENTRY_UNREADABLE, // the system cannot tell; `*message` says why
};
plat_entry_kind plat_path_entry_kind(const char *path, std::string *message);

// The user's application-data folder (Windows: %appdata%); empty when unknown.
std::string plat_appdata_folder();
// The user's own data folder for Pictorake, absolute, with a trailing
// separator: $XDG_DATA_HOME/pictorake/ (XDG_DATA_HOME counts only when it is
// an absolute path), else <home>/.local/share/pictorake/, the home folder
// being $HOME or, when that is unset or not absolute, the account's; on
// Windows %LOCALAPPDATA%\Pictorake\. Empty when none is known.
std::string plat_user_data_folder();
// Makes the folder `path` unless it stands (with its missing parents when
// `make_parents`), then checks that files can be made in it by creating and
// removing a probe file: the permission bits alone tell nothing of a read-only
// medium, and root passes them anyway. False when any step fails, with the
// system's reason in `reason` (when not null).
bool plat_make_writable_folder(const char *path, bool make_parents, std::string *reason);

#endif
