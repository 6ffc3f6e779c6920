// The run flow: banner, map list, one turn per map, closing action.
#ifndef PICTORAKE_RUN_H
#define PICTORAKE_RUN_H

// Which kind of build runs: it decides where the pictures go (see
// output_folder.h). The executables installed by the packages and by
// `cmake --install` are RUN_INSTALLED; the build tree's and the Windows zip's
// are RUN_PORTABLE.
enum run_build
{
	RUN_PORTABLE,
	RUN_INSTALLED,
};

// The exit statuses of a run.
enum run_status
{
	RUN_ALL_SAVED = 0, // every map opened and every embedded picture was saved
	RUN_SOME_FAILED = 1, // a map did not open, or a picture was not saved
	RUN_NO_MAP = -1, // the picker yielded no map (255 as a shell sees it)
};

// Carries the whole run. Every argument after argument 0 is one map path; with
// none, the map picker asks for maps. The result is the exit status
// (run_status), once the closing action is done. When pictures were written
// and no file browser could be opened on them, one line on standard error
// names their folder.
int pictorake_run(int argc, char **argv, run_build build = RUN_PORTABLE);

#endif
