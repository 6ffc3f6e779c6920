// The platform unit: every service of the operating system that Pictorake
// uses, in one place; nothing else holds OS-specific code. Each system
// implements it in one source file per concern, *_posix.cpp and *_win32.cpp:
// files (paths, files and folders, the exact-case lookup, the user's folders,
// plat_replace_file), desktop (the command line, the console, helper
// programs, boxes, the dialog, the file browser), interrupts (the temporary
// files of plat_replace_file and what removes them), threads (threads, the
// allocator, the CPU count), and on Windows text (the strict UTF-8/UTF-16
// conversions, names from maps). What a system's files share is in
// posix_internal.h or win32_internal.h, which nothing outside the unit reads.
// Standard output is flushed before every box, dialog or helper program.
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Text is UTF-8 everywhere inside the program. The Windows backend converts
// at its edge, strictly both ways: a text that cannot be converted exactly is
// an error (the system's "No mapping for the Unicode character..."), never a
// best fit, which would name another file than the one meant.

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

// The command line as UTF-8 texts, argument 0 first. On Windows it is read in
// its wide form and each wildcard pattern (`*`, `?` in the last component)
// that matches files is replaced by their paths, as the runtime would; an
// argument that cannot be held as text is left out, with a line on standard
// error. Elsewhere `argv` as it is.
std::vector<std::string> plat_arguments(int argc, char **argv);

// Writes `text` to standard output or standard error (after flushing both
// streams' buffers). On a Windows console the text is shown as UTF-16, so
// every name shows as it is; redirected, the bytes go as they are (UTF-8,
// line ends in text mode). What can no longer be written is dropped.
enum plat_stream
{
	PLAT_STDOUT,
	PLAT_STDERR,
};
void plat_write(plat_stream stream, const std::string &text);

// Opens a file stream in `mode` ("rb", "wb") by its UTF-8 path; on failure
// null, with the system's reason in `*error` (when not null).
FILE *plat_open_stream(const char *path, const char *mode, std::string *error);

// The file name that an image name from a map (bytes, as stored) gives. On
// POSIX the bytes themselves. On Windows valid UTF-8 is taken as that text;
// any other name is decoded in the user's ANSI code page (the locale's
// default, whatever code page the process runs in) and, where that code page
// cannot decode it, byte by byte as Windows-1252. Never a replacement
// character: two different names never become one file.
std::string plat_file_name_from_map(const std::string &bytes);

// Opaque handles: the console window owns boxes and the dialog; the module
// handle is the program's own. Nothing outside this unit looks into them.
typedef void *plat_window;
typedef void *plat_module;
plat_window plat_console_window();
plat_module plat_module_handle();

// Sets the console window's title (on POSIX only when standard output is a
// terminal).
void plat_set_console_title(const char *title);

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
// when it cannot be made absolute.
std::string plat_absolute_path(const char *path);

bool plat_change_folder(const char *path);
enum
{
	PLAT_FOLDER_MADE = 0,
	PLAT_FOLDER_EXISTS = 1,
	PLAT_FOLDER_FAILED = 2,
};
// Makes one folder; an existing folder of that name gives PLAT_FOLDER_EXISTS,
// any other entry of that name PLAT_FOLDER_FAILED. A folder that another
// process removes between the attempt and the look at what is there is made
// again (PLAT_FOLDER_MAKE_ATTEMPTS times at most). On PLAT_FOLDER_FAILED
// `error`, when given, receives the system's reason.
constexpr int PLAT_FOLDER_MAKE_ATTEMPTS = 100;
int plat_make_folder(const char *path, std::string *error = nullptr);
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

