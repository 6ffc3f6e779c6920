// The platform unit, desktop and console: the command line, the writes to
// standard output and standard error, the console's title, message boxes, the
// file-open dialog and the file browser. Standard output is flushed before
// every box, dialog or helper program. The unit prints no message of its own:
// what a call could not do comes back as faults, which the caller reports.
#ifndef PLATFORM_DESKTOP_H
#define PLATFORM_DESKTOP_H

#include <string>
#include <vector>

// Something a desktop call could not do, for the caller to report in one line
// "pictorake: <subject>: <reason>": a helper program that failed ("zenity",
// "cannot open the display"), or a part of the call ("argument 3 left out",
// the system's reason). The helpers' own messages are never among them.
struct plat_fault
{
	std::string subject;
	std::string reason;
};
typedef std::vector<plat_fault> plat_faults;

// The command line as UTF-8 texts, argument 0 first. On Windows it is read in
// its wide form and each wildcard pattern (`*`, `?` in the last component)
// that matches files is replaced by their paths, as the runtime would; an
// argument that cannot be held as text is left out, with a fault. Elsewhere
// `argv` as it is.
std::vector<std::string> plat_arguments(int argc, char **argv, plat_faults *faults);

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

// Where the user finds the manual, for a line that points there: "man
// pictorake"; on Windows the README beside the program.
#if defined(_WIN32)
constexpr const char *PLAT_MANUAL = "README.txt beside pictorake.exe";
#else
constexpr const char *PLAT_MANUAL = "man pictorake";
#endif

// Opaque handles: the console window owns boxes and the dialog; the module
// handle is the program's own. Nothing outside this unit looks into them.
typedef void *plat_window;
typedef void *plat_module;
plat_window plat_console_window();
plat_module plat_module_handle();

// Sets the console window's title (on POSIX only when standard output is a
// terminal).
void plat_set_console_title(const char *title);

enum plat_box_kind
{
	PLAT_BOX_INFORMATION, // an OK button, no icon
	PLAT_BOX_ERROR, // an OK button and the error icon
};
// A modal message box, waited for. True when it was shown (the user closing
// it is no failure); false when none can be shown here (no graphical session,
// no helper, or every helper failed, each one then a fault).
bool plat_message_box(plat_window owner, const char *text, const char *title, plat_box_kind kind, plat_faults *faults);

// Opens one folder in the file browser, the path passed as a single argument
// to a program started without a shell and not waited for: the run goes on
// (and may end) while the browser stays open. True when the browser was
// started; false without a graphical session, or when it could not be
// started (then a fault names the helper and why).
bool plat_browse_folder(const char *path, plat_faults *faults);
// Opens the current folder in the file browser ("explorer ." on Windows), with
// the same result.
bool plat_browse_current_folder(plat_faults *faults);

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
enum plat_choice_result
{
	PLAT_CHOICE_MADE, // `paths` received at least one path
	PLAT_CHOICE_CANCELLED,
	PLAT_CHOICE_NO_DIALOG, // none could be shown; `*no_dialog` says why
};
// Shows the modal dialog and appends the chosen files' full paths to
// `paths`, in the dialog's order, however many they are. A helper that
// failed before another served, or a chosen name that cannot be held as
// text, is a fault.
plat_choice_result plat_choose_files(const plat_file_choice &choice, std::vector<std::string> *paths, plat_faults *faults, std::string *no_dialog);

#endif
