// The ordered export pipeline: the images of the run's maps in flight on the
// workers, their admission, and everything printed in the order of the calls.
#include "export.h"

#include "export_item.h"
#include "export_target.h"
#include "png_writer.h"
#include "report.h"
#include "work_pool.h"

#include <base/deflate.h>
#include <base/system.h>
#include <engine/shared/datafile.h>
#include <mapitems.h>
#include <platform/desktop.h>
#include <platform/files.h>
#include <platform/threads.h>

#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace
{

std::string export_path_key(const std::string &path)
{
	return plat_path_key(path);
}

// Writes the encoded PNG into the target's folder; false with the reason set.
bool export_write_png(const export_target &target, export_job *job, const unsigned char *png, size_t png_size)
{
	std::string error;
	if(export_target_write(target, job->png_path, png, png_size, &error))
		return true;
	job->reason = "cannot write " + job->png_path + ": " + error;
	return false;
}

// One try of the worker's part: inflate, encode, write; every buffer but the
// stored block is given back as soon as the next step no longer needs it.
// False when memory for the pixels or the encoding could not be had (the
// reason is set; the image may be tried again); true when the image is done,
// written or failed for good.
bool export_try_process(const export_target &target, export_job *job)
{
	unsigned char *pixels = job->stored;
	if(job->compressed)
	{
		pixels = static_cast<unsigned char *>(mem_alloc_debug(__FILE__, __LINE__, job->loaded_size));
		if(!pixels)
		{
			job->reason = "not enough memory for its pixels";
			return false;
		}
		if(!pack_zlib_inflate_exact(job->stored, job->stored_size, pixels, job->loaded_size))
		{
			mem_free(pixels);
			job->reason = "pixel data damaged (does not inflate to its size)";
			return true;
		}
	}

	unsigned char *png = nullptr;
	size_t png_size = 0;
	bool encoded = png_writer_encode(pixels, job->width, job->height, &png, &png_size);
	if(pixels != job->stored)
		mem_free(pixels);
	if(!encoded)
	{
		job->reason = "not enough memory to encode it";
		return false;
	}
	job->completed = export_write_png(target, job, png, png_size);
	png_writer_free(png);
	return true;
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
		MAP_FAILURE, // `text` is why the map failed, `map_file_name` names it
		IMAGE,
		MAP_END,
	} kind = TEXT;
	std::string text;
	std::string map_file_name;
	std::unique_ptr<export_job> job;
	std::shared_ptr<export_map_state> map;
};

void export_print_image(export_map_state *map, const export_job &job)
{
	std::string shown = report_console_name(job.name);
	if(job.external)
	{
		plat_write(PLAT_STDOUT, "[EXTERN] " + shown + ".png -- EXTRACTION OMITTED\n");
		return;
	}
	plat_write(PLAT_STDOUT, "[EMBEBED] " + shown + ".png -- EXTRACTION " + (job.completed ? "COMPLETED!\n" : "FAILED!\n"));
	if(job.completed)
		map->result.exported++;
	else
	{
		map->result.failed++;
		report_image_failure(map->input.map_file_name, job.name, job.reason);
	}
}

