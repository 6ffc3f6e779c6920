// The ordered export pipeline: the images of the run's maps in flight on the
// workers, their admission, their retry alone, and everything printed in the
// order of the calls.
#include "export.h"

#include "buffer_stock.h"
#include "export_item.h"
#include "export_reason.h"
#include "export_target.h"
#include "picture_cache.h"
#include "png_writer.h"
#include "report.h"
#include "work_pool.h"

#include <base/deflate.h>
#include <base/system.h>
#include <engine/shared/datafile.h>
#include <mapitems.h>
#include <platform/desktop.h>
#include <platform/files.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

namespace
{

// How one try of a worker's part ended.
enum export_try_result
{
	TRY_DONE, // written, or failed for good (the reason is set)
	TRY_AGAIN_ALONE, // memory or file descriptors could not be had (the reason is set)
	TRY_FOLLOWING, // another job makes its picture: it waits for that one
};

// What one try works with besides the job.
struct export_try
{
	const png_writer_context &context;
	picture_cache &cache;
	// Hands the followers of a picture their turn back, with the picture when
	// there is one; allocates nothing.
	const std::function<void(std::vector<export_job *> &&, const cached_picture_ref &)> &resume;
};

// Writes the PNG into the job's folder; TRY_DONE, or TRY_AGAIN_ALONE when
// the write wants file descriptors or memory.
export_try_result export_write(export_job *job, const unsigned char *png, size_t png_size)
{
	std::string error;
	const plat_write_result written = export_target_write(*job->target, job->png_path, png, png_size, &error);
	job->completed = written == PLAT_WRITE_DONE;
	if(!job->completed)
		job->reason = export_reason_text(EXPORT_REASON_CANNOT_WRITE, job->png_path, error);
	return written == PLAT_WRITE_NO_RESOURCES ? TRY_AGAIN_ALONE : TRY_DONE;
}

// One try of the worker's part: the stored block (read again from the map's
// file when it is not at hand); the run's picture of its key when there is
// one and it is made sure of; else inflate and encode, and the picture handed
// to the jobs that wait for it; then the write. Every buffer is given back as
// soon as the next step no longer needs it.
export_try_result export_try_process(export_job *job, const export_try &run)
{
	const png_writer_context &context = run.context;
	buffer_stock &stock = *context.stock;
	if(!job->stored)
	{
		bool no_memory = false;
		if(!export_read_pixels(nullptr, &stock, job, &no_memory))
		{
			if(job->leads && !no_memory)
				run.resume(run.cache.abandon(job->key), nullptr);
			return no_memory ? TRY_AGAIN_ALONE : TRY_DONE;
		}
	}
	if(!job->looked_up)
	{
		job->key = picture_key_of(job->width, job->height, job->place.m_LoadedSize, job->stored, job->place.m_StoredSize, job->place.m_Compressed);
		job->looked_up = true;
		switch(run.cache.find_or_lead(job->key, job, &job->cached))
		{
		case picture_cache::FOLLOW: return TRY_FOLLOWING;
		case picture_cache::LEAD: job->leads = true; break;
		case picture_cache::FOUND: break;
		}
	}
	// The stored block as the picture was made from it: the same picture.
	if(job->cached && job->cached->stored_alike(job->stored, job->place.m_StoredSize))
	{
		job->give_back_stored();
		return export_write(job, job->cached->png, job->cached->png_size);
	}

	// The record of the picture to be made, had before any buffer is: from
	// here to the picture's hand-over nothing allocates but the stock.
	std::shared_ptr<cached_picture> made = std::make_shared<cached_picture>();
	unsigned char *pixels = job->stored;
	if(job->place.m_Compressed)
	{
		pixels = static_cast<unsigned char *>(stock.take(static_cast<size_t>(job->place.m_LoadedSize)));
		if(!pixels)
		{
			job->reason = export_reason_text(EXPORT_REASON_NO_MEMORY_FOR_PIXELS);
			return TRY_AGAIN_ALONE;
		}
		const pack_inflate_result inflated = pack_zlib_inflate(context.worker->deflate(), job->stored, job->place.m_StoredSize, pixels, job->place.m_LoadedSize);
		if(inflated == PACK_INFLATE_NO_MEMORY)
		{
			stock.give(pixels);
			job->reason = export_reason_text(EXPORT_REASON_NO_MEMORY_FOR_PIXELS);
			return TRY_AGAIN_ALONE;
		}
		if(inflated != PACK_INFLATED)
		{
			stock.give(pixels);
			job->give_back_stored();
			job->reason = export_reason_text(EXPORT_REASON_PIXELS_DAMAGED);
			if(job->leads)
				run.resume(run.cache.abandon(job->key), nullptr);
			return TRY_DONE;
		}
	}
	auto give_back_pixels = [&]() {
		if(pixels != job->stored)
			stock.give(pixels);
		pixels = nullptr;
	};
	// Stored otherwise, the same pixels all the same.
	if(job->cached && png_writer_holds_pixels(context, job->cached->png, job->cached->png_size, pixels, job->width, job->height))
	{
		give_back_pixels();
		job->give_back_stored();
		return export_write(job, job->cached->png, job->cached->png_size);
	}
	job->cached.reset();

	unsigned char *png = nullptr;
	size_t png_size = 0;
	const bool encoded = png_writer_encode(context, pixels, job->width, job->height, &png, &png_size);
	give_back_pixels();
	if(!encoded)
	{
		job->give_back_stored();
		job->reason = export_reason_text(EXPORT_REASON_NO_MEMORY_TO_ENCODE);
		return TRY_AGAIN_ALONE;
	}
	// The picture, with the block it was made from, for the copies to come.
	// A block stored as it is was the pixels themselves: a copy is made sure of
	// by its pixels, and the cache keeps only the PNG.
	made->stock = &stock;
	made->png = png;
	made->png_size = png_size;
	if(job->place.m_Compressed)
	{
		made->stored = job->stored;
		made->stored_size = job->place.m_StoredSize;
		job->stored = nullptr;
	}
	job->give_back_stored();
	job->cached = made;
	if(job->leads)
	{
		job->leads = false;
		run.resume(run.cache.finish(job->key, made), made);
	}
	return export_write(job, made->png, made->png_size);
}

// export_try_process, with memory that runs out inside it (a text, a record)
// taken as any other want of memory: the job is tried again alone. Every
// buffer of the stock it held is given back on the way out, but the stored
// block, which the caller gives back.
export_try_result export_try_guarded(export_job *job, const export_try &run)
{
	try
	{
		return export_try_process(job, run);
	}
	catch(const std::bad_alloc &)
	{
		export_reason_in_place(&job->reason, EXPORT_REASON_NO_MEMORY_TO_ENCODE);
		return TRY_AGAIN_ALONE;
	}
}

// One map of the run: what it was given, where its images go, and its counts.
// The target is fixed before any of its images goes to a worker.
struct export_map_state
{
	export_input input;
	export_target target;
	export_result result;
};

// What the reading thread prints, in the order queued: text, why a map has no
// output folder, the line of one image once its outcome is known, or the end
// of a map.
struct export_event
{
	enum
	{
		TEXT,
		ERROR_TEXT, // `text` goes to standard error
		MAP_FAILURE, // `text` is why the map failed, `map_file_name` names it
		IMAGE,
		MAP_END,
	} kind = TEXT;
	std::string text;
	std::string map_file_name;
	std::unique_ptr<export_job> job;
	std::shared_ptr<export_map_state> map;
	// The steps of its printing done so far: one that ran out of memory
	// goes on from the step that failed, so nothing shows twice or counts
	// twice.
	int printed = 0;
};

// An image's line, then for an embedded one its count and, when it was not
// written, why.
void export_print_image(export_event *event)
{
	export_map_state *map = event->map.get();
	const export_job &job = *event->job;
	if(event->printed == 0)
	{
		const std::string shown = report_console_name(job.name);
		if(job.external)
			plat_write(PLAT_STDOUT, "[EXTERN] " + shown + ".png -- EXTRACTION OMITTED\n");
		else
			plat_write(PLAT_STDOUT, "[EMBEBED] " + shown + ".png -- EXTRACTION " + (job.completed ? "COMPLETED!\n" : "FAILED!\n"));
		event->printed = 1;
	}
	if(event->printed == 1 && !job.external)
	{
		if(!job.completed)
			report_image_failure(map->input.map_file_name, job.name, job.reason);
		(job.completed ? map->result.exported : map->result.failed)++;
	}
	event->printed = 2;
}

// A map's end, once all its lines are out: the not-found text and the removal
// of an empty output folder, then the error text and box.
void export_print_map_end(export_event *event)
{
	export_map_state *map = event->map.get();
	if(event->printed == 0 && map->result.exported == 0)
	{
		plat_write(PLAT_STDOUT, "Not found any images embedded in the map '" + report_console_name(map->result.map_name) + ".map'");
		// Goes only while empty: a reused folder that holds files stays.
		if(map->target.ready)
			plat_remove_folder(map->target.folder.c_str());
	}
	event->printed = std::max(event->printed, 1);
	if(map->result.failed >= 1)
	{
		char error_text[EXPORT_NAME_SIZE];
		export_format(error_text, "** Oops! %d Errors while extracting images from '%s.map'...\n", map->result.failed,
			report_console_name(map->result.map_name).c_str());
		if(event->printed == 1)
		{
			plat_write(PLAT_STDOUT, error_text);
			event->printed = 2;
		}
		if(event->printed == 2)
			report_box(map->input.console, error_text, "Pictorake - Error!", PLAT_BOX_ERROR);
	}
	event->printed = 3;
}

} // namespace

