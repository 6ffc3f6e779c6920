// The platform unit on POSIX systems, its interrupts: the temporary files
// that PNG writes are making, removed by every signal that would end the
// process, and those left behind by runs that ended otherwise, cleared from
// the folders this process writes into. Interrupted PNG writes leave no
// temporary file behind.
#include "interrupts.h"
#include "posix_internal.h"
#include "temp_slots.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

using namespace posix_internal;

namespace
{

// Every signal whose default action ends the process and that can be caught,
// but for the file-size limit's SIGXFSZ and the broken pipe's SIGPIPE, which are
// ignored (see the temporary files below). The last seven are faults of the
// program itself.
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#if defined(SIGPOLL)
	SIGPOLL,
#endif
#if defined(SIGSTKFLT)
	SIGSTKFLT,
#endif
#if defined(SIGPWR)
	SIGPWR,
#endif
	SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

// Calls `call` with every ending signal: those above and the real-time ones.
template<typename Call>
void for_each_ending_signal(Call call)
{
	for(int sig : ENDING_SIGNALS)
		call(sig);
#if defined(SIGRTMIN)
	for(int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
		call(sig);
#endif
}

} // namespace

void posix_internal::add_changed_signals(sigset_t *set)
{
	for_each_ending_signal([set](int sig) { sigaddset(set, sig); });
	sigaddset(set, SIGXFSZ);
	sigaddset(set, SIGPIPE);
}

namespace
{

// Temporary files. A PNG is written to a hidden file beside its target,
// named ".pictorake-<pid>-<n>.tmp" after the writing process, and renamed over
// the target once whole. The file is locked (flock) from its creation until
// after its rename and listed in a slot below while it exists, so that:
// - every signal that would end the process removes every listed file before
//   it ends the process with its default action (a handler can only walk fixed
//   slots through atomics: no allocation, no lock);
// - a later run that writes into the folder, or wants to remove it, removes
//   the files whose lock nobody holds and that are a few seconds old, never
//   those of another run still writing. The pid in the name tells nothing:
//   runs in other pid namespaces share it.
// SIGXFSZ is ignored, so that a file-size limit fails the write with EFBIG
// instead of killing the run, and SIGPIPE, so that a console that went away
// (a pipe whose reader ended) only loses the text still to be printed.
void temp_signal_handler(int sig)
{
	int saved_errno = errno;
	plat_remove_temporary_files();
	// The first process of a pid namespace (a container's entry point) is not
	// ended by a signal it raises itself at its default action: it ends with
	// the status a shell gives a run that the signal ended.
	if(getpid() == 1)
		_exit(128 + sig);
	// The default action, once this handler returns and the signal is
	// unblocked: the process ends with the status the signal gives.
	signal(sig, SIG_DFL);
	raise(sig);
	errno = saved_errno;
}

} // namespace

void posix_internal::temp_install_handlers()
{
	static std::once_flag once;
	std::call_once(once, [] {
		signal(SIGXFSZ, SIG_IGN);
		signal(SIGPIPE, SIG_IGN);
		struct sigaction action;
		memset(&action, 0, sizeof(action));
		action.sa_handler = temp_signal_handler;
		sigfillset(&action.sa_mask);
		action.sa_flags = SA_RESTART;
		// Only over the default action: a signal the run was started to
		// ignore (nohup) stays ignored, and one that already has a handler (a
		// sanitizer's, a fuzzer's timer, a debugger's) keeps it.
		auto install = [&action](int sig) {
			struct sigaction old;
			if(sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
				sigaction(sig, &action, nullptr);
		};
		for_each_ending_signal(install);
	});
}

namespace
{

// How old a temporary file whose lock is free must be before it counts as
// left behind: its writer takes the lock right after making it.
constexpr time_t TEMP_STALE_SECONDS = 5;

// True when the temporary file `name` in `folder_fd` was left by a writer
// that is gone: nobody holds its lock and it was last written a few seconds
// ago or longer. Then it is removed. Its name's pid is not asked: a pid is
// not unique across pid namespaces that share the folder.
bool temp_remove_if_stale(int folder_fd, const char *name)
{
	int fd = openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if(fd < 0)
		return false;
	struct stat st, named;
	struct timespec now;
	bool stale = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
		clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec - st.st_mtime >= TEMP_STALE_SECONDS &&
		// Still the file of that name: while the lock is held here, no
		// other run removes or replaces it.
		fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
	if(stale)
		unlinkat(folder_fd, name, 0);
	close(fd);
	return stale;
}

} // namespace

void posix_internal::temp_clear_stale(int folder_fd)
{
	int listing_fd = dup(folder_fd);
	if(listing_fd < 0)
		return;
	DIR *dir = fdopendir(listing_fd);
	if(!dir)
	{
		close(listing_fd);
		return;
	}
	// Housekeeping that never fails the write it comes with: where memory
	// runs out the names listed so far are cleared, the others wait for a
	// later run.
	std::vector<std::string> names;
	try
	{
		while(struct dirent *entry = readdir(dir))
		{
			if(temp_name_pid(entry->d_name, false) > 0)
				names.push_back(entry->d_name);
		}
	}
	catch(const std::bad_alloc &)
	{
	}
	closedir(dir);
	for(const std::string &name : names)
		temp_remove_if_stale(folder_fd, name.c_str());
}

namespace
{

// Clears the folder of stale temporary files the first time this process
// writes into it.
struct cleared_folders
{
	std::mutex lock;
	std::set<std::pair<dev_t, ino_t>> seen; // under `lock`
};

cleared_folders &cleared()
{
	static cleared_folders instance;
	return instance;
}

} // namespace

void posix_internal::temp_clear_stale_once(int folder_fd)
{
	cleared_folders &all = cleared();
	struct stat st;
	if(fstat(folder_fd, &st) != 0)
		return;
	try
	{
		std::lock_guard<std::mutex> lock(all.lock);
		if(all.seen.size() >= TEMP_CLEARED_FOLDERS_KEPT)
			all.seen.clear();
		if(!all.seen.insert(std::make_pair(st.st_dev, st.st_ino)).second)
			return;
	}
	catch(const std::bad_alloc &)
	{
		// Memory is short: a later write clears the folder.
		return;
	}
	temp_clear_stale(folder_fd);
}

void posix_internal::temp_forget_cleared_folders()
{
	cleared_folders &all = cleared();
	std::lock_guard<std::mutex> guard(all.lock);
	std::set<std::pair<dev_t, ino_t>>().swap(all.seen);
}

void plat_guard_signals()
{
	temp_install_handlers();
}

void plat_remove_temporary_files()
{
	temp_remove_listed([](const temp_slot &slot) { unlinkat(slot.folder_fd, slot.path, 0); },
		[] {
			struct timespec pause = {0, 1000000};
			nanosleep(&pause, nullptr);
		});
}
