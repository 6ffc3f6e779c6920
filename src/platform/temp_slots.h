// The temporary files that PNG writes are making right now, kept where an
// interrupt can find them: fixed slots read and written through atomics only
// (no allocation, no lock), so that a signal handler or a console control
// handler may walk them. Shared by both platform backends, below every other
// file of the unit but the string helpers; nothing outside the unit uses it.
//
// A temporary file is named "<TEMP_PREFIX><process id>-<n><TEMP_SUFFIX>", so
// that a later run can tell whose it was and whether its writer is gone.
#ifndef PLATFORM_TEMP_SLOTS_H
#define PLATFORM_TEMP_SLOTS_H

#include <atomic>
#include <cstddef>

constexpr char TEMP_PREFIX[] = ".pictorake-";
constexpr char TEMP_SUFFIX[] = ".tmp";
// Room for a full Windows path (MAX_PATH) and a temporary name.
constexpr size_t TEMP_SLOT_PATH_SIZE = 260 + 64;
// The folders already cleared of stale temporary files are kept up to this
// many, then all forgotten (a folder is then cleared once more, which changes
// no result).
constexpr size_t TEMP_CLEARED_FOLDERS_KEPT = 4096;

struct temp_slot
{
	std::atomic<int> state;
	// Where the file is: a folder handle and a name (POSIX), or a full path
	// with folder_fd unused (Windows).
	int folder_fd;
	char path[TEMP_SLOT_PATH_SIZE];
};

// A free slot, claimed; null when all are in use (the file is then left to the
// stale-file cleanup should the run be interrupted).
temp_slot *temp_claim_slot();
// Writes the next temporary name of process `pid` into `buffer`.
void temp_make_name(char *buffer, size_t size, unsigned long pid);
// Lists the slot's file (its `folder_fd` and `path` filled in) as about to be
// made; `slot` may be null. False when the run is ending on an interrupt: then
// no file may be made. Either the handler sees the file being made and waits
// for it, or the writer sees the run ending.
bool temp_begin_create(temp_slot *slot);
// The slot's file was `made`, and is listed as one that may exist, or its
// making failed (it may be another writer's file), and it is not listed.
void temp_end_create(temp_slot *slot, bool made);
// The file is renamed or removed: the slot is free again. Null is ignored.
void temp_release(temp_slot *slot);

// For an interrupt: from now on no temporary file is made; files being made
// are waited for a short while (the handler may have interrupted their very
// writer), calling `pause` (about a millisecond) between looks; then
// `remove` is called for every listed file that may exist.
void temp_remove_listed(void (*remove)(const temp_slot &slot), void (*pause)());

// The writer's process id when `name` is a temporary name of ours, its suffix
// compared without ASCII letter case when `ignore_case`; 0 otherwise.
unsigned long temp_name_pid(const char *name, bool ignore_case);

#endif