void export_format(char *buffer, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	str_format_cut(buffer, EXPORT_NAME_SIZE, format, args);
	va_end(args);
}

std::string export_map_name(const std::string &map_file_name)
{
	size_t dot = map_file_name.rfind('.');
	return dot == std::string::npos ? map_file_name : map_file_name.substr(0, dot);
}

// The run's pipeline: the images in flight, their admission, their retry
// alone, and the queue of what is printed in order.
//
// Locks: `lock` guards the fields from `bytes_in_flight` to `holding`, and
// the state and outcome of every job from its admission on (its `cached` and
// `resume_now` too, while it follows; its `stored`, `cached` and `looked_up`
// while it waits or follows). It is never held while the pool's,
// the stock's or the cache's lock is taken, nor while a job is processed or
// a line printed; the pool, the stock and the cache take no other lock while
// they hold theirs. The fields above it are fixed once the pipeline is made;
// `taken_blocks` and `taken_pictures` belong to the image that runs alone, and
// those below them to the reading thread alone.
struct export_pipeline_state
{
	work_pool *pool = nullptr; // runs the workers' part of each image
	size_t budget = 0; // the in-flight byte budget
	int max_in_flight = 1; // the most images in flight at once
	buffer_stock stock; // large buffers kept from image to image, within the budget
	picture_cache cache; // the run's encoded pictures, within a share of the budget

