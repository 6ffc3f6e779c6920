// The platform unit on Windows, its desktop and console: the file-open
// dialog through the common dialogs, message boxes through the user
// interface, and the shell's file browser started without waiting for it.
// Also the command line (read in its wide form, wildcard patterns
// expanded), the console's title and the writes to the console.
#include "desktop.h"
#include "dialog_answer.h"
#include "files.h"
#include "win32_internal.h"

#include <commdlg.h>
#include <cderr.h>
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

using namespace win32_internal;

namespace
{

bool is_console(HANDLE handle)
{
	DWORD mode = 0;
	return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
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

// The file browser's program, by its full path in the Windows folder, and
// only there: a program of that name in the program's own folder (a
// download folder, say), the current folder or the search path is never
// started in its place.
std::string find_file_browser()
{
	wchar_t folder[MAX_PATH];
	UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
	std::string candidate;
	if(length == 0 || length >= MAX_PATH || !narrow(folder, length, &candidate) || candidate.empty())
		return std::string();
	if(!is_separator(candidate.back()))
		candidate += '\\';
	candidate += "explorer.exe";
	return is_regular_file(candidate) ? candidate : std::string();
}

// Starts `program` with the one argument `argument` and does not wait for it;
// a program that cannot be started is a fault.
bool start_detached(const std::string &program, const char *argument, plat_faults *faults)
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
		if(faults)
			faults->push_back(plat_fault{program, "cannot be started: " + system_message(GetLastError())});
		return false;
	}
	CloseHandle(process.hThread);
	CloseHandle(process.hProcess);
	return true;
}

// The dialog record's flags: no read-only check box, several files at once,
// existing files only, Explorer style, long names, resizable.
constexpr DWORD DIALOG_FLAGS = OFN_HIDEREADONLY | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_EXPLORER | OFN_LONGNAMES | OFN_ENABLESIZING;
static_assert(DIALOG_FLAGS == 0xA81204, "the dialog's flags");

// The answer buffer's first size, in characters: some thousands of maps. A
// choice that does not fit makes the dialog report the size it needs, and it
// is shown again with room for that (at most DIALOG_MAX_CHARACTERS).
constexpr DWORD DIALOG_FIRST_CHARACTERS = DWORD(1) << 18;
constexpr DWORD DIALOG_MAX_CHARACTERS = DWORD(1) << 24;

// The answer buffer of the classic dialog, in memory of its own: the
// characters the dialog is told of, as many again behind them, and a page
// that no access may touch. Some implementations write past the size they
// are given (wine's by some thousand characters) and report success: what
// lands in the spare half is read as part of the answer, and a write past
// that faults at the guard page instead of overwriting other memory.
class guarded_answer
{
public:
	explicit guarded_answer(DWORD characters)
	{
		SYSTEM_INFO system;
		GetSystemInfo(&system);
		const size_t page = system.dwPageSize ? system.dwPageSize : 4096;
		size_t bytes = size_t(characters) * 2 * sizeof(wchar_t);
		bytes = (bytes + page - 1) / page * page;
		void *region = VirtualAlloc(nullptr, bytes + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
		DWORD previous = 0;
		if(!region || !VirtualProtect(static_cast<char *>(region) + bytes, page, PAGE_NOACCESS, &previous))
		{
			if(region)
				VirtualFree(region, 0, MEM_RELEASE);
			return;
		}
		// Fresh pages are zero: no pass starts with an answer in it.
		m_region = region;
		m_text = static_cast<wchar_t *>(region);
		m_told = characters;
		m_held = bytes / sizeof(wchar_t);
	}
	~guarded_answer()
	{
		if(m_region)
			VirtualFree(m_region, 0, MEM_RELEASE);
	}
	guarded_answer(const guarded_answer &) = delete;
	guarded_answer &operator=(const guarded_answer &) = delete;

	bool ready() const { return m_region != nullptr; }
	wchar_t *text() const { return m_text; }
	DWORD told() const { return m_told; } // what nMaxFile says
	size_t held() const { return m_held; } // what may be read back

private:
	void *m_region = nullptr;
	wchar_t *m_text = nullptr;
	DWORD m_told = 0;
	size_t m_held = 0;
};

// Why no dialog could be shown: the common dialogs' error code.
plat_choice_result no_dialog_for(DWORD failure, std::string *no_dialog)
{
	char code[32];
	snprintf(code, sizeof(code), "error 0x%lx", static_cast<unsigned long>(failure));
	if(no_dialog)
		*no_dialog = code;
	return PLAT_CHOICE_NO_DIALOG;
}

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

} // namespace

