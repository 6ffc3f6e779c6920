// The table of temporary files being made (see temp_slots.h).
#include "temp_slots.h"

#include <common/strings.h>

#include <cstdio>
#include <cstring>

namespace
{

// A slot goes from free to claimed, creating and armed, then back to free; a failed creation
// returns it to claimed, still held by its writer.
enum
{
	SLOT_FREE = 0,
	SLOT_CLAIMED = 1, // being filled in
	SLOT_CREATING = 2, // names a file that is being made
	SLOT_ARMED = 3, // names a file that may exist
};

constexpr int TEMP_SLOT_COUNT = 256;
static_assert(std::atomic<int>::is_always_lock_free, "interrupt handlers read the slots");

// Static storage starts zeroed, so every slot begins as SLOT_FREE.
temp_slot g_slots[TEMP_SLOT_COUNT];
std::atomic<unsigned long> g_sequence{0};
// Set once the run is ending on an interrupt.
std::atomic<int> g_closing{0};

bool same_suffix(const char *a, const char *b, bool ignore_case)
{
	for(; *a && *b; a++, b++)
	{
		char x = *a, y = *b;
		if(ignore_case)
		{
			x = str_lower_ascii(x);
			y = str_lower_ascii(y);
		}
		if(x != y)
			return false;
	}
	return *a == *b;
}

} // namespace

temp_slot *temp_claim_slot()
{
	for(temp_slot &slot : g_slots)
	{
		// Reset for each slot, because a failed exchange overwrites it with the state it found.
		int expected = SLOT_FREE;
		if(slot.state.compare_exchange_strong(expected, SLOT_CLAIMED))
			return &slot;
	}
	return nullptr;
}

void temp_make_name(char *buffer, size_t size, unsigned long pid)
{
	snprintf(buffer, size, "%s%lu-%lu%s", TEMP_PREFIX, pid, g_sequence.fetch_add(1), TEMP_SUFFIX);
}

bool temp_begin_create(temp_slot *slot)
{
	// The state is stored before g_closing is read, while temp_remove_listed stores g_closing
	// before it reads the states; swapping either pair could let both sides miss each other.
	if(slot)
		slot->state.store(SLOT_CREATING);
	return g_closing.load() == 0;
}

void temp_end_create(temp_slot *slot, bool made)
{
	if(slot)
		slot->state.store(made ? SLOT_ARMED : SLOT_CLAIMED);
}

void temp_release(temp_slot *slot)
{
	if(slot)
		slot->state.store(SLOT_FREE);
}

void temp_remove_listed(void (*remove)(const temp_slot &slot), void (*pause)())
{
	g_closing.store(1);
	for(int round = 0; round < 100; round++)
	{
		bool creating = false;
		for(temp_slot &slot : g_slots)
			creating = creating || slot.state.load() == SLOT_CREATING;
		if(!creating)
			break;
		pause();
	}
	for(temp_slot &slot : g_slots)
	{
		int state = slot.state.load();
		// A slot still creating after the last round counts too, as its file may already exist.
		if(state == SLOT_CREATING || state == SLOT_ARMED)
			remove(slot);
	}
}

unsigned long temp_name_pid(const char *name, bool ignore_case)
{
	size_t prefix = sizeof(TEMP_PREFIX) - 1;
	size_t suffix = sizeof(TEMP_SUFFIX) - 1;
	size_t length = strlen(name);
	// The length check also keeps the suffix pointer inside the name.
	if(length <= prefix + suffix || strncmp(name, TEMP_PREFIX, prefix) != 0 ||
		!same_suffix(name + length - suffix, TEMP_SUFFIX, ignore_case))
		return 0;
	const char *c = name + prefix;
	unsigned long long pid = 0;
	for(; *c >= '0' && *c <= '9'; c++)
	{
		pid = pid * 10 + static_cast<unsigned>(*c - '0');
		// Checked at each digit, so the 64-bit value cannot wrap: 4294967296 is refused.
		if(pid > 0xFFFFFFFFull)
			return 0;
	}
	if(c == name + prefix || *c != '-')
		return 0;
	const char *counter = ++c;
	for(; *c >= '0' && *c <= '9'; c++)
	{
	}
	// The counter must end just where the suffix starts: ".pictorake-12-7.tmp" gives 12,
	// ".pictorake-12-7x.tmp" gives 0.
	if(c == counter || c != name + length - suffix)
		return 0;
	return static_cast<unsigned long>(pid);
}
