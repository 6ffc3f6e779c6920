// The map picker: asks for maps in the file-open dialog when none is given.
#ifndef PICTORAKE_PICKER_H
#define PICTORAKE_PICKER_H

#include <platform/desktop.h>

#include <cstddef>
#include <string>
#include <vector>

enum
{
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

#endif