	std::mutex lock;
	std::condition_variable changed; // signalled whenever a job's state changes
	size_t bytes_in_flight = 0; // estimated bytes the images in flight hold
	size_t peak_bytes_in_flight = 0; // the most bytes_in_flight has been
	int in_flight = 0; // jobs admitted and not done
	int reading = 0; // jobs in JOB_READING, 0 or 1
	int running = 0; // jobs in JOB_RUNNING
	int alone = 0; // jobs in JOB_ALONE, 0 or 1
	// PNG paths being written, letter case folded: a later image of the same
	// path waits for the earlier one, so the file holds the later one, as a
	// single thread leaves it, also where the file system ignores case.
	std::multiset<std::string> paths_in_flight;
	// Jobs in JOB_PARKED, in the order they parked: the first runs alone next.
	// Room for every job in flight is reserved, so that parking never
	// allocates.
	std::vector<export_job *> parked;
	// Jobs in JOB_WAITING or JOB_FOLLOWING, which may hold a stored block or
	// a picture without a thread; room for every job in flight is reserved,
	// so that a move never allocates.
	std::vector<export_job *> holding;

	// What the image that runs alone took from the jobs that wait or follow,
	// until it gives it back: its own, as only one runs alone. Room for every
	// job in flight is reserved, so that taking never allocates.
	std::vector<std::pair<buffer_stock *, unsigned char *>> taken_blocks;
	std::vector<cached_picture_ref> taken_pictures;