// Writes `size` bytes to a temporary file beside `path`, checks every write
// and the close, then renames it over `path`. On any failure the temporary
// file is removed, an older file at `path` stays as it was, the result is
// false and `*error` (when not null) holds the system's message ("No space
// left on device", "Permission denied", "File too large"). A symbolic link at
// `path` is replaced, not followed. Safe to call from several threads at once.
// The temporary file, hidden, is locked from its making until after its
// rename, and removed when a signal that would end the process (Ctrl+C,
// Ctrl+Break or closing the console on Windows) ends the run during the
// write; one left by a run that ended otherwise (killed) is removed by the
// next run that writes into its folder or removes it, once its lock is free
// and it is a few seconds old. A file-size limit fails the write.
// `*folder_missing` (when not null) tells whether the failure was that the
// folder is not there (it vanished: another run removed it).
bool plat_replace_file(const char *path, const void *data, size_t size, std::string *error = nullptr, bool *folder_missing = nullptr);
// Puts in place what plat_replace_file relies on, once, before the run
// prints anything: every catchable signal that would end the process removes
// the temporary files first; the file-size limit's signal and the broken
// pipe's are ignored, so that a console that went away (`| head -1`) stops no
// extraction and only the text still to be printed is lost. A signal that
// is ignored (nohup) or already has a handler keeps it. On Windows the
// console control handler. plat_replace_file also calls it.
void plat_guard_signals();
// Removes every temporary file that plat_replace_file is writing right now,
// and from then on no new one is made: what an interrupt does before the run
// ends. Safe in a signal handler and a console control handler.
void plat_remove_temporary_files();

// The exact-case lookup for io_open: the name the file system stores for the
// entry that `path` names, letter case included; io_open compares it with the
// path. On POSIX the entry of exactly the last component's bytes when there is
// one, else one that differs only in ASCII letter case (so the caller can say
// which), else none; the folder's listing is kept for the life of the process
// and read again once on a miss, so that an entry added since is found. On
// Windows the name the system's own search reports; a last component holding
// a wildcard character finds nothing.
enum
{
	PLAT_NAME_FOUND = 0, // `*stored_name` holds the stored name
	PLAT_NAME_MISSING = 1,
	PLAT_NAME_UNREADABLE = 2, // the folder cannot be searched; `*message` says why
};
int plat_stored_name(const char *path, std::string *stored_name, std::string *message);
// How many times the exact-case lookup has listed a folder in this process;
// always 0 where the system looks names up without listing (Windows).
unsigned long plat_folder_listing_count();
// Forgets what the unit keeps about folders for a run: the listings above and
// the folders already cleared of stale temporary files. Both are bounded
// anyway: past PLAT_FOLDERS_KEPT folders, all are forgotten (a folder is then
// listed or cleared once more, which changes no result); a
// program that runs many exports in one process (a fuzzer) calls this between
// them, so that each starts as a new run does.
constexpr size_t PLAT_FOLDERS_KEPT = 4096;
void plat_forget_folders();

// What `path` names, links followed.
enum
{
	PLAT_ENTRY_FILE = 0, // a regular file
	PLAT_ENTRY_OTHER = 1, // a folder, a pipe, a device, a socket
	PLAT_ENTRY_MISSING = 2, // nothing, or a link to nothing
	PLAT_ENTRY_UNREADABLE = 3, // the system cannot tell; `*message` says why
};
int plat_entry_kind(const char *path, std::string *message);

enum plat_box_kind
{
	PLAT_BOX_INFORMATION, // an OK button, no icon
	PLAT_BOX_ERROR, // an OK button and the error icon
};
// A modal message box; where none can be shown, one line "TITLE: TEXT" on
// standard error, without the text's trailing line end. The user closing the
// box is no failure; a helper program that fails says so on standard error
// in one line of ours, and its own messages are never shown.
void plat_message_box(plat_window owner, const char *text, const char *title, plat_box_kind kind);

#if !defined(_WIN32)
// Box texts of the desktop helpers. Their labels do not break a word, so a
// long name would widen the box past the screen: a run of more than `limit`
// characters (UTF-8 sequences count as one) without a blank gets a line end
// after every `limit` of them. Measured with zenity's default font, 40 of the
// widest letters make a box about 660 pixels wide.
constexpr size_t PLAT_BOX_RUN_LIMIT = 40;
std::string plat_box_break_long_runs(const char *text, size_t limit);
// `text` as kdialog shows it literally: markup characters included.
std::string plat_kdialog_literal(const char *text);
#endif

// Opens one folder in the file browser, the path passed as a single argument
// to a program started without a shell and not waited for: the run goes on
// (and may end) while the browser stays open. True when the browser was
// started; false without a graphical session or when it could not be started
// (then one line on standard error names the helper and why).
bool plat_browse_folder(const char *path);
// Opens the current folder in the file browser ("explorer ." on Windows), with
// the same result.
bool plat_browse_current_folder();

// The user's application-data folder (Windows: %appdata%); empty when unknown.
std::string plat_appdata_folder();

