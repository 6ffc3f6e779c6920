// The run flow.
#include "run.h"

#include "export.h"
#include "output_folder.h"
#include "picker.h"
#include "report.h"
#include "work_pool.h"

#include <engine/shared/datafile.h>
#include <platform/desktop.h>
#include <platform/files.h>
#include <platform/interrupts.h>
#include <platform/threads.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const char BANNER[] = "Pictorake v1.5\nby the Pictorake developers\n";
const char CONSOLE_TITLE[] = "Pictorake  v1.5 - by the Pictorake developers";

// The part of `path` after its last separator, or all of it, cut to fit a name
// buffer.
void run_take_last_component(char *buffer, const char *path)
{
	const std::string whole(path);
	export_format(buffer, "%s", whole.c_str() + plat_last_component_start(whole));
}

// The folder that receives Extracted: the running executable's. Should the
// system not tell it, the folder part of argument 0 stands in, made absolute.
std::string run_program_folder(const char *program_path)
{
	std::string folder = plat_program_folder();
	if(!folder.empty())
		return folder;
	folder.assign(program_path, plat_last_component_start(program_path));
	folder = plat_absolute_path(folder.c_str());
	if(!folder.empty() && !plat_is_separator(folder.back()))
		folder += PLAT_SEPARATOR;
	return folder;
}

// The absolute Extracted folder that receives every map's output folder, with
// a trailing separator; empty when there is none. The one place that decides
// where Extracted lies: for an installed build in the user's data folder; for a
// portable one beside the program, else in the user's data folder. When the
// choice cannot serve, the folder that was tried first, so that the export's
// lines name the folder that every image fails for.
std::string run_extracted_folder(run_build build, const std::string &program_folder)
{
	if(build == RUN_INSTALLED)
	{
		std::string chosen = output_installed_extracted_folder();
		std::string user_folder = plat_user_data_folder();
		return chosen.empty() && !user_folder.empty() ? user_folder + "Extracted" + PLAT_SEPARATOR : chosen;
	}
	if(program_folder.empty() || !plat_path_is_absolute(program_folder.c_str()))
		return std::string();
	std::string chosen = output_extracted_folder(program_folder);
	return chosen.empty() ? program_folder + "Extracted" + PLAT_SEPARATOR : chosen;
}

} // namespace

int pictorake_run(int argc, char **argv, run_build build)
{
	// The command line as UTF-8 texts, in the wide form where the system has one.
	plat_faults argument_faults;
	const std::vector<std::string> arguments = plat_arguments(argc, argv, &argument_faults);
	std::vector<std::string> maps;
	plat_window console = plat_console_window();
	plat_module module = plat_module_handle();

	// Before the first line: a console that goes away must not end the run.
	plat_guard_signals();
	// Before any worker starts: the workers share one heap.
	plat_tune_allocator();
	report_faults(argument_faults);
	plat_write(PLAT_STDOUT, std::string(BANNER) + "\n");
	plat_set_console_title(CONSOLE_TITLE);

	const char *program_path = !arguments.empty() ? arguments[0].c_str() : "";
	char program_name[EXPORT_NAME_SIZE];
	run_take_last_component(program_name, program_path);

	// Fixed before anything changes the current folder.
	const std::string program_folder = run_program_folder(program_path);

	// The map paths are made absolute against the folder that is current when
	// the list is built, so that they keep naming the files the user meant.
	if(arguments.size() > 1)
	{
		for(size_t i = 1; i < arguments.size(); i++)
			maps.push_back(plat_absolute_path(arguments[i].c_str()));
	}
	else
	{
		if(!picker_choose_maps(&maps, program_name, console, module))
			return -1;
		// The picker answers with full paths; anything else is taken against
		// the folder the dialog ran in.
		for(std::string &path : maps)
			path = plat_absolute_path(path.c_str());
	}

	work_pool pool(work_pool_thread_count(getenv("PICTORAKE_THREADS")));
	// The next maps are read while the images of earlier ones are still being
	// written; the console and the boxes come in order all the same.
	export_pipeline pipeline(&pool);
	std::string extracted;
	bool any_opened = false;
	bool last_opened = false;

	for(size_t i = 0; i < maps.size(); i++)
	{
		char map_file_name[EXPORT_NAME_SIZE];
		run_take_last_component(map_file_name, maps[i].c_str());
		pipeline.print("\n\nExtracting map... '" + report_console_name(map_file_name) + "'...\n");

		CDataFileReader reader;
		last_opened = reader.Open(maps[i].c_str(), 1);
		if(last_opened)
		{
			if(!any_opened)
			{
				// Its line on standard error, when the pictures go elsewhere,
				// follows the lines printed so far.
				pipeline.finish();
				extracted = run_extracted_folder(build, program_folder);
			}
			any_opened = true;
			export_input input;
			input.extracted_folder = extracted;
			input.map_file_name = map_file_name;
			input.map_path = maps[i];
			input.console = console;
			pipeline.export_map(&reader, input);
		}
		else
		{
			pipeline.print("Error: The map are broken or not is a map of plonkvale! :S\n");
			pipeline.report_map_failure(map_file_name, reader.ErrorText());
		}
	}
	const export_result last = pipeline.finish();

	fflush(stdout);
	if(maps.size() == 1)
	{
		if(last_opened && last.exported != 0)
		{
			// The one change of the current folder: the browser is given a
			// path relative to Extracted.
			plat_change_folder(extracted.c_str());
			std::string folder = std::string(".") + PLAT_SEPARATOR + last.output_folder;
			plat_faults faults;
			bool browsed = plat_browse_folder(folder.c_str(), &faults);
			report_faults(faults);
			if(!browsed)
				output_report_pictures_folder(extracted + last.output_folder);
		}
		else if(last_opened)
		{
			// A map that did not open has had its broken-map line; no box.
			char message[EXPORT_NAME_SIZE];
			export_format(message, "Not found any images embedded in the map '%s.map'", report_console_name(last.map_name).c_str());
			report_box(console, message, "Pictorake - Information", PLAT_BOX_INFORMATION);
		}
	}
	else
	{
		// Extracted after any map that opened, otherwise the folder the run
		// started in.
		if(any_opened)
			plat_change_folder(extracted.c_str());
		plat_faults faults;
		bool browsed = plat_browse_current_folder(&faults);
		report_faults(faults);
		if(!browsed && pipeline.exported_in_run() > 0)
			output_report_pictures_folder(extracted);
	}
	return 0;
}