	std::deque<export_event> events; // queued for printing, in the order of the calls
	export_result last; // the result of the last map whose end was printed
	int exported_in_run = 0; // images written by every map whose end was printed
	int failed_in_run = 0; // and images not written

	explicit export_pipeline_state(size_t in_flight_budget) :
		budget(in_flight_budget), stock(in_flight_budget), cache(in_flight_budget / EXPORT_CACHE_SHARE) {}

	// The one place where a job's state changes, with every count that
	// follows from it. Under `lock`. Only a job's admission may allocate (and
	// throw), and then it changes nothing.
	void move(export_job *job, export_job_state to)
	{
		const export_job_state from = job->state;
		const bool was_in_flight = from != JOB_READ && from != JOB_DONE;
		const bool is_in_flight = to != JOB_READ && to != JOB_DONE;
		// The one step that may allocate, before anything changes.
		if(!was_in_flight && is_in_flight)
			paths_in_flight.insert(job->path_key);
		job->state = to;
		if(!was_in_flight && is_in_flight)
		{
			in_flight++;
			bytes_in_flight += job->cost;
			if(bytes_in_flight > peak_bytes_in_flight)
				peak_bytes_in_flight = bytes_in_flight;
		}
		else if(was_in_flight && !is_in_flight)
		{
			in_flight--;
			bytes_in_flight -= job->cost;
			paths_in_flight.erase(paths_in_flight.find(job->path_key));
		}
		reading += (to == JOB_READING) - (from == JOB_READING);
		running += (to == JOB_RUNNING) - (from == JOB_RUNNING);
		alone += (to == JOB_ALONE) - (from == JOB_ALONE);
		if(to == JOB_PARKED)
			parked.push_back(job);
		if(from == JOB_PARKED)
			parked.erase(std::find(parked.begin(), parked.end(), job));
		const bool held = from == JOB_WAITING || from == JOB_FOLLOWING;
		const bool holds = to == JOB_WAITING || to == JOB_FOLLOWING;
		if(holds && !held)
			holding.push_back(job);
		else if(held && !holds)
		{
			*std::find(holding.begin(), holding.end(), job) = holding.back();
			holding.pop_back();
		}
		changed.notify_all();
	}

	// What the waits ask; they only read. Under `lock`.
	bool is_done(const export_event &event) const
	{
		return event.kind != export_event::IMAGE || event.job->state == JOB_DONE;
	}
	// Memory is short: an image waits to run alone or runs alone.
	bool scarce() const
	{
		return !parked.empty() || alone > 0;
	}
	// Whether `job` may go in flight now, beside the kept pictures that have
	// served a copy (the others give way as far as it needs); one image
	// always goes, however large, but not two of one path. The cache's count
	// is read without its lock.
	bool has_room_for(const export_job *job) const
	{
		if(paths_in_flight.count(job->path_key) != 0)
			return false;
		if(in_flight == 0)
			return true;
		const size_t kept = std::min(cache.copied_bytes(), budget);
		const size_t room = budget - kept;
		return in_flight < max_in_flight && job->cost <= room && bytes_in_flight <= room - job->cost && !scarce();
	}
	// The room the kept pictures may take beside the images in flight.
	size_t room_for_pictures() const
	{
		return bytes_in_flight < budget ? budget - bytes_in_flight : 0;
	}
	// Whether the parked `job` may run alone: no other image runs or is
	// being read, and it parked first.
	bool may_run_alone(const export_job *job) const
	{
		return running == 0 && reading == 0 && alone == 0 && !parked.empty() && parked.front() == job;
	}

