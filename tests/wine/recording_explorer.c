/* Stands in for the shell's file browser in the tests under wine: appends how
   it was started to "explorer-log.txt" beside itself and ends at once. One
   record per start:
     start
     cwd=<current folder>
     arg=<argument>        (one line per argument after the program's own)
     end
*/
#include <windows.h>
#include <stdio.h>
#include <string.h>

/* The arguments as they came, never expanded. */
int _dowildcard = 0;

int main(int argc, char **argv)
{
	char log_path[MAX_PATH + 32];
	DWORD length = GetModuleFileNameA(NULL, log_path, MAX_PATH);
	if(length == 0 || length >= MAX_PATH)
		return 2;
	char *separator = strrchr(log_path, '\\');
	if(!separator)
		return 2;
	strcpy(separator + 1, "explorer-log.txt");

	char folder[MAX_PATH];
	DWORD folder_length = GetCurrentDirectoryA(MAX_PATH, folder);
	if(folder_length == 0 || folder_length >= MAX_PATH)
		folder[0] = '\0';

	FILE *log = fopen(log_path, "ab");
	if(!log)
		return 2;
	fprintf(log, "start\ncwd=%s\n", folder);
	for(int i = 1; i < argc; i++)
		fprintf(log, "arg=%s\n", argv[i]);
	fprintf(log, "end\n");
	return fclose(log) == 0 ? 0 : 2;
}
