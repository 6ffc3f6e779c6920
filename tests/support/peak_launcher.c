/* Starts a program from a small process and reports how it ended and its own
 * peak resident size. A child forked by a large process counts the pages it
 * shares with that process until it calls exec, and that count stays its peak
 * (ru_maxrss) after exec; the process runner starts this program instead, and
 * the program it starts in turn is forked from a process of a few hundred KiB.
 *
 * Usage: test_peak_launcher FD PROGRAM ARGV0 [ARG...]
 * Runs PROGRAM with ARGV0 and the ARGs in the environment it was given, waits
 * for it and writes "<wait status> <ru_maxrss in KiB>\n" to descriptor FD;
 * exits 0 once that is written, 125 when the program cannot be started or
 * waited for. A program that cannot be executed exits with 127, reported like
 * any other exit. The program is killed when this process dies first. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
	if(argc < 4)
		return 125;
	char *pEnd = NULL;
	long Fd = strtol(argv[1], &pEnd, 10);
	if(*argv[1] == '\0' || *pEnd != '\0' || Fd < 0 || Fd > INT_MAX || fcntl((int)Fd, F_SETFD, FD_CLOEXEC) != 0)
		return 125;
	pid_t Parent = getpid();
	pid_t Pid = fork();
	if(Pid < 0)
		return 125;
	if(Pid == 0)
	{
		if(prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != Parent)
			_exit(125);
		execve(argv[2], argv + 3, environ);
		_exit(127);
	}
	int Status = 0;
	struct rusage Usage;
	memset(&Usage, 0, sizeof(Usage));
	while(wait4(Pid, &Status, 0, &Usage) < 0)
	{
		if(errno != EINTR)
			return 125;
	}
	char aReport[64];
	int Length = snprintf(aReport, sizeof(aReport), "%d %ld\n", Status, (long)Usage.ru_maxrss);
	return write((int)Fd, aReport, (size_t)Length) == Length ? 0 : 125;
}