	// Takes what the jobs that wait or follow hold into `taken_blocks` and
	// `taken_pictures`, for the image that runs alone. Under `lock`.
	void take_from_holding()
	{
		for(export_job *held : holding)
		{
			if(held->stored)
			{
				taken_blocks.emplace_back(held->stock, held->stored);
				held->stored = nullptr;
			}
			// One handed a picture looks its key up anew.
			if(held->cached)
			{
				taken_pictures.push_back(std::move(held->cached));
				held->cached.reset();
				held->looked_up = false;
			}
		}
	}
	// Gives back what take_from_holding took, not under `lock`.
	void give_back_taken()
	{
		for(const auto &block : taken_blocks)
			block.first->give(block.second);
		taken_blocks.clear();
		taken_pictures.clear();
	}

	// The one place where queued events are printed and waited for: prints
	// every event at the front of the queue whose outcome is known; then, unless
	// `enough()` (a wait predicate, called under `lock`) holds or nothing is
	// queued, waits until the event at the front has its outcome, and goes on,
	// or until `enough()` holds, and returns: room that a later image made
	// serves at once, rather than once the oldest image is done too.
	template<typename Enough>
	void drain(Enough enough)
	{
		for(;;)
		{
			while(!events.empty())
			{
				export_event &event = events.front();
				{
					std::lock_guard<std::mutex> guard(lock);
					if(!is_done(event))
						break;
				}
				// Memory that runs out while it is printed is waited for
				// once, as on the reading thread's other steps.
				with_room([&] { print(&event); });
				events.pop_front();
			}
			std::unique_lock<std::mutex> guard(lock);
			if(enough() || events.empty())
				return;
			bool satisfied = false;
			changed.wait(guard, [this, &enough, &satisfied] { return is_done(events.front()) || (satisfied = enough()); });
			if(satisfied)
				return;
		}
	}

	// Runs `step`; where memory runs out in it, once more when no image is
	// in flight and the run keeps nothing (make_room). The step must leave
	// nothing half done when it throws.
	template<typename Step>
	void with_room(Step step)
	{
		try
		{
			step();
			return;
		}
		catch(const std::bad_alloc &)
		{
		}
		make_room();
		step();
	}

	// Prints one event, going on from the step where an earlier try ran out
	// of memory.
	void print(export_event *event)
	{
		if(event->kind == export_event::TEXT)
			plat_write(PLAT_STDOUT, event->text);
		else if(event->kind == export_event::ERROR_TEXT)
			plat_write(PLAT_STDERR, event->text);
		else if(event->kind == export_event::MAP_FAILURE)
			report_map_failure(event->map_file_name, event->text);
		else if(event->kind == export_event::IMAGE)
			export_print_image(event);
		else
		{
			if(event->printed < 3)
				export_print_map_end(event);
			// Copied before anything is added, so that a copy that fails
			// adds nothing.
			last = event->map->result;
			exported_in_run += last.exported;
			failed_in_run += last.failed;
		}
	}

	// Queues the event and prints what is ready, without waiting. Memory
	// that runs out for its place in the queue is waited for once.
	void queue(export_event event)
	{
		with_room([&] { events.push_back(std::move(event)); });
		drain([] { return true; });
	}

	// Prints and waits until everything queued is out.
	void finish()
	{
		drain([] { return false; });
	}

	// Memory or descriptors ran out on the reading thread: every image in
	// flight is let end, and what the run keeps goes, as for an image that
	// runs alone. Nothing is printed meanwhile, and nothing allocated.
	void make_room()
	{
		{
			std::unique_lock<std::mutex> guard(lock);
			changed.wait(guard, [this] { return in_flight == 0; });
		}
		pool->trim_states();
		cache.shrink_to(0);
		stock.trim_to(0);
	}

	// Memory ran out where the run cannot go on: the images queued that never
	// went in flight end as not written, and those in flight are let end,
	// printed while printing is possible. Never throws.
	void abandon()
	{
		{
			std::lock_guard<std::mutex> guard(lock);
			for(export_event &event : events)
			{
				if(event.kind == export_event::IMAGE && event.job->state == JOB_READ)
				{
					export_reason_in_place(&event.job->reason, EXPORT_REASON_NO_MEMORY_FOR_PIXELS);
					event.job->state = JOB_DONE;
				}
			}
		}
		try
		{
			finish();
		}
		catch(const std::bad_alloc &)
		{
			std::unique_lock<std::mutex> guard(lock);
			changed.wait(guard, [this] { return in_flight == 0; });
		}
	}

