// Large buffers kept from picture to picture. Every picture in flight takes
// several large buffers (its stored block, its pixels, the filtered rows, the
// packed stream and the PNG), and the next picture asks for buffers of about
// the same sizes again. Given back to the system at every free, they come
// back as fresh pages: a page fault at the first touch of each page and, at
// each release, a flush of the translation caches of every processor that
// runs a worker. The export owns one stock for its run: what pictures give
// back is kept, within the bound its owner sets, and serves the next request
// that it fits.
//
// The stock knows each buffer it handed out by its address, in a table of its
// own: a buffer it did not make is never taken for one of its own. Requests
// below BUFFER_STOCK_MIN_SIZE go to the C library as they are (its heap keeps
// small blocks well), and come back through give() all the same.
//
// The buffers in use and those kept together stay within the stock's limit:
// a new buffer that would pass it first gives kept ones back. Only the
// buffers in use alone can pass it (one picture larger than the limit).
#ifndef PICTORAKE_BUFFER_STOCK_H
#define PICTORAKE_BUFFER_STOCK_H

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

// Buffers from this size on are kept.
constexpr size_t BUFFER_STOCK_MIN_SIZE = size_t(64) << 10;
// A buffer's capacity is a whole number of grains, and a kept buffer serves a
// request of `size` bytes when its capacity is at most an eighth and a grain
// larger: so a buffer never holds much more than was asked for, and the
// stored blocks of pictures of nearby sizes still serve each other.
constexpr size_t BUFFER_STOCK_GRAIN = size_t(64) << 10;

// The most memory a buffer of `size` bytes from a stock can take: its request
// with the stock's margin.
size_t buffer_stock_capacity_bound(size_t size);

// How a buffer is filled: whole (pixels, rows, the PNG), or in part, from its
// start or here and there (a stream at its worst-case size). A buffer filled
// whole is backed with large pages where the system has them (one page fault
// for every 2 MiB); one filled in part never is, since every large page it
// touches would count whole.
enum buffer_fill
{
	BUFFER_FILLED_WHOLE,
	BUFFER_FILLED_IN_PART,
};

class buffer_stock
{
public:
	// Holds at most `limit` bytes, in use and kept together.
	explicit buffer_stock(size_t limit);
	// Frees what is kept. Every buffer handed out must have been given back.
	~buffer_stock();
	buffer_stock(const buffer_stock &) = delete;
	buffer_stock &operator=(const buffer_stock &) = delete;

	// A buffer of at least `size` bytes (of 1 for 0): a kept one that fits,
	// else a new one, for which kept ones are given back as far as the limit
	// asks. When the system refuses a new one, everything kept is given back
	// and the request asked once more; null only then. Safe from any thread.
	void *take(size_t size, buffer_fill fill = BUFFER_FILLED_WHOLE);
	// Gives back a buffer of take(): kept (up to a number of them), otherwise
	// freed. Null is ignored.
	void give(void *buffer);

	// Frees kept buffers, the largest first, until at most `bytes` are kept.
	void trim_to(size_t bytes);
	// Bytes kept, and bytes handed out and not yet given back (capacities).
	size_t kept_bytes() const;
	size_t used_bytes() const;

private:
	struct stock_buffer
	{
		size_t capacity;
		bool large_pages; // advised to be backed with large pages
	};
	struct kept_buffer
	{
		void *buffer;
		stock_buffer held;
	};
	// Takes the kept buffer that serves `size` best out of the list, or null.
	// Under the lock.
	void *take_kept(size_t size, buffer_fill fill, stock_buffer *held);
	// Enters a buffer handed out into the table; false when the table cannot
	// take it. Under the lock.
	bool remember(void *buffer, stock_buffer held);
	// Moves kept buffers into `freed` (room for every kept one), the largest
	// first, until at most `bytes` are kept; their count. Under the lock.
	size_t drop_kept_to(size_t bytes, void **freed);

	const size_t m_limit;
	// Guards everything below it; taken with no other lock held, and no other
	// lock is taken while it is held.
	mutable std::mutex m_lock;
	std::vector<kept_buffer> m_kept;
	size_t m_kept_bytes = 0;
	std::unordered_map<void *, stock_buffer> m_in_use;
	size_t m_used_bytes = 0;
};

#endif