// The file-open dialog: several existing files may be chosen, the dialog
// resizable, no read-only check box. It starts in the current folder.
struct plat_file_choice
{
	plat_window owner;
	plat_module instance;
	const char *filter_name; // "Plonkvale Maps"
	const char *filter_pattern; // "*.map"
	const char *title;
};
// Shows the modal dialog and appends the chosen files' full paths to
// `paths`, in the dialog's order, however many they are. False when
// cancelled or failed; when no dialog could be shown at all, one line on
// standard error says so and that maps can be given on the command line.
bool plat_choose_files(const plat_file_choice &choice, std::vector<std::string> *paths);

#if defined(_WIN32)
// The Windows dialog's part without the dialog, for plat_choose_files and for
// tests: `show` stands for GetOpenFileNameW, given the OPENFILENAMEW record;
// it answers true for a confirmed choice, else false with
// CommDlgExtendedError()'s value in `*failure` (0: cancelled). The answer
// buffer is grown and the dialog shown again while it reports
// FNERR_BUFFERTOOSMALL, and the answer is read into UTF-8 paths.
typedef bool (*plat_win32_dialog_call)(void *context, void *record, unsigned long *failure);
bool plat_win32_dialog_answer(plat_win32_dialog_call show, void *context, const plat_file_choice &choice, std::vector<std::string> *paths);
#endif

// A thread of the program's own. Its stack is reserved at `stack_size` bytes
// (at least the system's minimum): under an address-space limit a stack
// counts whole, touched or not, and the system's default (8 MiB on Linux)
// for each of 16 workers would take much of the room the pictures need.
typedef struct plat_thread_record *plat_thread;
// Starts `entry(context)` on a new thread; null when no thread can be started.
plat_thread plat_thread_start(void (*entry)(void *context), void *context, size_t stack_size);
// Waits for the thread's end and releases it; null is ignored.
void plat_thread_join(plat_thread thread);

// Sets the C library's allocator up for a few large buffers shared by many
// threads: one heap for all threads (glibc reserves 64 MiB of address space
// for each further arena a thread opens), and every buffer of 4 MiB or more
// mapped on its own, so that it goes back to the system when freed (or to
// the program's block cache, which keeps a few for reuse). Called
// once, before any worker starts; nothing where the library has no such
// settings.
void plat_tune_allocator();
// Gives every large block the program keeps for reuse back to the system
// (block_cache.cpp), before a retry after memory could not be had.
void plat_give_back_kept_blocks();
// Blocks of at least PLAT_LARGE_BLOCK bytes, which the allocator maps on their
// own (see plat_tune_allocator).
constexpr size_t PLAT_LARGE_BLOCK = size_t(4) << 20;
// Asks the system to back a large block that is about to be filled with large
// pages where it has them: one page fault for every 2 MiB instead of one for
// every 4 KiB. Meant for a block that will be written whole; the pages of a
// block written here and there would be backed whole. Nothing changes in the
// block's content or size; blocks below PLAT_LARGE_BLOCK, and systems without
// such pages, are left as they are.
void plat_advise_large_block(void *block, size_t size);

// The number of CPUs this process may run on: those of its affinity mask, no
// more than a container's CPU quota allows (cgroup cpu.max, or the older
// cpu.cfs_quota_us; the quota rounded up); at least 1.
int plat_cpu_count();
#if !defined(_WIN32)
// The CPUs a cgroup CPU quota allows: `quota_and_period` is a cpu.max text
// ("150000 100000"; "max 100000" or a negative quota is no limit), the result
// the quota over the period rounded up, or 0 when it sets no limit or cannot
// be read.
int plat_cpu_quota_limit(const char *quota_and_period);
#endif

// The user's own data folder for Pictorake, absolute, with a trailing
// separator: $XDG_DATA_HOME/pictorake/ (XDG_DATA_HOME counts only when it is
// an absolute path), else $HOME/.local/share/pictorake/; on Windows
// %LOCALAPPDATA%\Pictorake\. Empty when the environment names none.
std::string plat_user_data_folder();
// Makes the folder `path` unless it stands (with its missing parents when
// `make_parents`), then checks that files can be made in it by creating and
// removing a probe file: the permission bits alone tell nothing of a read-only
// medium, and root passes them anyway. False when any step fails, with the
// system's reason in `reason` (when not null).
bool plat_make_writable_folder(const char *path, bool make_parents, std::string *reason);

#endif