	// Reads image item `index` of `map`'s open `reader` into a new job of
	// `*event`; true when the job is to go in flight. Memory or descriptors
	// that run out meanwhile, in the reader or here, are waited for once:
	// once no image is in flight and the run keeps nothing, it is read again.
	bool read_image(CDataFileReader *reader, int index, const std::shared_ptr<export_map_state> &map, export_event *event)
	{
		const export_target &target = map->target;
		for(int attempt = 0;; attempt++)
		{
			bool no_memory = false;
			bool ready = false;
			try
			{
				event->kind = export_event::IMAGE;
				event->map = map;
				event->job = std::make_unique<export_job>();
				export_job *job = event->job.get();
				// Room for a reason set where memory has run out.
				job->reason.reserve(EXPORT_REASON_ROOM);
				ready = export_read_item(reader, index, job, &no_memory) && !job->external;
				if(ready && !target.ready)
				{
					job->reason = export_reason_text(EXPORT_REASON_FOLDER_NOT_MADE, target.folder + PLAT_SEPARATOR + job->name + ".png");
					ready = false;
				}
				ready = ready && export_place_pixels(reader, job);
				if(ready)
				{
					job->cost = export_job_cost(*job);
					job->map_path = map->input.map_path;
					job->png_path = target.folder + PLAT_SEPARATOR + job->name + ".png";
					job->path_key = plat_path_key(job->png_path);
					job->target = &map->target;
				}
			}
			catch(const std::bad_alloc &)
			{
				if(attempt > 0)
					throw;
				no_memory = true;
			}
			if(!no_memory || attempt > 0)
				return ready;
			make_room();
		}
	}

	// Admits the job in flight once there is room for it, printing meanwhile,
	// for its stored block to be read. Nothing in flight leaves the queue
	// empty or an image that will be done at its front, so the wait ends.
	void admit(export_job *job)
	{
		drain([this, job] { return has_room_for(job); });
		size_t room = 0;
		// Its path's place among those in flight may want memory: it is
		// waited for once, with nothing else in flight then.
		for(int attempt = 0;; attempt++)
		{
			try
			{
				std::lock_guard<std::mutex> guard(lock);
				move(job, JOB_READING);
				room = room_for_pictures();
				break;
			}
			catch(const std::bad_alloc &)
			{
				if(attempt > 0)
					throw;
			}
			make_room();
		}
		cache.shrink_to(room);
	}

	// Hands the job whose block was read to a worker. Where an image waits to
	// run alone meanwhile, the block goes back: the worker reads it again.
	void hand_over(export_job *job)
	{
		unsigned char *dropped = nullptr;
		{
			std::lock_guard<std::mutex> guard(lock);
			move(job, JOB_WAITING);
			if(scarce())
			{
				dropped = job->stored;
				job->stored = nullptr;
			}
		}
		if(dropped)
			job->stock->give(dropped);
		submit(job);
	}

	// Hands `job` to a worker.
	void submit(export_job *job)
	{
		export_pipeline_state *pipeline = this;
		// The larger images first: one that started last would keep the run
		// going on one thread while the others wait.
		pool->submit([pipeline, job](worker_state &worker) { pipeline->process_job(job, worker); }, job->cost);
	}

	// Gives the followers of a picture their turn back, handing them the
	// picture when there is one: those that wait go to a worker again, one
	// still on its way to wait goes on at once. Allocates nothing: the
	// followers' own list keeps those to hand over.
	void resume(std::vector<export_job *> &&followers, const cached_picture_ref &picture)
	{
		size_t waiting = 0;
		{
			std::lock_guard<std::mutex> guard(lock);
			for(export_job *follower : followers)
			{
				// Without a picture it looks the key up anew: one of them leads.
				follower->cached = picture;
				follower->looked_up = picture != nullptr;
				if(follower->state == JOB_FOLLOWING)
				{
					move(follower, JOB_WAITING);
					followers[waiting++] = follower;
				}
				else
					follower->resume_now = true;
			}
		}
		for(size_t i = 0; i < waiting; i++)
			submit(followers[i]);
	}

