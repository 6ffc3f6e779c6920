// The run flow: banner, map list, one turn per map, closing action.
#ifndef PICTORAKE_RUN_H
#define PICTORAKE_RUN_H

// Carries the whole run. Every argument after argument 0 is one map path; with
// none, the map picker asks for maps. The result is the exit status: 0 once the
// closing action is reached, -1 when the picker yields no map.
int pictorake_run(int argc, char **argv);

#endif
