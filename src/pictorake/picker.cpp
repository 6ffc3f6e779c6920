#include "picker.h"

#include <cstdio>
#include <cstring>

namespace
{
// The dialog's behaviour, in the values of the Windows dialog record.
enum : uint32_t
{
	OFN_HIDEREADONLY = 0x4, // no read-only check box
	OFN_ALLOWMULTISELECT = 0x200, // several files may be chosen at once
	OFN_FILEMUSTEXIST = 0x1000, // only names of existing files are accepted
	OFN_EXPLORER = 0x80000, // Explorer-style, with the answer forms of picker_parse_answer
	OFN_LONGNAMES = 0x200000, // long file names
	OFN_ENABLESIZING = 0x800000, // the dialog can be resized
};
constexpr uint32_t PICKER_DIALOG_FLAGS = OFN_HIDEREADONLY | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_EXPLORER | OFN_LONGNAMES | OFN_ENABLESIZING;
static_assert(PICKER_DIALOG_FLAGS == 0xA81204, "the dialog's flags");

// One description and one pattern, then the zero that ends the list.
constexpr char PICKER_FILTER[] = "Plonkvale Maps\0*.map\0";
static_assert(sizeof(PICKER_FILTER) == 22, "the filter list with its closing zero");

constexpr const char *PICKER_TITLE = "Select a plonkvale map to recovery images...";

// Length of the zero-terminated text at `text`, looking at no more than
// `limit` bytes; `limit` itself when no zero is among them.
size_t bounded_length(const char *text, size_t limit)
{
	const void *zero = memchr(text, 0, limit);
	return zero ? static_cast<size_t>(static_cast<const char *>(zero) - text) : limit;
}
}

bool picker_starting_folder(const char *appdata, std::string *folder)
{
	if(!appdata || !appdata[0])
		return false;

	std::string start(appdata);
	start += PLAT_SEPARATOR;
	start += "plonkvale";
	start += PLAT_SEPARATOR;
	start += "downloadedmaps";
	if(start.size() > PICKER_FOLDER_MAX_LENGTH)
		return false;
	*folder = start;
	return true;
}

bool picker_parse_answer(const char *buffer, size_t size, unsigned file_offset, std::vector<std::string> *maps)
{
	if(!buffer || size == 0)
		return false;

	const size_t first_length = bounded_length(buffer, size);
	if(first_length == 0 || first_length == size)
		return false; // empty, or no terminator inside the buffer

	// One file: the offset points at the name inside the full path.
	if(file_offset <= first_length)
	{
		maps->emplace_back(buffer, first_length);
		return true;
	}

	// Several files: the first string is their folder, the names follow it.
	const std::string folder(buffer, first_length);
	const bool folder_has_separator = folder.back() == PLAT_SEPARATOR;
	bool taken = false;
	size_t position = file_offset;
	while(position < size && buffer[position] != 0)
	{
		const size_t name_length = bounded_length(buffer + position, size - position);
		if(name_length == size - position)
			break; // a name cut off by the end of the buffer is not taken

		std::string path = folder;
		if(!folder_has_separator)
			path += PLAT_SEPARATOR;
		path.append(buffer + position, name_length);
		maps->push_back(path);
		taken = true;
		position += name_length + 1;
	}
	return taken;
}

bool picker_choose_maps(std::vector<std::string> *maps, const char *program_name, plat_window console, plat_module module)
{
	char file_buffer[PICKER_DIALOG_BUFFER_SIZE];
	memset(file_buffer, 0, sizeof(file_buffer));

	plat_file_dialog dialog;
	memset(&dialog, 0, sizeof(dialog));
	dialog.owner = console;
	dialog.instance = module;
	dialog.filter = PICKER_FILTER;
	dialog.file_buffer = file_buffer;
	dialog.file_buffer_size = sizeof(file_buffer);
	dialog.title = PICKER_TITLE;
	dialog.flags = PICKER_DIALOG_FLAGS;

	// The dialog starts in the current directory. Without a usable starting
	// folder nothing is made current, and the dialog opens where the system
	// places it; a folder that does not exist is left unnoticed the same way.
	std::string start;
	const std::string appdata = plat_appdata_folder();
	if(picker_starting_folder(appdata.c_str(), &start))
		plat_change_folder(start.c_str());

	std::vector<std::string> chosen;
	if(!plat_open_file_dialog(&dialog) || file_buffer[0] == 0 || !picker_parse_answer(file_buffer, sizeof(file_buffer), dialog.file_offset, &chosen))
	{
		printf("Error 1: You must indicate a Map!\n\n\tSintaxis: %s the_map.map\n", program_name ? program_name : "");
		return false;
	}

	maps->insert(maps->end(), chosen.begin(), chosen.end());
	return true;
}
