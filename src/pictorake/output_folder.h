// Where the pictures go. A portable program (the build tree's, the Windows
// zip's) keeps them in the Extracted folder beside it when one can be made and
// written there, otherwise in the Extracted folder in the user's own data folder
// (a program may run from a read-only medium or a protected folder). An
// installed program (the packages', `cmake --install`'s) always uses the
// user's folder: its own folder is a system folder, and one that a user can
// write (~/.local/bin) holds commands, not pictures.
#ifndef PICTORAKE_OUTPUT_FOLDER_H
#define PICTORAKE_OUTPUT_FOLDER_H

#include <string>

// Each message line goes to standard error as plat_write writes it (so that a
// Windows console shows every name as it is), or is appended to `*messages`
// when `messages` is given.

// Makes and checks <program_folder>Extracted (`program_folder` absolute, with
// a trailing separator); when that folder cannot be made, entered or written,
// makes and checks Extracted in the user's data folder, missing parents
// included. Returns the chosen folder, absolute, with a trailing separator, or
// an empty string when neither serves.
//
// Says one line when the user's folder is taken (which folder failed and why,
// and where the pictures go) and one when neither serves (each folder with the
// system's reason); nothing when the program folder serves.
// Standard output is never written. Meant to be called once per run.
std::string output_extracted_folder(const std::string &program_folder, std::string *messages = nullptr);

// The installed program's choice: makes and checks Extracted in the user's
// data folder, missing parents included, for every user, root too. Returns it,
// absolute, with a trailing separator, or an empty string when it cannot serve;
// then one line says why. Nothing is said when it serves.
std::string output_installed_extracted_folder(std::string *messages = nullptr);

// When a run wrote pictures and no file browser shows them: one line naming
// the folder they are in (`folder` absolute; a trailing separator is dropped,
// control bytes shown as '?').
void output_report_pictures_folder(const std::string &folder, std::string *messages = nullptr);

#endif
