// Support for end-to-end tests: temporary folders, a private copy of the built
// program, runs with a clean environment and captured output, the tree a run
// left behind, PNG decoding, and fake desktop helpers that record how they were
// called.
#ifndef TESTS_E2E_SUPPORT_H
#define TESTS_E2E_SUPPORT_H

#include "png_decode.h"

#include <cstdint>
#include <string>
#include <vector>

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes.
class CTempFolder
{
	std::string m_Path;

public:
	CTempFolder();
	~CTempFolder();
	CTempFolder(const CTempFolder &) = delete;
	CTempFolder &operator=(const CTempFolder &) = delete;

	const std::string &Path() const { return m_Path; }
	// Path of `Name` inside the folder.
	std::string operator/(const std::string &Name) const { return m_Path + "/" + Name; }
};

// Removes `Path` and everything below it; symbolic links are removed, not
// followed.
void e2e_remove_tree(const std::string &Path);
// Makes `Path` and any missing parents.
bool e2e_make_folders(const std::string &Path);

bool e2e_write_file(const std::string &Path, const std::string &Bytes);
bool e2e_write_file(const std::string &Path, const std::vector<uint8_t> &Bytes);
// The whole file; empty when it cannot be read (see e2e_exists).
std::string e2e_read_file(const std::string &Path);
bool e2e_exists(const std::string &Path);
bool e2e_is_folder(const std::string &Path);

// Copies the built program (PICTORAKE_EXE) into `Folder` as an executable file
// named `Name` and returns its path; empty on failure.
std::string e2e_install_program(const std::string &Folder, const std::string &Name = "pictorake");

struct CRunOptions
{
	// Working folder of the run; empty: the caller's.
	std::string m_Cwd;
	// HOME of the run; empty: the working folder.
	std::string m_Home;
	// A folder put first on PATH (for fake helpers); empty: none.
	std::string m_FakeBin;
	// PATH is the fake folder alone, so that no helper installed on the host
	// stands in for a fake the test left out.
	bool m_OnlyFakeBin = false;
	// Leaves SIGXFSZ as the test runner has it (its default) under
	// m_FileSizeLimit, so that the program itself must keep the limit from
	// killing it.
	bool m_KeepFileSizeSignal = false;
	// Sets DISPLAY, so the program believes in a graphical session.
	bool m_Display = false;
	// Further NAME=VALUE entries of the environment.
	std::vector<std::string> m_ExtraEnv;
	// A limit on the size of every file the run writes (RLIMIT_FSIZE, with
	// SIGXFSZ ignored, so a write past it fails with EFBIG); -1: none.
	long long m_FileSizeLimit = -1;
	// Argument 0; empty: the program path.
	std::string m_Argv0;
};

struct CRunResult
{
	std::string m_Out;
	std::string m_Err;
	// Exit status when the program exited (0 to 255), otherwise -1.
	int m_ExitStatus = -1;
	// Signal that ended the program, or 0.
	int m_Signal = 0;
};

// Runs `Program` with `Args` after argument 0, standard input from /dev/null,
// in an environment of PATH and HOME only (plus what the options add), and
// collects standard output, standard error and the exit status.
CRunResult e2e_run(const std::string &Program, const std::vector<std::string> &Args, const CRunOptions &Options = CRunOptions());

// Every entry below `Folder`, as paths relative to it, sorted; folders end in
// '/'. A missing folder gives an empty list.
std::vector<std::string> e2e_list_tree(const std::string &Folder);


// One recorded start of a fake helper.
struct CHelperCall
{
	std::vector<std::string> m_Args; // without argument 0
	std::string m_Cwd; // working folder, symbolic links resolved
};

// Writes an executable fake `Name` into `Folder`: every start records its
// arguments one per line (a line end inside an argument written as \n, a
// backslash as \\) and its working folder, prints `Output` on standard output
// and exits with `ExitStatus`.
bool e2e_write_fake_helper(const std::string &Folder, const std::string &Name, int ExitStatus = 0, const std::string &Output = "");
// Fakes of zenity, kdialog and xdg-open that succeed and print nothing.
bool e2e_write_fake_helpers(const std::string &Folder);
// The starts of the fake `Name` in `Folder`, in order.
std::vector<CHelperCall> e2e_helper_calls(const std::string &Folder, const std::string &Name);
// The same once `Count` starts are recorded, for a helper the program does not
// wait for (the file browser); gives up after half a minute and returns what
// is there.
std::vector<CHelperCall> e2e_await_helper_calls(const std::string &Folder, const std::string &Name, size_t Count);

// Mounts a tmpfs of `Bytes` bytes on the existing folder `Folder` (needs root).
// False with the reason in `pWhy` when that cannot be done.
bool e2e_mount_small_tmpfs(const std::string &Folder, size_t Bytes, std::string *pWhy);
void e2e_unmount(const std::string &Folder);

// A sandbox for one run: the program copied into <root>/prog (so its Extracted
// folder is <root>/prog/Extracted), a folder for maps <root>/maps that runs
// start in, and <root>/bin holding fake helpers.
class CSandbox
{
public:
	CTempFolder m_Root;
	std::string m_ProgramFolder;
	std::string m_Program;
	std::string m_MapFolder;
	std::string m_FakeBin;

	CSandbox();
	// <root>/prog/Extracted, or a path below it.
	std::string Extracted(const std::string &Relative = "") const;
	std::string Map(const std::string &Name) const { return m_MapFolder + "/" + Name; }
	// Runs the program; an empty working folder means the map folder, and the
	// fake helpers are all there is on PATH.
	CRunResult Run(const std::vector<std::string> &Args, CRunOptions Options = CRunOptions()) const;
};

// The console texts of a run, as the program prints them.
extern const char E2E_BANNER[]; // banner and the empty line after it
extern const char E2E_BROKEN_MAP[]; // the broken-map line, line end included
std::string e2e_announcement(const std::string &MapName);
std::string e2e_founded(int Count);
std::string e2e_embedded_line(const std::string &ImageName, bool Completed);
std::string e2e_external_line(const std::string &ImageName);
// Both end no line; the error text is cut to 254 characters as the program cuts it.
std::string e2e_not_found(const std::string &MapNameWithoutExtension);
std::string e2e_error_text(int Failed, const std::string &MapNameWithoutExtension);

// Bytes of a width x height RGBA picture in which neighbouring pixels differ
// and every channel (alpha included) takes many values, from `Seed`.
std::vector<uint8_t> e2e_pattern_pixels(unsigned Width, unsigned Height, unsigned Seed);

// A picture for a test map, and the PNG it must come out as.
struct CPicture
{
	std::string m_Name;
	unsigned m_Width;
	unsigned m_Height;
	std::vector<uint8_t> m_Rgba;
};
CPicture e2e_picture(const std::string &Name, unsigned Width, unsigned Height, unsigned Seed);
// Expects `Path` to decode as an 8-bit RGBA PNG, not interlaced, of exactly
// the picture's size and pixels.
void e2e_expect_picture(const std::string &Path, const CPicture &Pic);
// The error box's line on standard error without a graphical session.
std::string e2e_error_line(int Failed, const std::string &MapName);

#endif
