// The map picker: asks for maps in the file-open dialog when none is given.
#ifndef PICTORAKE_PICKER_H
#define PICTORAKE_PICKER_H

#include <platform/platform.h>

#include <cstddef>
#include <string>
#include <vector>

enum
{
	// The dialog buffer that receives the answer, zeroed before the dialog opens.
	PICKER_DIALOG_BUFFER_SIZE = 2048,
	// The starting folder lives in a fixed text buffer: at most this many
	// characters before its terminator.
	PICKER_FOLDER_MAX_LENGTH = 254,
};

// Shows the dialog in the downloaded-maps folder and appends the chosen maps to
// `maps`. False when nothing was chosen: the usage error has been printed.
bool picker_choose_maps(std::vector<std::string> *maps, const char *program_name, plat_window console, plat_module module);

// The dialog's starting folder: `appdata` followed by the game's
// downloaded-maps folder ("plonkvale", "downloadedmaps"), joined with
// PLAT_SEPARATOR. False, and `folder` untouched, when `appdata` is null or
// empty or the result would not fit in PICKER_FOLDER_MAX_LENGTH characters;
// the dialog then opens without making any folder current.
bool picker_starting_folder(const char *appdata, std::string *folder);

// Turns the dialog's answer into map paths, appended to `maps` in the dialog's
// order. Two forms are understood:
// - one file: "path\0\0" with `file_offset` inside the path (at its name): the
//   path is taken whole;
// - several files: "folder\0name\0...name\0\0" with `file_offset` at the first
//   name: each is taken as folder + PLAT_SEPARATOR + name, the separator not
//   doubled when the folder already ends in one (a root folder).
// Nothing at or past `size` is read. A malformed answer gives what can be
// taken whole and nothing else: no terminator for the first string, an empty
// first string or an offset at or past `size` give nothing; a name without a
// terminator inside the buffer is dropped, and the names before it are kept.
// Paths are never cut. True when at least one path was appended.
bool picker_parse_answer(const char *buffer, size_t size, unsigned file_offset, std::vector<std::string> *maps);

#endif