std::vector<std::string> plat_arguments(int argc, char **argv, plat_faults *faults)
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
			if(faults)
				faults->push_back(plat_fault{"argument " + std::to_string(i) + " left out", system_message(GetLastError())});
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
	static const HANDLE STD_HANDLES[2] = {GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
	static const bool ON_CONSOLE[2] = {is_console(STD_HANDLES[0]), is_console(STD_HANDLES[1])};
	const int index = stream == PLAT_STDERR ? 1 : 0;
	HANDLE handle = STD_HANDLES[index];
	if(ON_CONSOLE[index] && text.size() < INT_MAX)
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
	// Set directly, as the console's own "title" command would set it, but
	// without starting a command processor for it (a tenth of a second under
	// some systems) and without anything in the text read as a command.
	std::wstring wide;
	if(widen(title, &wide))
		SetConsoleTitleW(wide.c_str());
}

bool plat_message_box(plat_window owner, const char *text, const char *title, plat_box_kind kind, plat_faults *faults)
{
	(void)faults;
	fflush(stdout);
	// The result is the button that closed the box; anything else means no box
	// was shown (no desktop to show it on).
	// Only shown, never a file's name: a byte that is no UTF-8 shows as the
	// replacement mark rather than keep the box from showing at all.
	auto shown = [](const char *utf8) {
		std::wstring wide;
		if(!utf8 || widen(utf8, &wide))
			return wide;
		size_t size = strlen(utf8);
		int length = size < INT_MAX ? MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(size), nullptr, 0) : 0;
		wide.assign(length > 0 ? static_cast<size_t>(length) : 0, L'\0');
		if(length > 0)
			MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(size), &wide[0], length);
		return wide;
	};
	const std::wstring wide_text = shown(text), wide_title = shown(title);
	UINT style = kind == PLAT_BOX_ERROR ? MB_OK | MB_ICONERROR : MB_OK;
	return MessageBoxW(reinterpret_cast<HWND>(owner), wide_text.c_str(), wide_title.c_str(), style) > 0;
}

bool plat_browse_folder(const char *path, plat_faults *faults)
{
	fflush(stdout);
	if(!path)
		return false;
	std::string program = find_file_browser();
	if(program.empty())
		return false;
	return start_detached(program, path, faults);
}

bool plat_browse_current_folder(plat_faults *faults)
{
	// The same program as for one folder, on ".": no command processor reads
	// anything, and the run does not wait.
	return plat_browse_folder(".", faults);
}

plat_choice_result win32_internal::dialog_answer(dialog_call show, void *context, const plat_file_choice &choice, std::vector<std::string> *paths,
	plat_faults *faults, std::string *no_dialog)
{
	// "Name\0pattern\0\0", the dialog's one filter.
	std::wstring filter_name, filter_pattern, title;
	if(!widen(choice.filter_name ? choice.filter_name : "", &filter_name) ||
		!widen(choice.filter_pattern ? choice.filter_pattern : "", &filter_pattern) || !widen(choice.title ? choice.title : "", &title))
		return no_dialog_for(GetLastError(), no_dialog);
	std::wstring filter = filter_name + L'\0' + filter_pattern + L'\0' + L'\0';
	// The folder it starts in, which the system's memory of the folder last
	// visited would otherwise override.
	std::wstring start;
	std::string current = plat_current_folder();
	if(!current.empty() && !widen(current.c_str(), &start))
		start.clear();

	for(DWORD size = DIALOG_FIRST_CHARACTERS;;)
	{
		guarded_answer buffer(size);
		if(!buffer.ready())
			return no_dialog_for(GetLastError(), no_dialog);
		OPENFILENAMEW record;
		ZeroMemory(&record, sizeof(record));
		// The record's size in this build (88 holds only for a 32-bit one).
		record.lStructSize = sizeof(OPENFILENAMEW);
		record.hwndOwner = reinterpret_cast<HWND>(choice.owner);
		record.hInstance = reinterpret_cast<HINSTANCE>(choice.instance);
		record.lpstrFilter = filter.c_str();
		record.lpstrFile = buffer.text();
		record.nMaxFile = buffer.told();
		record.lpstrInitialDir = start.empty() ? nullptr : start.c_str();
		record.lpstrTitle = title.c_str();
		record.Flags = DIALOG_FLAGS;
		DWORD failure = 0;
		if(show(context, &record, &failure))
		{
			std::vector<std::wstring> chosen;
			if(!dialog_parse_answer<wchar_t>(buffer.text(), buffer.held(), record.nFileOffset, L'\\', &chosen))
				return PLAT_CHOICE_CANCELLED;
			for(const std::wstring &path : chosen)
			{
				std::string text;
				if(narrow(path, &text))
					paths->push_back(text);
				else if(faults)
					faults->push_back(plat_fault{"a chosen file's name cannot be held as text", system_message(GetLastError())});
			}
			return paths->empty() ? PLAT_CHOICE_CANCELLED : PLAT_CHOICE_MADE;
		}
		if(failure == 0)
			return PLAT_CHOICE_CANCELLED;
		if(failure != FNERR_BUFFERTOOSMALL)
			return no_dialog_for(failure, no_dialog);
		// The first character holds the size needed, as far as it fits in 16
		// bits; past that only "more" is known.
		DWORD needed = static_cast<DWORD>(static_cast<uint16_t>(buffer.text()[0]));
		if(size >= DIALOG_MAX_CHARACTERS)
			return PLAT_CHOICE_CANCELLED;
		DWORD next = needed > size ? needed + 2 : size * 4;
		size = next < DIALOG_MAX_CHARACTERS ? next : DIALOG_MAX_CHARACTERS;
	}
}

