// Entry point: the whole run lives in pictorake_run. The build compiles this
// file twice: PICTORAKE_INSTALLED_BUILD marks the executable that is installed.
#include <pictorake/run.h>

int main(int argc, char **argv)
{
#if defined(PICTORAKE_INSTALLED_BUILD)
	return pictorake_run(argc, argv, RUN_INSTALLED);
#else
	return pictorake_run(argc, argv, RUN_PORTABLE);
#endif
}
