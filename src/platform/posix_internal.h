// What the POSIX files of the platform unit share among themselves: the
// system's messages, the environment, the signals this unit changes, and the
// temporary files' clean-up that folders and file writes rely on; and the
// pieces that only POSIX systems have, which their tests reach here. Nothing
// outside the platform unit includes it but those tests.
#ifndef PLATFORM_POSIX_INTERNAL_H
#define PLATFORM_POSIX_INTERNAL_H

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace posix_internal
{

inline bool env_is_set(const char *name)
{
	const char *value = getenv(name);
	return value && value[0];
}

// The system's message for an error number, safely from any thread;
// strerror_r is the GNU or the POSIX one, depending on the C library.
[[maybe_unused]] inline const char *message_of(int result, const char *buffer)
{
	return result == 0 ? buffer : "Unknown error";
}

[[maybe_unused]] inline const char *message_of(const char *result, const char *)
{
	return result;
}

inline std::string system_message(int code)
{
	char buffer[256] = "";
	return message_of(strerror_r(code, buffer, sizeof(buffer)), buffer);
}

// The signals whose disposition this unit changes for itself: a helper
// program starts with all of them at their defaults (interrupts_posix.cpp).
void add_changed_signals(sigset_t *set);

// The temporary files of plat_replace_file (interrupts_posix.cpp): the
// handlers that remove them on an ending signal, installed once; the removal
// of those left behind in the folder `folder_fd`, now or the first time this
// process writes into it; and the forgetting of the folders already cleared.
void temp_install_handlers();
void temp_clear_stale(int folder_fd);
void temp_clear_stale_once(int folder_fd);
void temp_forget_cleared_folders();

// A pipe whose two ends are closed in a program started from here
// (desktop_posix.cpp); false with errno set when none can be made.
bool pipe_cloexec(int fds[2]);

// How many times the exact-case lookup has listed a folder in this process
// (files_posix.cpp).
unsigned long folder_listing_count();

// The CPUs a cgroup CPU quota allows (threads_posix.cpp): `quota_and_period`
// is a cpu.max text ("150000 100000"; "max 100000" or a negative quota is no
// limit), the result the quota over the period rounded up, or 0 when it sets
// no limit or cannot be read.
int cpu_quota_limit(const char *quota_and_period);

// Box texts of the desktop helpers (desktop_posix.cpp). Their labels do not
// break a word, so a long name would widen the box past the screen: a run of
// more than `limit` characters (UTF-8 sequences count as one) without a blank
// gets a line end after every `limit` of them: 40 of the widest letters make a
// box of zenity's default font about 660 pixels wide.
constexpr size_t BOX_RUN_LIMIT = 40;
std::string box_break_long_runs(const char *text, size_t limit);
// `text` as kdialog shows it literally: markup characters included.
std::string kdialog_literal(const char *text);

} // namespace posix_internal

#endif