namespace
{

// Releases a COM interface when it goes out of scope.
template<typename Interface>
struct com_held
{
	Interface *pointer = nullptr;
	~com_held()
	{
		if(pointer)
			pointer->Release();
	}
	void **out() { return reinterpret_cast<void **>(&pointer); }
};

// The Common Item Dialog (Windows Vista on; wine has it too): the chosen
// files come back as items, without any buffer that could be too small, and
// SetFolder makes it start in the folder given whatever the user visited
// last. False in `*available` when it cannot be had here (no COM, an older
// system), and the classic dialog serves.
plat_choice_result item_dialog_answer(const plat_file_choice &choice, std::vector<std::string> *paths, plat_faults *faults,
	std::string *no_dialog, bool *available)
{
	*available = false;
	std::wstring filter_name, filter_pattern, title;
	if(!widen(choice.filter_name ? choice.filter_name : "", &filter_name) ||
		!widen(choice.filter_pattern ? choice.filter_pattern : "", &filter_pattern) || !widen(choice.title ? choice.title : "", &title))
		return PLAT_CHOICE_NO_DIALOG;

	com_held<IFileOpenDialog> dialog;
	if(FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog, dialog.out())))
		return PLAT_CHOICE_NO_DIALOG;
	*available = true;

	// Several existing files at once, file-system paths only; the current
	// folder is left as it is.
	FILEOPENDIALOGOPTIONS options = 0;
	dialog.pointer->GetOptions(&options);
	options |= FOS_ALLOWMULTISELECT | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
	HRESULT result = dialog.pointer->SetOptions(options);
	const COMDLG_FILTERSPEC filter = {filter_name.c_str(), filter_pattern.c_str()};
	if(SUCCEEDED(result))
		result = dialog.pointer->SetFileTypes(1, &filter);
	if(SUCCEEDED(result))
		result = dialog.pointer->SetTitle(title.c_str());
	if(FAILED(result))
		return no_dialog_for(static_cast<DWORD>(result), no_dialog);
	std::wstring start;
	std::string current = plat_current_folder();
	com_held<IShellItem> folder;
	if(!current.empty() && widen(current.c_str(), &start) &&
		SUCCEEDED(SHCreateItemFromParsingName(start.c_str(), nullptr, IID_IShellItem, folder.out())))
		dialog.pointer->SetFolder(folder.pointer);

	result = dialog.pointer->Show(reinterpret_cast<HWND>(choice.owner));
	if(result == HRESULT_FROM_WIN32(ERROR_CANCELLED))
		return PLAT_CHOICE_CANCELLED;
	if(FAILED(result))
		return no_dialog_for(static_cast<DWORD>(result), no_dialog);

	com_held<IShellItemArray> items;
	DWORD count = 0;
	if(FAILED(dialog.pointer->GetResults(&items.pointer)) || !items.pointer || FAILED(items.pointer->GetCount(&count)))
		return PLAT_CHOICE_CANCELLED;
	for(DWORD i = 0; i < count; i++)
	{
		com_held<IShellItem> item;
		wchar_t *path = nullptr;
		if(FAILED(items.pointer->GetItemAt(i, &item.pointer)) || FAILED(item.pointer->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path)
		{
			if(faults)
				faults->push_back(plat_fault{"a chosen file has no path", system_message(ERROR_FILE_NOT_FOUND)});
			continue;
		}
		std::string text;
		if(narrow(path, wcslen(path), &text))
			paths->push_back(text);
		else if(faults)
			faults->push_back(plat_fault{"a chosen file's name cannot be held as text", system_message(GetLastError())});
		CoTaskMemFree(path);
	}
	return paths->empty() ? PLAT_CHOICE_CANCELLED : PLAT_CHOICE_MADE;
}

} // namespace

plat_choice_result plat_choose_files(const plat_file_choice &choice, std::vector<std::string> *paths, plat_faults *faults, std::string *no_dialog)
{
	fflush(stdout);
	if(!paths)
		return no_dialog_for(ERROR_INVALID_PARAMETER, no_dialog);
	// The dialog runs in a single-threaded apartment, as its windows need.
	HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
	bool available = false;
	plat_choice_result result = PLAT_CHOICE_NO_DIALOG;
	if(SUCCEEDED(com))
		result = item_dialog_answer(choice, paths, faults, no_dialog, &available);
	if(SUCCEEDED(com))
		CoUninitialize();
	if(available)
		return result;
	auto show = [](void *, void *record, unsigned long *failure) {
		if(GetOpenFileNameW(static_cast<OPENFILENAMEW *>(record)))
			return true;
		*failure = CommDlgExtendedError();
		return false;
	};
	return dialog_answer(show, nullptr, choice, paths, faults, no_dialog);
}
