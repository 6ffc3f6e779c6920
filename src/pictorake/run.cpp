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
#include <new>
#include <string>
#include <vector>

namespace
{

const char BANNER[] = "Pictorake v1.5\nby the Pictorake developers\n";
const char CONSOLE_TITLE[] = "Pictorake  v1.5 - by the Pictorake developers";
// Made at the start, so that saying it needs no memory.
const std::string OUT_OF_MEMORY_LINE = "pictorake: out of memory, the run stops here; the pictures reported as completed are saved\n";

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

// What the run keeps from its start to its end.
struct run_state
{
	run_build build = RUN_PORTABLE;
	std::vector<std::string> arguments; // UTF-8, argument 0 first
	plat_window console = nullptr;
	plat_module module = nullptr;
	char program_name[EXPORT_NAME_SIZE] = "";
	std::string program_folder;
	// The maps, absolute where that can be had, and as the user typed them.
	std::vector<std::string> maps;
	std::vector<std::string> typed_maps;
	std::string extracted; // absolute, set at the first map that opens
	bool any_opened = false;
	bool last_opened = false;
	bool any_map_failed = false;
};

// The start: the command line, the handlers that a run relies on, the banner
// and the console title, the program's name and folder.
void run_start(run_state *run, int argc, char **argv)
{
	// The command line as UTF-8 texts, in the wide form where the system has one.
	plat_faults argument_faults;
	run->arguments = plat_arguments(argc, argv, &argument_faults);
	run->console = plat_console_window();
	run->module = plat_module_handle();

	// Before the first line: a console that goes away must not end the run.
	plat_guard_signals();
	// Before any worker starts: the workers share one heap.
	plat_tune_allocator();
	report_faults(argument_faults);
	plat_write(PLAT_STDOUT, std::string(BANNER) + "\n");
	plat_set_console_title(CONSOLE_TITLE);

	const char *program_path = !run->arguments.empty() ? run->arguments[0].c_str() : "";
	run_take_last_component(run->program_name, program_path);
	// Fixed before anything changes the current folder.
	run->program_folder = run_program_folder(program_path);
}

// The map list: the arguments after argument 0, or what the picker chose.
// The paths are made absolute against the folder that is current when the
// list is built, so that they keep naming the files the user meant. False
// when the picker yields no map (it has said so).
bool run_map_list(run_state *run)
{
	if(run->arguments.size() > 1)
		run->typed_maps.assign(run->arguments.begin() + 1, run->arguments.end());
	else if(!picker_choose_maps(&run->typed_maps, run->program_name, run->console, run->module))
		return false;
	// The picker answers with full paths; anything else is taken against the
	// folder the dialog ran in.
	for(const std::string &path : run->typed_maps)
		run->maps.push_back(plat_absolute_path(path.c_str()));
	return true;
}

// Opens map `i`. One that fails for want of a file descriptor or of memory
// while images are in flight is tried once more when they are done and the
// run keeps nothing.
bool run_open_map(run_state *run, export_pipeline *pipeline, size_t i, CDataFileReader *reader)
{
	if(reader->Open(run->maps[i].c_str(), 1))
		return true;
	if(reader->Error() != DATAFILE_ERROR_NO_RESOURCES && reader->Error() != DATAFILE_ERROR_MEMORY)
		return false;
	pipeline->release_memory();
	return reader->Open(run->maps[i].c_str(), 1);
}

// One turn: the announcement, the map opened and handed to the export, or the
// broken-map line and why.
void run_turn(run_state *run, export_pipeline *pipeline, size_t i)
{
	char map_file_name[EXPORT_NAME_SIZE];
	run_take_last_component(map_file_name, run->maps[i].c_str());
	pipeline->print("\n\nExtracting map... '" + report_console_name(map_file_name) + "'...\n");

	CDataFileReader reader;
	run->last_opened = run_open_map(run, pipeline, i, &reader);
	if(!run->last_opened)
	{
		run->any_map_failed = true;
		pipeline->print("Error: The map are broken or not is a map of plonkvale! :S\n");
		pipeline->report_map_failure(map_file_name, reader.ErrorText());
		// An argument that looks like an option and names no file: every
		// argument is a map.
		const std::string &typed = run->typed_maps[i];
		if(!typed.empty() && typed[0] == '-' && reader.Error() == DATAFILE_ERROR_NOT_FOUND)
			pipeline->report_line(std::string("pictorake: every argument is a map file, there are no options; the manual: ") + PLAT_MANUAL + " (Pictorake v1.5)\n");
		return;
	}
	if(!run->any_opened)
	{
		// Its line on standard error, when the pictures go elsewhere, follows
		// the lines printed so far.
		pipeline->finish();
		run->extracted = run_extracted_folder(run->build, run->program_folder);
	}
	run->any_opened = true;
	export_input input;
	input.extracted_folder = run->extracted;
	input.map_file_name = map_file_name;
	input.map_path = run->maps[i];
	input.console = run->console;
	pipeline->export_map(&reader, input);
}

// Opens a folder in the file browser; when none opens, one line names the
// folder that holds the pictures, if any were written.
void run_browse(const char *path, const std::string &pictures_folder, bool pictures_written)
{
	plat_faults faults;
	const bool browsed = path ? plat_browse_folder(path, &faults) : plat_browse_current_folder(&faults);
	report_faults(faults);
	if(!browsed && pictures_written)
		output_report_pictures_folder(pictures_folder);
}

// The closing action: after one map, its output folder in the file browser,
// or the information box when it yielded no image; after several, the
// Extracted folder (or, when no map opened, the folder the run started in).
void run_close(const run_state &run, const export_result &last, int exported_in_run)
{
	fflush(stdout);
	if(run.maps.size() == 1)
	{
		if(run.last_opened && last.exported != 0)
		{
			// The one change of the current folder: the browser is given a
			// path relative to Extracted.
			plat_change_folder(run.extracted.c_str());
			const std::string folder = std::string(".") + PLAT_SEPARATOR + last.output_folder;
			run_browse(folder.c_str(), run.extracted + last.output_folder, true);
		}
		else if(run.last_opened)
		{
			// A map that did not open has had its broken-map line; no box.
			char message[EXPORT_NAME_SIZE];
			export_format(message, "Not found any images embedded in the map '%s.map'", report_console_name(last.map_name).c_str());
			report_box(run.console, message, "Pictorake - Information", PLAT_BOX_INFORMATION);
		}
		return;
	}
	if(run.any_opened)
		plat_change_folder(run.extracted.c_str());
	run_browse(nullptr, run.extracted, exported_in_run > 0);
}

} // namespace

int pictorake_run(int argc, char **argv, run_build build)
{
	run_state run;
	run.build = build;
	run_start(&run, argc, argv);
	if(!run_map_list(&run))
		return RUN_NO_MAP;

	work_pool pool(work_pool_thread_count(getenv("PICTORAKE_THREADS")));
	// The next maps are read while the images of earlier ones are still being
	// written; the console and the boxes come in order all the same.
	export_pipeline pipeline(&pool);
	export_result last;
	try
	{
		for(size_t i = 0; i < run.maps.size(); i++)
			run_turn(&run, &pipeline, i);
		last = pipeline.finish();
	}
	catch(const std::bad_alloc &)
	{
		// Even with nothing in flight the reading thread found no memory for
		// a step of its own: what is written is whole, the images in flight
		// end, and the run says why it stops.
		pipeline.abandon();
		plat_write(PLAT_STDERR, OUT_OF_MEMORY_LINE);
		return RUN_SOME_FAILED;
	}
	run_close(run, last, pipeline.exported_in_run());
	return run.any_map_failed || pipeline.failed_in_run() > 0 ? RUN_SOME_FAILED : RUN_ALL_SAVED;
}
