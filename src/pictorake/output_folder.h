// Where the pictures go: the Extracted folder beside the program when one can
// be made and written there, otherwise the Extracted folder in the user's own
// data folder (an installed program's folder is a system folder that a user
// cannot write, and a program may run from a read-only medium).
#ifndef PICTORAKE_OUTPUT_FOLDER_H
#define PICTORAKE_OUTPUT_FOLDER_H

#include <cstdio>
#include <string>

// Makes and checks <program_folder>Extracted (`program_folder` absolute, with
// a trailing separator); when that folder cannot be made, entered or written,
// makes and checks Extracted in the user's data folder, missing parents
// included. Returns the chosen folder, absolute, with a trailing separator, or
// an empty string when neither serves.
//
// Writes one line to `messages` when the user's folder is taken (which folder
// failed and why, and where the pictures go) and one when neither serves (each
// folder with the system's reason); nothing when the program folder serves.
// Standard output is never written. Meant to be called once per run.
std::string output_extracted_folder(const std::string &program_folder, FILE *messages = stderr);

#endif
