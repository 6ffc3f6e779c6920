#include "picker.h"
#include "report.h"

#include <platform/files.h>

namespace
{
// One description and one pattern: the dialog's only filter.
constexpr const char *PICKER_FILTER_NAME = "Plonkvale Maps";
constexpr const char *PICKER_FILTER_PATTERN = "*.map";

constexpr const char *PICKER_TITLE = "Select a plonkvale map to recovery images...";
} // namespace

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

bool picker_choose_maps(std::vector<std::string> *maps, const char *program_name, plat_window console, plat_module module)
{
	plat_file_choice choice;
	choice.owner = console;
	choice.instance = module;
	choice.filter_name = PICKER_FILTER_NAME;
	choice.filter_pattern = PICKER_FILTER_PATTERN;
	choice.title = PICKER_TITLE;

	// The dialog starts in the current directory. Without a usable starting
	// folder nothing is made current, and the dialog opens where the system
	// places it; a folder that does not exist is left unnoticed the same way.
	std::string start;
	const std::string appdata = plat_appdata_folder();
	if(picker_starting_folder(appdata.c_str(), &start))
		plat_change_folder(start.c_str());

	std::vector<std::string> chosen;
	plat_faults faults;
	std::string no_dialog;
	plat_choice_result result = plat_choose_files(choice, &chosen, &faults, &no_dialog);
	report_faults(faults);
	if(result == PLAT_CHOICE_NO_DIALOG)
		plat_write(PLAT_STDERR, "pictorake: no file dialog can be shown (" + no_dialog + "); maps can be given on the command line\n");
	if(result != PLAT_CHOICE_MADE || chosen.empty())
	{
		plat_write(PLAT_STDOUT, std::string("Error 1: You must indicate a Map!\n\n\tSintaxis: ") + (program_name ? program_name : "") + " the_map.map\n");
		return false;
	}

	maps->insert(maps->end(), chosen.begin(), chosen.end());
	return true;
}
