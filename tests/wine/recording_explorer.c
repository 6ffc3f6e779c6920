/* Stands in for the shell's file browser in the tests under wine: appends how
   it was started to "explorer-log.txt" and ends at once. The log lies in the
   folder that the environment variable RECORDING_EXPLORER_LOG names (the
   tests set it for each run, since one copy in the prefix's Windows folder
   serves them all), else beside the program. One record per start:
     start
     exe=<the program's own path>
     cwd=<current folder>
     arg=<argument>        (one line per argument after the program's own)
     end
   With "explorer-hold.txt" beside it, it then stays alive until
   "explorer-release.txt" appears there (half a minute at most) and appends
   "released" or "gave up", so a test can see that the run did not wait.
*/
#include <windows.h>
#include <stdio.h>
#include <string.h>

/* The arguments as they came, never expanded. */
int _dowildcard = 0;

int main(int argc, char **argv)
{
	char self[MAX_PATH];
	DWORD self_length = GetModuleFileNameA(NULL, self, MAX_PATH);
	if(self_length == 0 || self_length >= MAX_PATH)
		return 2;
	char log_path[MAX_PATH + 32];
	DWORD length = GetEnvironmentVariableA("RECORDING_EXPLORER_LOG", log_path, MAX_PATH);
	if(length == 0 || length >= MAX_PATH)
		strcpy(log_path, self);
	else
		strcat(log_path, "\\");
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
	fprintf(log, "start\nexe=%s\ncwd=%s\n", self, folder);
	for(int i = 1; i < argc; i++)
		fprintf(log, "arg=%s\n", argv[i]);
	fprintf(log, "end\n");
	if(fclose(log) != 0)
		return 2;

	char hold_path[MAX_PATH + 32], release_path[MAX_PATH + 32];
	strcpy(hold_path, log_path);
	strcpy(hold_path + (separator + 1 - log_path), "explorer-hold.txt");
	strcpy(release_path, log_path);
	strcpy(release_path + (separator + 1 - log_path), "explorer-release.txt");
	if(GetFileAttributesA(hold_path) == INVALID_FILE_ATTRIBUTES)
		return 0;
	int released = 0;
	for(int round = 0; round < 3000 && !released; round++)
	{
		released = GetFileAttributesA(release_path) != INVALID_FILE_ATTRIBUTES;
		if(!released)
			Sleep(10);
	}
	log = fopen(log_path, "ab");
	if(!log)
		return 2;
	fprintf(log, released ? "released\n" : "gave up\n");
	return fclose(log) == 0 ? 0 : 2;
}