	// Sets the job's outcome as known; it leaves the flight.
	void end(export_job *job)
	{
		std::lock_guard<std::mutex> guard(lock);
		move(job, JOB_DONE);
	}

	// The worker's whole part for one image: tried as it comes, unless memory
	// is short; left to wait when another job makes its picture; and tried
	// again alone when its memory or its descriptors could not be had. Only a
	// try alone fails for good.
	void process_job(export_job *job, worker_state &worker)
	{
		const png_writer_context context = {&worker, pool, &stock};
		const std::function<void(std::vector<export_job *> &&, const cached_picture_ref &)> resumer =
			[this](std::vector<export_job *> &&followers, const cached_picture_ref &picture) { resume(std::move(followers), picture); };
		const export_try run = {context, cache, resumer};
		const png_writer_context alone_context = {&worker, nullptr, &stock};
		const export_try run_alone = {alone_context, cache, resumer};
		for(;;)
		{
			bool tried = false;
			{
				std::lock_guard<std::mutex> guard(lock);
				if(!scarce())
				{
					move(job, JOB_RUNNING);
					tried = true;
				}
			}
			export_try_result result = tried ? export_try_guarded(job, run) : TRY_AGAIN_ALONE;
			if(result == TRY_AGAIN_ALONE)
			{
				// It holds nothing while it waits, so that the image that runs
				// alone has all the memory there is; nor do the jobs that wait
				// for a worker or for a picture once it runs.
				job->give_back_stored();
				job->cached.reset();
				{
					std::unique_lock<std::mutex> guard(lock);
					move(job, JOB_PARKED);
					changed.wait(guard, [this, job] { return may_run_alone(job); });
					move(job, JOB_ALONE);
					take_from_holding();
				}
				give_back_taken();
				// What the run keeps goes too: every worker's state, the
				// buffers and the pictures. The picture's bands are packed
				// on every thread first, and on this one alone only when
				// that fails: each thread that packs a band holds buffers and
				// an engine state of its own.
				for(const export_try *alone_try : {&run, &run_alone})
				{
					pool->trim_states();
					cache.shrink_to(0);
					stock.trim_to(0);
					result = export_try_guarded(job, *alone_try);
					if(result != TRY_AGAIN_ALONE || pool->workers() <= 1)
						break;
				}
				if(result == TRY_AGAIN_ALONE)
				{
					// Alone it fails for good; another job may yet make the
					// picture it leads for.
					if(job->leads)
					{
						job->leads = false;
						resume(cache.abandon(job->key), nullptr);
					}
					result = TRY_DONE;
				}
			}
			if(result == TRY_DONE)
			{
				job->give_back_stored();
				job->cached.reset();
				end(job);
				return;
			}
			// Another job makes its picture: it waits without a thread, unless
			// its turn came back already.
			std::lock_guard<std::mutex> guard(lock);
			if(job->resume_now)
			{
				job->resume_now = false;
				continue;
			}
			move(job, JOB_FOLLOWING);
			return;
		}
	}
};

export_pipeline::export_pipeline(work_pool *pool, size_t in_flight_budget) :
	m_state(new export_pipeline_state(in_flight_budget))
{
	m_state->pool = pool;
	m_state->max_in_flight = (pool->workers() > 0 ? pool->workers() : 1) * EXPORT_IMAGES_PER_WORKER;
	m_state->holding.reserve(static_cast<size_t>(m_state->max_in_flight));
	m_state->parked.reserve(static_cast<size_t>(m_state->max_in_flight));
	// Each job in flight waits for a worker at most once at a time.
	pool->reserve(static_cast<size_t>(m_state->max_in_flight));
	m_state->taken_blocks.reserve(static_cast<size_t>(m_state->max_in_flight));
	m_state->taken_pictures.reserve(static_cast<size_t>(m_state->max_in_flight));
}

