// The export's stock of large buffers.
#include "buffer_stock.h"

#include <platform/threads.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace
{
// Room in the lists made up front, so that keeping a buffer never has to ask
// for memory; past this many kept buffers, a given-back one is freed.
constexpr size_t KEPT_MOST = 256;
} // namespace

size_t buffer_stock_capacity_bound(size_t size)
{
	if(size < BUFFER_STOCK_MIN_SIZE)
		return size;
	if(size > SIZE_MAX / 2)
		return SIZE_MAX;
	return size + size / 8 + BUFFER_STOCK_GRAIN;
}

buffer_stock::buffer_stock(size_t limit) :
	m_limit(limit)
{
	m_kept.reserve(KEPT_MOST);
}

buffer_stock::~buffer_stock()
{
	for(const kept_buffer &kept : m_kept)
		free(kept.buffer);
	// Whatever is still out was not given back: it goes with its owner.
}

void *buffer_stock::take_kept(size_t size, buffer_fill fill, stock_buffer *held)
{
	const size_t most = buffer_stock_capacity_bound(size);
	size_t best = m_kept.size();
	for(size_t i = 0; i < m_kept.size(); i++)
	{
		const stock_buffer &candidate = m_kept[i].held;
		const bool serves = candidate.capacity >= size && candidate.capacity <= most && (fill == BUFFER_FILLED_WHOLE || !candidate.large_pages);
		if(serves && (best == m_kept.size() || candidate.capacity < m_kept[best].held.capacity))
			best = i;
	}
	if(best == m_kept.size())
		return nullptr;
	void *buffer = m_kept[best].buffer;
	*held = m_kept[best].held;
	m_kept[best] = m_kept.back();
	m_kept.pop_back();
	m_kept_bytes -= held->capacity;
	return buffer;
}

size_t buffer_stock::drop_kept_to(size_t bytes, void **freed)
{
	size_t count = 0;
	while(m_kept_bytes > bytes && !m_kept.empty())
	{
		size_t largest = 0;
		for(size_t i = 1; i < m_kept.size(); i++)
		{
			if(m_kept[i].held.capacity > m_kept[largest].held.capacity)
				largest = i;
		}
		freed[count++] = m_kept[largest].buffer;
		m_kept_bytes -= m_kept[largest].held.capacity;
		m_kept[largest] = m_kept.back();
		m_kept.pop_back();
	}
	return count;
}

bool buffer_stock::remember(void *buffer, stock_buffer held)
{
	// The table may need memory for a new entry; when none is to be had the
	// buffer is not handed out.
	try
	{
		m_in_use.emplace(buffer, held);
	}
	catch(const std::bad_alloc &)
	{
		return false;
	}
	m_used_bytes += held.capacity;
	return true;
}

void *buffer_stock::take(size_t size, buffer_fill fill)
{
	if(size < BUFFER_STOCK_MIN_SIZE)
		return malloc(size > 0 ? size : 1);
	if(size > SIZE_MAX - BUFFER_STOCK_GRAIN)
		return nullptr;
	stock_buffer held = {(size + BUFFER_STOCK_GRAIN - 1) / BUFFER_STOCK_GRAIN * BUFFER_STOCK_GRAIN, fill == BUFFER_FILLED_WHOLE};
	void *freed[KEPT_MOST];
	size_t count = 0;
	{
		std::lock_guard<std::mutex> guard(m_lock);
		stock_buffer kept_held;
		if(void *kept = take_kept(size, fill, &kept_held))
		{
			if(remember(kept, kept_held))
				return kept;
			free(kept);
			return nullptr;
		}
		// Room for the new one among those in use and kept.
		const size_t room = m_used_bytes + held.capacity < m_limit ? m_limit - m_used_bytes - held.capacity : 0;
		count = drop_kept_to(room, freed);
	}
	for(size_t i = 0; i < count; i++)
		free(freed[i]);
	void *buffer = malloc(held.capacity);
	if(!buffer)
	{
		// Refused: once more with nothing kept.
		trim_to(0);
		buffer = malloc(held.capacity);
		if(!buffer)
			return nullptr;
	}
	if(held.large_pages)
		plat_advise_large_block(buffer, held.capacity);
	std::lock_guard<std::mutex> guard(m_lock);
	if(remember(buffer, held))
		return buffer;
	free(buffer);
	return nullptr;
}

void buffer_stock::give(void *buffer)
{
	if(!buffer)
		return;
	// Freed outside the lock; no memory is asked for on this way.
	void *freed = nullptr;
	{
		std::lock_guard<std::mutex> guard(m_lock);
		auto used = m_in_use.find(buffer);
		if(used == m_in_use.end())
		{
			// A small one, straight from the C library.
			freed = buffer;
		}
		else
		{
			const stock_buffer held = used->second;
			m_in_use.erase(used);
			m_used_bytes -= held.capacity;
			// In use it counted against the limit; kept it counts the same.
			if(m_kept.size() < KEPT_MOST && m_used_bytes + m_kept_bytes + held.capacity <= m_limit)
			{
				m_kept.push_back(kept_buffer{buffer, held});
				m_kept_bytes += held.capacity;
			}
			else
				freed = buffer;
		}
	}
	free(freed);
}

void buffer_stock::trim_to(size_t bytes)
{
	void *freed[KEPT_MOST];
	size_t count = 0;
	{
		std::lock_guard<std::mutex> guard(m_lock);
		count = drop_kept_to(bytes, freed);
	}
	for(size_t i = 0; i < count; i++)
		free(freed[i]);
}

size_t buffer_stock::kept_bytes() const
{
	std::lock_guard<std::mutex> guard(m_lock);
	return m_kept_bytes;
}

size_t buffer_stock::used_bytes() const
{
	std::lock_guard<std::mutex> guard(m_lock);
	return m_used_bytes;
}
