// The pictures a run has encoded, for the copies of them that later images
// hold: players extract whole collections of maps, and maps embed the same
// tile sheets again and again. A copy is written from the PNG already made,
// byte for byte the PNG its own encoding would give.
//
// A picture is looked up by a key that costs nothing to take (its size and
// the Adler-32 of its pixels, which a compressed block carries in its last
// four bytes), and a hit is made sure of by the bytes themselves: the copy's
// stored block equal to the one the picture was made from, or else its
// pixels, inflated, giving the PNG's rows exactly (png_writer_holds_pixels).
// A key that two different pictures share, by chance or by design, only costs
// that comparison: no picture is ever written for another.
//
// Two images of one key at once do not both encode it: the first leads, the
// others follow, holding no thread while they wait, and are handed the
// leader's picture (or, should the leader not make one, their turn back).
//
// The encoded pictures are kept within a limit, the least recently used
// given up first, those that have served no copy before those that have; their
// memory is counted. Those that have served no copy give way to the images in
// flight; those that have keep their place, counted in the in-flight budget
// (see export.cpp): a picture that a collection's maps share stays for the
// next copy however many images are in flight.
#ifndef PICTORAKE_PICTURE_CACHE_H
#define PICTORAKE_PICTURE_CACHE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class buffer_stock;
struct export_job;

struct picture_key
{
	unsigned width = 0;
	unsigned height = 0;
	int loaded_size = 0;
	uint32_t pixel_sum = 0; // the Adler-32 of the pixels
	bool operator<(const picture_key &other) const;
};

// The key of `stored_size` stored bytes at `stored` of a `width` x `height`
// picture of `loaded_size` bytes once loaded: the zlib stream's own checksum
// when `compressed`, else the Adler-32 of the bytes themselves.
picture_key picture_key_of(unsigned width, unsigned height, int loaded_size, const unsigned char *stored, int stored_size, bool compressed);

// One encoded picture and the stored block it was made from, both buffers of
// `stock`, given back when the last holder lets go.
struct cached_picture
{
	buffer_stock *stock = nullptr;
	unsigned char *png = nullptr;
	size_t png_size = 0;
	unsigned char *stored = nullptr;
	int stored_size = 0;

	cached_picture() = default;
	~cached_picture();
	cached_picture(const cached_picture &) = delete;
	cached_picture &operator=(const cached_picture &) = delete;
	// The memory it holds.
	size_t bytes() const;
	// Whether `stored_size` bytes at `other` are its stored block.
	bool stored_alike(const unsigned char *other, int other_size) const;
};
typedef std::shared_ptr<const cached_picture> cached_picture_ref;

class picture_cache
{
public:
	// Keeps pictures of at most `limit` bytes together.
	explicit picture_cache(size_t limit);
	picture_cache(const picture_cache &) = delete;
	picture_cache &operator=(const picture_cache &) = delete;

	enum lookup
	{
		FOUND, // `*found` holds the picture of that key
		LEAD, // no picture of that key yet: `job` makes it
		FOLLOW, // another job makes it: `job` waits for it (see finish)
	};
	lookup find_or_lead(const picture_key &key, export_job *job, cached_picture_ref *found);

	// The leader of `key` made `picture`: it is kept while it fits (and while
	// the memory to keep it is there), and the followers are returned, to be
	// handed it and go on. Never throws.
	std::vector<export_job *> finish(const picture_key &key, const cached_picture_ref &picture);
	// The leader of `key` makes no picture: its followers are returned, to do
	// their own work.
	std::vector<export_job *> abandon(const picture_key &key);

	// The memory of the pictures kept, and of those among them that have
	// served a copy (found, or handed to a follower). Read without the lock.
	size_t bytes() const { return m_bytes.load(); }
	size_t copied_bytes() const { return m_copied_bytes.load(); }
	// Gives up kept pictures until at most `bytes` are kept: those that have
	// served no copy first, each kind the least recently used first.
	void shrink_to(size_t bytes);

private:
	struct entry
	{
		cached_picture_ref picture; // null while its leader makes it
		std::vector<export_job *> followers;
		std::list<picture_key>::iterator used; // its place in its list of use, once it holds a picture
		bool copied = false; // it has served a copy: in m_copied_by_use
	};
	// Takes the least recently used kept picture out, those that have served
	// no copy first; one is kept. Under m_lock.
	cached_picture_ref drop_least_used();
	// Takes kept pictures out into `dropped`, to be let go outside the lock,
	// until at most `bytes` are kept. Under m_lock.
	void drop_least_used_to(size_t bytes, std::vector<cached_picture_ref> *dropped);

	const size_t m_limit;
	// Guards everything below it but the byte counts, which are read without
	// it; taken with no other lock held, and no lock is taken while it is held.
	mutable std::mutex m_lock;
	std::map<picture_key, entry> m_entries;
	// Kept pictures, the most recently used first: those that have served no
	// copy, and those that have.
	std::list<picture_key> m_by_use;
	std::list<picture_key> m_copied_by_use;
	std::atomic<size_t> m_bytes{0};
	std::atomic<size_t> m_copied_bytes{0};
};

#endif