export_pipeline::~export_pipeline()
{
	try
	{
		finish();
	}
	catch(const std::bad_alloc &)
	{
		m_state->abandon();
	}
	delete m_state;
}

void export_pipeline::release_memory()
{
	m_state->make_room();
}

void export_pipeline::abandon()
{
	m_state->abandon();
	fflush(stdout);
}

void export_pipeline::print(const std::string &text)
{
	export_event event;
	event.text = text;
	m_state->queue(std::move(event));
}

void export_pipeline::report_map_failure(const std::string &map_file_name, const std::string &reason)
{
	export_event event;
	event.kind = export_event::MAP_FAILURE;
	event.text = reason;
	event.map_file_name = map_file_name;
	m_state->queue(std::move(event));
}

void export_pipeline::report_line(const std::string &line)
{
	export_event event;
	event.kind = export_event::ERROR_TEXT;
	event.text = line;
	m_state->queue(std::move(event));
}

size_t export_pipeline::peak_bytes_in_flight() const
{
	std::lock_guard<std::mutex> guard(m_state->lock);
	return m_state->peak_bytes_in_flight;
}

export_result export_pipeline::finish()
{
	m_state->finish();
	fflush(stdout);
	return m_state->last;
}

int export_pipeline::exported_in_run() const
{
	return m_state->exported_in_run;
}

int export_pipeline::failed_in_run() const
{
	return m_state->failed_in_run;
}

void export_pipeline::export_map(CDataFileReader *reader, const export_input &input)
{
	export_pipeline_state &state = *m_state;
	int start = 0;
	int num = 0;
	reader->GetType(IMAGE_ITEM_TYPE, &start, &num);
	// The map's record and output folder, and the texts of its first lines:
	// memory that runs out meanwhile is waited for once, and the step taken
	// anew.
	std::shared_ptr<export_map_state> map;
	state.with_room([&] {
		map = std::make_shared<export_map_state>();
		map->input = input;
		map->result.map_name = export_map_name(input.map_file_name);
		map->target = export_make_target(input.extracted_folder, map->result.map_name, &map->result.output_folder);
	});
	export_event founded;
	state.with_room([&] { founded.text = "Founded " + std::to_string(num) + " Pictures!\nStarting extraction....\n"; });
	state.queue(std::move(founded));
	if(!map->target.ready)
	{
		export_event failure;
		failure.kind = export_event::MAP_FAILURE;
		state.with_room([&] {
			failure.text = map->target.fault;
			failure.map_file_name = input.map_file_name;
		});
		state.queue(std::move(failure));
	}

	for(int i = 0; i < num; i++)
	{
		export_event event;
		const bool ready = state.read_image(reader, start + i, map, &event);
		export_job *job = event.job.get();
		// Queued before it goes in flight: queueing may allocate, and a job
		// in flight is never let go.
		state.with_room([&] { state.events.push_back(std::move(event)); });
		if(!ready)
		{
			{
				std::lock_guard<std::mutex> guard(state.lock);
				job->state = JOB_DONE;
			}
			state.drain([] { return true; });
			continue;
		}

		state.admit(job);
		// A block whose buffer cannot be had now is read again by the worker
		// from the map's file.
		bool no_memory = false;
		bool read = false;
		try
		{
			read = export_read_pixels(reader, &state.stock, job, &no_memory);
		}
		catch(const std::bad_alloc &)
		{
			job->give_back_stored();
			no_memory = true;
		}
		if(!read && !no_memory)
			state.end(job);
		else
			state.hand_over(job);
		state.drain([] { return true; });
	}

	export_event end;
	end.kind = export_event::MAP_END;
	end.map = map;
	state.queue(std::move(end));
}

export_result export_map_images(CDataFileReader *reader, const export_input &input, work_pool *pool)
{
	export_pipeline pipeline(pool);
	pipeline.export_map(reader, input);
	return pipeline.finish();
}
