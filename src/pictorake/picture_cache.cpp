// The run's encoded pictures.
#include "picture_cache.h"

#include "buffer_stock.h"

#include <base/deflate.h>

#include <cstring>
#include <new>
#include <tuple>

bool picture_key::operator<(const picture_key &other) const
{
	return std::tie(width, height, loaded_size, pixel_sum) < std::tie(other.width, other.height, other.loaded_size, other.pixel_sum);
}

picture_key picture_key_of(unsigned width, unsigned height, int loaded_size, const unsigned char *stored, int stored_size, bool compressed)
{
	picture_key key;
	key.width = width;
	key.height = height;
	key.loaded_size = loaded_size;
	if(compressed && stored_size >= 4)
	{
		// A zlib stream ends with the big-endian Adler-32 of what it inflates
		// to, checked when it is inflated.
		const unsigned char *sum = stored + stored_size - 4;
		key.pixel_sum = uint32_t(sum[0]) << 24 | uint32_t(sum[1]) << 16 | uint32_t(sum[2]) << 8 | sum[3];
	}
	else if(!compressed)
		key.pixel_sum = pack_adler32(stored, stored_size);
	return key;
}

cached_picture::~cached_picture()
{
	if(stock)
	{
		stock->give(png);
		stock->give(stored);
	}
}

size_t cached_picture::bytes() const
{
	return buffer_stock_capacity_bound(png_size) + buffer_stock_capacity_bound(static_cast<size_t>(stored_size > 0 ? stored_size : 0));
}

bool cached_picture::stored_alike(const unsigned char *other, int other_size) const
{
	return stored && other && other_size == stored_size && memcmp(stored, other, static_cast<size_t>(stored_size)) == 0;
}

picture_cache::picture_cache(size_t limit) :
	m_limit(limit)
{
}

cached_picture_ref picture_cache::drop_least_used()
{
	std::list<picture_key> &from = m_by_use.empty() ? m_copied_by_use : m_by_use;
	auto least = m_entries.find(from.back());
	from.pop_back();
	const size_t freed = least->second.picture->bytes();
	m_bytes -= freed;
	if(least->second.copied)
		m_copied_bytes -= freed;
	cached_picture_ref dropped = std::move(least->second.picture);
	m_entries.erase(least);
	return dropped;
}

void picture_cache::drop_least_used_to(size_t bytes, std::vector<cached_picture_ref> *dropped)
{
	// `dropped` has room for every kept picture (see finish).
	while(m_bytes.load() > bytes && !(m_by_use.empty() && m_copied_by_use.empty()))
		dropped->push_back(drop_least_used());
}

picture_cache::lookup picture_cache::find_or_lead(const picture_key &key, export_job *job, cached_picture_ref *found)
{
	std::lock_guard<std::mutex> guard(m_lock);
	auto known = m_entries.find(key);
	if(known == m_entries.end())
	{
		m_entries.emplace(key, entry());
		return LEAD;
	}
	if(!known->second.picture)
	{
		known->second.followers.push_back(job);
		return FOLLOW;
	}
	entry &kept = known->second;
	if(!kept.copied)
	{
		kept.copied = true;
		m_copied_bytes += kept.picture->bytes();
		m_copied_by_use.splice(m_copied_by_use.begin(), m_by_use, kept.used);
	}
	else
		m_copied_by_use.splice(m_copied_by_use.begin(), m_copied_by_use, kept.used);
	*found = kept.picture;
	return FOUND;
}

std::vector<export_job *> picture_cache::finish(const picture_key &key, const cached_picture_ref &picture)
{
	std::vector<export_job *> followers;
	std::vector<cached_picture_ref> dropped;
	// What keeping the picture needs is had before anything changes: its
	// place in a list of use, and room for the pictures it may push out.
	// Without them it is handed to its followers all the same, and not kept.
	std::list<picture_key> place;
	std::lock_guard<std::mutex> guard(m_lock);
	auto led = m_entries.find(key);
	if(led == m_entries.end())
		return followers;
	const size_t bytes = picture->bytes();
	bool keep = bytes <= m_limit;
	if(keep)
	{
		try
		{
			place.push_front(key);
			dropped.reserve(m_by_use.size() + m_copied_by_use.size());
		}
		catch(const std::bad_alloc &)
		{
			keep = false;
		}
	}
	followers.swap(led->second.followers);
	if(!keep)
	{
		m_entries.erase(led);
		return followers;
	}
	drop_least_used_to(m_limit - bytes, &dropped);
	entry &made = led->second;
	made.picture = picture;
	// Handed to followers, it has served copies already.
	made.copied = !followers.empty();
	std::list<picture_key> &into = made.copied ? m_copied_by_use : m_by_use;
	into.splice(into.begin(), place);
	made.used = into.begin();
	m_bytes += bytes;
	if(made.copied)
		m_copied_bytes += bytes;
	return followers;
}

std::vector<export_job *> picture_cache::abandon(const picture_key &key)
{
	std::vector<export_job *> followers;
	std::lock_guard<std::mutex> guard(m_lock);
	auto led = m_entries.find(key);
	if(led != m_entries.end() && !led->second.picture)
	{
		followers.swap(led->second.followers);
		m_entries.erase(led);
	}
	return followers;
}

void picture_cache::shrink_to(size_t bytes)
{
	// One picture at a time, each let go outside the lock (the last holder
	// gives its buffers back): nothing to allocate, however short memory is.
	for(;;)
	{
		cached_picture_ref dropped;
		{
			std::lock_guard<std::mutex> guard(m_lock);
			if(m_bytes.load() <= bytes || (m_by_use.empty() && m_copied_by_use.empty()))
				return;
			dropped = drop_least_used();
		}
	}
}