// A map's end, once all its lines are out: the not-found text and the removal
// of an empty output folder, then the error text and box.
void export_print_map_end(export_map_state *map)
{
	const std::string shown_map = report_console_name(map->result.map_name);
	if(map->result.exported == 0)
	{
		plat_write(PLAT_STDOUT, "Not found any images embedded in the map '" + shown_map + ".map'");
		// Goes only while empty: a reused folder that holds files stays.
		if(map->target.ready)
			plat_remove_folder(map->target.folder.c_str());
	}
	if(map->result.failed >= 1)
	{
		char error_text[EXPORT_NAME_SIZE];
		export_format(error_text, "** Oops! %d Errors while extracting images from '%s.map'...\n", map->result.failed, shown_map.c_str());
		plat_write(PLAT_STDOUT, error_text);
		report_box(map->input.console, error_text, "Pictorake - Error!", PLAT_BOX_ERROR);
	}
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

// The run's pipeline: the images in flight, their admission, and the queue of
// what is printed in order.
//
// `lock` guards the fields from `bytes_in_flight` to `paths_in_flight` and the
// outcome (`done` and what it covers) of every job handed to a worker; the
// fields above it are fixed once the pipeline is made, and those below it
// belong to the reading thread alone.
struct export_pipeline_state
{
	work_pool *pool = nullptr; // runs the workers' part of each image
	size_t budget = 0; // the in-flight byte budget
	int max_in_flight = 1; // the most images in flight at once

	std::mutex lock;
	std::condition_variable finished; // signalled whenever a guarded field or an outcome changes
	size_t bytes_in_flight = 0; // estimated bytes the images in flight hold
	size_t peak_bytes_in_flight = 0; // the most bytes_in_flight has been
	int jobs_in_flight = 0; // images admitted and not yet done
	int jobs_running = 0; // of those, the images a worker is processing with others
	int jobs_waiting_alone = 0; // of those, the images whose memory could not be had, waiting to run alone
	bool running_alone = false; // an image is being tried alone now; while one waits or runs alone, no image is admitted and no other starts
	// PNG paths being written, letter case folded: a later image of the same
	// path waits for the earlier one, so the file holds the later one, as a
	// single thread leaves it, also where the file system ignores case.
	std::multiset<std::string> paths_in_flight;

	std::deque<export_event> events; // queued for printing, in the order of the calls
	export_result last; // the result of the last map whose end was printed
	int exported_in_run = 0; // images written by every map whose end was printed

	// Whether the event's outcome is known. Under `lock`.
	bool is_done(const export_event &event) const
	{
		return event.kind != export_event::IMAGE || event.job->done;
	}

	// The one place where queued events are printed and waited for: prints
	// every event at the front of the queue whose outcome is known; then, unless
	// `enough()` (called under `lock`) holds or nothing is queued, waits until
	// the event at the front has its outcome, and goes on, or until `enough()`
	// holds, and returns: room that a later image made serves at once, rather
	// than once the oldest image is done too.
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
				if(event.kind == export_event::TEXT)
					plat_write(PLAT_STDOUT, event.text);
				else if(event.kind == export_event::MAP_FAILURE)
					report_map_failure(event.map_file_name, event.text);
				else if(event.kind == export_event::IMAGE)
					export_print_image(event.map.get(), *event.job);
				else
				{
					export_print_map_end(event.map.get());
					last = event.map->result;
					exported_in_run += last.exported;
				}
				events.pop_front();
			}
			std::unique_lock<std::mutex> guard(lock);
			if(enough() || events.empty())
				return;
			bool satisfied = false;
			finished.wait(guard, [this, &enough, &satisfied] { return is_done(events.front()) || (satisfied = enough()); });
			if(satisfied)
				return;
		}
	}

	// Queues the event and prints what is ready, without waiting.
	void queue(export_event event)
	{
		events.push_back(std::move(event));
		drain([] { return true; });
	}

	// Prints and waits until everything queued is out.
	void finish()
	{
		drain([] { return false; });
	}

	// Admits the job in flight once there is room for it, printing meanwhile;
	// one image always goes, however large. Nothing in flight leaves the queue
	// empty or an image that will be done at its front, so the wait ends.
	void admit(export_job *job, const std::string &key)
	{
		drain([this, job, &key] {
			bool room = jobs_in_flight < max_in_flight && job->cost <= budget && bytes_in_flight <= budget - job->cost &&
				    jobs_waiting_alone == 0 && !running_alone;
			if(jobs_in_flight != 0 && (!room || paths_in_flight.count(key) != 0))
				return false;
			jobs_in_flight++;
			bytes_in_flight += job->cost;
			if(bytes_in_flight > peak_bytes_in_flight)
				peak_bytes_in_flight = bytes_in_flight;
			paths_in_flight.insert(key);
			return true;
		});
	}

	// Sets the admitted job's outcome as known and takes it out of flight.
	void leave(export_job *job, const std::string &key)
	{
		std::lock_guard<std::mutex> guard(lock);
		job->done = true;
		jobs_in_flight--;
		bytes_in_flight -= job->cost;
		paths_in_flight.erase(paths_in_flight.find(key));
		finished.notify_all();
	}

	// A worker starts on an image once no image waits to run alone.
	void start_job()
	{
		std::unique_lock<std::mutex> guard(lock);
		finished.wait(guard, [this] { return jobs_waiting_alone == 0 && !running_alone; });
		jobs_running++;
	}

	// For an image whose memory could not be had: waits until no other image
	// is being processed, then lets it run alone.
	void wait_to_run_alone()
	{
		std::unique_lock<std::mutex> guard(lock);
		jobs_running--;
		jobs_waiting_alone++;
		finished.notify_all();
		finished.wait(guard, [this] { return jobs_running == 0 && !running_alone; });
		jobs_waiting_alone--;
		running_alone = true;
		// What the program keeps for reuse goes too.
		plat_give_back_kept_blocks();
	}

	// The worker's whole part for one image: tried as it comes, and tried again
	// alone when its memory could not be had; only a try alone fails for good.
	void process_job(const export_target &target, export_job *job)
	{
		start_job();
		bool alone = false;
		if(!export_try_process(target, job))
		{
			wait_to_run_alone();
			alone = true;
			export_try_process(target, job);
		}
		mem_free(job->stored);
		job->stored = nullptr;
		std::lock_guard<std::mutex> guard(lock);
		if(alone)
			running_alone = false;
		else
			jobs_running--;
	}

	// Reads the stored block of an admitted job, tried again once it is the
	// only image in flight when its memory could not be had. False with the
	// block given back when it cannot be read.
	bool read_pixels(CDataFileReader *reader, export_job *job)
	{
		bool read = export_read_pixels(reader, job);
		if(!read && reader->Error() == DATAFILE_ERROR_MEMORY)
		{
			{
				std::unique_lock<std::mutex> guard(lock);
				finished.wait(guard, [this] { return jobs_in_flight == 1; });
			}
			mem_free(job->stored);
			job->stored = nullptr;
			plat_give_back_kept_blocks();
			read = export_read_pixels(reader, job);
		}
		if(!read)
		{
			mem_free(job->stored);
			job->stored = nullptr;
		}
		return read;
	}
};

