// Entry point: the whole run lives in pictorake_run.
#include <pictorake/run.h>

int main(int argc, char **argv)
{
	return pictorake_run(argc, argv);
}