export_pipeline::export_pipeline(work_pool *pool, size_t in_flight_budget) :
	m_state(new export_pipeline_state)
{
	m_state->pool = pool;
	m_state->budget = in_flight_budget;
	m_state->max_in_flight = (pool->workers() > 0 ? pool->workers() : 1) * EXPORT_IMAGES_PER_WORKER;
}

export_pipeline::~export_pipeline()
{
	finish();
	delete m_state;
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

void export_pipeline::export_map(CDataFileReader *reader, const export_input &input)
{
	export_pipeline_state &state = *m_state;
	std::shared_ptr<export_map_state> map = std::make_shared<export_map_state>();
	map->input = input;
	map->result.map_name = export_map_name(input.map_file_name);
	map->target = export_make_target(input.extracted_folder, map->result.map_name, &map->result.output_folder);
	const export_target &target = map->target;

	int start = 0;
	int num = 0;
	reader->GetType(IMAGE_ITEM_TYPE, &start, &num);
	print("Founded " + std::to_string(num) + " Pictures!\nStarting extraction....\n");
	if(!target.ready)
		report_map_failure(input.map_file_name, target.fault);

	for(int i = 0; i < num; i++)
	{
		export_event event;
		event.kind = export_event::IMAGE;
		event.map = map;
		event.job = std::make_unique<export_job>();
		export_job *job = event.job.get();
		bool ready = export_read_item(reader, start + i, job) && !job->external;
		if(ready && !target.ready)
		{
			job->reason = "cannot write " + target.folder + PLAT_SEPARATOR + job->name + ".png: its folder cannot be made";
			ready = false;
		}
		if(!ready)
		{
			job->done = true;
			state.queue(std::move(event));
			continue;
		}

		job->cost = export_job_cost(reader, *job);
		job->png_path = target.folder + PLAT_SEPARATOR + job->name + ".png";
		const std::string key = export_path_key(job->png_path);
		state.admit(job, key);
		bool read = state.read_pixels(reader, job);
		if(!read)
			state.leave(job, key);
		else
		{
			export_pipeline_state *pipeline = &state;
			// The larger images first: one that started last would keep the
			// run going on one thread while the others wait.
			state.pool->submit(
				[pipeline, map, job, key] {
					pipeline->process_job(map->target, job);
					pipeline->leave(job, key);
				},
				job->cost);
		}
		// Queued once its outcome may be set: the worker's part needs no
		// event, and nothing else was queued meanwhile.
		state.queue(std::move(event));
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
