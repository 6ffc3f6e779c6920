// The image export of one map.
#include "export.h"

#include "png_writer.h"
#include "report.h"
#include "work_pool.h"

#include <base/deflate.h>
#include <base/system.h>
#include <engine/shared/datafile.h>
#include <mapitems.h>

#include <climits>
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

static_assert(sizeof(CImageItem) == 6 * 4, "an image item's payload is six 32-bit words");

// Payload sizes, as GetItemSize gives them.
constexpr int EXTERNAL_WORD_OFFSET = static_cast<int>(offsetof(CImageItem, External));
constexpr int EXTERNAL_WORD_END = EXTERNAL_WORD_OFFSET + static_cast<int>(sizeof(CImageItem::External));
constexpr int IMAGE_ITEM_SIZE = static_cast<int>(sizeof(CImageItem));

// Printed in place of an image name that cannot be read.
const char UNREADABLE_NAME[] = "?";

// Where the images of a map go.
struct export_target
{
	std::string extracted; // absolute, no trailing separator
	std::string folder; // absolute output folder, no trailing separator
	bool ready = false; // the output folder stands
	std::string fault; // why it does not
};

// One image item on its way through the pipeline. The reading thread fills in
// everything up to `stored`; a worker then owns the buffers and sets the
// outcome, which the reading thread takes only once `done` is set (under the
// pipeline's lock).
struct export_job
{
	bool external = false;
	std::string name = UNREADABLE_NAME;
	unsigned width = 0;
	unsigned height = 0;
	int pixel_index = -1;
	unsigned char *stored = nullptr; // the block as stored, from mem_alloc_debug
	int stored_size = 0;
	int loaded_size = 0;
	bool compressed = false;
	std::string png_path;
	size_t cost = 0;

	bool done = false;
	bool completed = false;
	std::string reason;

	~export_job() { mem_free(stored); }
};

std::string export_path_key(const std::string &path)
{
	std::string key = path;
	for(char &c : key)
	{
		if(c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	}
	return key;
}

std::string export_without_separator(const std::string &folder)
{
	if(folder.size() > 1 && plat_is_separator(folder.back()))
		return folder.substr(0, folder.size() - 1);
	return folder;
}

// Makes Extracted and the output folder. The map name's folder is used when it
// is one plain name and stands or can be made; otherwise the fallback folder.
export_target export_make_target(const export_input &input, const std::string &map_name, std::string *output_folder)
{
	export_target target;
	target.extracted = export_without_separator(input.extracted_folder);
	std::string error;
	bool plain = plat_is_plain_folder_name(map_name.c_str());
	*output_folder = plain ? map_name : std::string(EXPORT_FALLBACK_FOLDER);
	if(plat_make_folder(target.extracted.c_str(), &error) == PLAT_FOLDER_FAILED)
	{
		target.folder = input.extracted_folder + *output_folder;
		target.fault = "cannot make folder " + target.extracted + ": " + error;
		return target;
	}
	if(plain)
	{
		target.folder = input.extracted_folder + map_name;
		if(plat_make_folder(target.folder.c_str()) != PLAT_FOLDER_FAILED)
		{
			target.ready = true;
			return target;
		}
		*output_folder = EXPORT_FALLBACK_FOLDER;
	}
	target.folder = input.extracted_folder + EXPORT_FALLBACK_FOLDER;
	target.ready = plat_make_folder(target.folder.c_str(), &error) != PLAT_FOLDER_FAILED;
	if(!target.ready)
		target.fault = "cannot make folder " + target.folder + ": " + error;
	return target;
}

// Reads the item's words and name. False when the image cannot even be
// tried, with the reason in `job->reason` for an embedded one.
bool export_read_item(CDataFileReader *reader, int index, export_job *job)
{
	const unsigned char *payload = static_cast<const unsigned char *>(reader->GetItem(index, nullptr, nullptr));
	int item_size = reader->GetItemSize(index);
	// An item whose External word cannot be read is taken as embedded, so
	// that it counts as failed.
	if(!payload || item_size < EXTERNAL_WORD_END)
	{
		job->reason = "image item cut short";
		return false;
	}
	// The payload sits wherever the item area put it, so its words are copied
	// out rather than read in place.
	int32_t external = 0;
	memcpy(&external, payload + EXTERNAL_WORD_OFFSET, sizeof(external));
	job->external = external != 0;
	if(item_size < IMAGE_ITEM_SIZE)
	{
		job->reason = "image item cut short";
		return false;
	}
	CImageItem item;
	memcpy(&item, payload, sizeof(item));

	const char *name = static_cast<const char *>(reader->GetData(item.NameDataIndex));
	int name_size = reader->GetDataSizeLoaded(item.NameDataIndex);
	const void *end = name && name_size > 0 ? memchr(name, '\0', static_cast<size_t>(name_size)) : nullptr;
	if(!end)
	{
		job->reason = "name unreadable";
		return false;
	}
	// The file name the platform makes of the stored bytes; the console
	// line and the reasons show the same.
	job->name = plat_file_name_from_map(std::string(name, static_cast<const char *>(end)));
	// The name is copied out; its block need not stay in memory.
	reader->UnloadData(item.NameDataIndex);
	job->width = item.Width;
	job->height = item.Height;
	if(job->external)
		return true;

	if(item.Width < 1 || item.Height < 1)
	{
		job->reason = "size " + std::to_string(item.Width) + "x" + std::to_string(item.Height) + " not valid";
		return false;
	}
	if(const char *fault = plat_file_name_fault(job->name.c_str()))
	{
		job->reason = fault;
		return false;
	}
	job->pixel_index = item.PixelDataIndex;
	if(item.PixelDataIndex < 0 || item.PixelDataIndex >= reader->NumData())
	{
		job->reason = "pixel data missing";
		return false;
	}
	return true;
}

// `value` x 4 in decimal; the product may pass 64 bits.
std::string export_times_four(uint64_t value)
{
	std::string digits = std::to_string(value);
	int carry = 0;
	for(size_t i = digits.size(); i-- > 0;)
	{
		int product = (digits[i] - '0') * 4 + carry;
		digits[i] = static_cast<char>('0' + product % 10);
		carry = product / 10;
	}
	return carry ? std::to_string(carry) + digits : digits;
}

// Reads the stored pixel block and checks it holds the picture. False with the
// reason set when it does not.
bool export_read_pixels(CDataFileReader *reader, export_job *job)
{
	job->stored = static_cast<unsigned char *>(reader->ReadDataStored(job->pixel_index, &job->stored_size, &job->loaded_size, &job->compressed));
	if(!job->stored)
	{
		job->reason = std::string("pixel data ") + reader->ErrorText();
		return false;
	}
	// Width x Height fits 64 bits, and comparing it with the size over 4 keeps
	// the product of all three from overflowing; the bytes needed, four times
	// the pixels, may pass 64 bits and are written out in decimal.
	uint64_t pixel_count = static_cast<uint64_t>(job->width) * job->height;
	if(pixel_count > static_cast<uint64_t>(job->loaded_size) / 4)
	{
		job->reason = "pixel data cut short (needs " + export_times_four(pixel_count) + " bytes, holds " + std::to_string(job->loaded_size) + ")";
		return false;
	}
	if(!png_writer_fits(job->width, job->height))
	{
		job->reason = "too large for a PNG";
		return false;
	}
	return true;
}

// Memory an image holds while in flight: its stored block (kept until the
// image is done, so that it can be tried again), the inflated pixels (the
// stored block itself when it is not compressed) and what the encoder holds.
size_t export_job_cost(CDataFileReader *reader, int pixel_index, unsigned width, unsigned height)
{
	int64_t stored = reader->GetDataSize(pixel_index);
	int64_t pixels = reader->GetDataSizeLoaded(pixel_index);
	size_t encoder = png_writer_memory_bytes(width, height);
	int64_t cost;
	// An uncompressed block is stored at its loaded size: one buffer serves.
	bool counted = encoder != SIZE_MAX && stored >= 0 && pixels >= 0 && mem_size_add(stored == pixels ? 0 : stored, pixels, &cost) &&
		       mem_size_add(cost, static_cast<int64_t>(encoder), &cost);
	return !counted || static_cast<uint64_t>(cost) > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(cost);
}

// How often an output folder that vanishes under the run is made again for
// one image; each time another run removed it.
constexpr int FOLDER_REMADE_LIMIT = 100;

// Writes the PNG, making the output folder again whenever it vanished under
// the run (another run that exported nothing into a folder of the same name
// removes it while it is empty), up to FOLDER_REMADE_LIMIT times.
bool export_write_png(const export_target &target, export_job *job, const unsigned char *png, size_t png_size)
{
	std::string error;
	for(int remade = 0;; remade++)
	{
		bool folder_missing = false;
		if(plat_replace_file(job->png_path.c_str(), png, png_size, &error, &folder_missing))
			return true;
		if(!folder_missing || remade == FOLDER_REMADE_LIMIT)
			break;
		plat_make_folder(target.extracted.c_str());
		if(plat_make_folder(target.folder.c_str()) == PLAT_FOLDER_FAILED)
			break;
	}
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
		fflush(stdout);
		plat_message_box(map->input.console, error_text, "Pictorake - Error!", PLAT_BOX_ERROR);
	}
}

} // namespace

void export_format(char *buffer, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vsnprintf(buffer, EXPORT_NAME_SIZE, format, args);
	va_end(args);
}

std::string export_map_name(const std::string &map_file_name)
{
	size_t dot = map_file_name.rfind('.');
	return dot == std::string::npos ? map_file_name : map_file_name.substr(0, dot);
}

// The run's pipeline: the work in flight and the lock that guards the images'
// outcomes; the queue of events belongs to the reading thread alone.
struct export_pipeline_state
{
	work_pool *pool = nullptr;
	size_t budget = 0;
	int max_in_flight = 1;

	std::mutex lock;
	std::condition_variable finished;
	// Images admitted and not yet done, and the estimated bytes they hold;
	// the most those bytes have been.
	size_t bytes_in_flight = 0;
	size_t peak_bytes_in_flight = 0;
	int jobs_in_flight = 0;
	// Of those, the images a worker is processing; those waiting to be tried
	// again alone, because their memory could not be had; and whether one is
	// being tried alone now. While one waits or runs alone, no image is
	// admitted and no other starts.
	int jobs_running = 0;
	int jobs_waiting_alone = 0;
	bool running_alone = false;
	// PNG paths being written, letter case folded: a later image of the same
	// path waits for the earlier one, so the file holds the later one, as a
	// single thread leaves it, also where the file system ignores case.
	std::multiset<std::string> paths_in_flight;

	std::deque<export_event> events;
	export_result last;
	int exported_in_run = 0;

	bool Done(const export_event &event)
	{
		return event.kind != export_event::IMAGE || event.job->done;
	}

	// Prints every queued event whose outcome is known, in order. With `wait`,
	// first waits for the outcome of the event at the front.
	void Drain(bool wait)
	{
		while(!events.empty())
		{
			export_event &event = events.front();
			{
				std::unique_lock<std::mutex> guard(lock);
				if(wait)
					finished.wait(guard, [&] { return Done(event); });
				else if(!Done(event))
					return;
			}
			wait = false;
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
	}

	void Queue(export_event event)
	{
		events.push_back(std::move(event));
		Drain(false);
	}

	// A worker starts on an image once no image waits to run alone.
	void StartJob()
	{
		std::unique_lock<std::mutex> guard(lock);
		finished.wait(guard, [this] { return jobs_waiting_alone == 0 && !running_alone; });
		jobs_running++;
	}

	// For an image whose memory could not be had: waits until no other image
	// is being processed, then lets it run alone.
	void WaitToRunAlone()
	{
		std::unique_lock<std::mutex> guard(lock);
		jobs_running--;
		jobs_waiting_alone++;
		finished.notify_all();
		finished.wait(guard, [this] { return jobs_running == 0 && !running_alone; });
		jobs_waiting_alone--;
		running_alone = true;
	}

	// The worker's whole part for one image: tried as it comes, and tried again
	// alone when its memory could not be had; only a try alone fails for good.
	void ProcessJob(const export_target &target, export_job *job)
	{
		StartJob();
		bool alone = false;
		if(!export_try_process(target, job))
		{
			WaitToRunAlone();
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
	m_state->Queue(std::move(event));
}

void export_pipeline::report_map_failure(const std::string &map_file_name, const std::string &reason)
{
	export_event event;
	event.kind = export_event::MAP_FAILURE;
	event.text = reason;
	event.map_file_name = map_file_name;
	m_state->Queue(std::move(event));
}

size_t export_pipeline::peak_bytes_in_flight() const
{
	std::lock_guard<std::mutex> guard(m_state->lock);
	return m_state->peak_bytes_in_flight;
}

export_result export_pipeline::finish()
{
	while(!m_state->events.empty())
		m_state->Drain(true);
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
	map->target = export_make_target(input, map->result.map_name, &map->result.output_folder);
	const export_target &target = map->target;

	int start = 0;
	int num = 0;
	reader->GetType(IMAGE_ITEM_TYPE, &start, &num);
	print("Founded " + std::to_string(num) + " Pictures!\nStarting extraction....\n");
	if(!target.ready)
	{
		export_event failure;
		failure.kind = export_event::MAP_FAILURE;
		failure.text = target.fault;
		failure.map_file_name = input.map_file_name;
		state.Queue(std::move(failure));
	}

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
			state.Queue(std::move(event));
			continue;
		}

		// Waits for room in flight; one image always goes, however large.
		job->cost = export_job_cost(reader, job->pixel_index, job->width, job->height);
		job->png_path = target.folder + PLAT_SEPARATOR + job->name + ".png";
		const std::string key = export_path_key(job->png_path);
		for(;;)
		{
			{
				std::lock_guard<std::mutex> guard(state.lock);
				bool room = state.jobs_in_flight < state.max_in_flight && job->cost <= state.budget &&
					    state.bytes_in_flight <= state.budget - job->cost && state.jobs_waiting_alone == 0 && !state.running_alone;
				if(state.jobs_in_flight == 0 || (room && state.paths_in_flight.count(key) == 0))
				{
					state.jobs_in_flight++;
					state.bytes_in_flight += job->cost;
					if(state.bytes_in_flight > state.peak_bytes_in_flight)
						state.peak_bytes_in_flight = state.bytes_in_flight;
					state.paths_in_flight.insert(key);
					break;
				}
			}
			// Something is in flight, so the front of the queue is an image
			// that will be done.
			state.Drain(true);
		}
		state.events.push_back(std::move(event));

		auto finish = [&state, job, key] {
			std::lock_guard<std::mutex> guard(state.lock);
			job->done = true;
			state.jobs_in_flight--;
			state.bytes_in_flight -= job->cost;
			state.paths_in_flight.erase(state.paths_in_flight.find(key));
			state.finished.notify_all();
		};
		bool read = export_read_pixels(reader, job);
		if(!read && reader->Error() == DATAFILE_ERROR_MEMORY)
		{
			// Tried again once it is the only image in flight.
			{
				std::unique_lock<std::mutex> guard(state.lock);
				state.finished.wait(guard, [&state] { return state.jobs_in_flight == 1; });
			}
			mem_free(job->stored);
			job->stored = nullptr;
			read = export_read_pixels(reader, job);
		}
		if(!read)
		{
			mem_free(job->stored);
			job->stored = nullptr;
			finish();
		}
		else
		{
			export_pipeline_state *pipeline = &state;
			state.pool->submit([pipeline, map, job, finish] {
				pipeline->ProcessJob(map->target, job);
				finish();
			});
		}
		state.Drain(false);
	}

	export_event end;
	end.kind = export_event::MAP_END;
	end.map = map;
	state.Queue(std::move(end));
}

export_result export_map_images(CDataFileReader *reader, const export_input &input, work_pool *pool)
{
	export_pipeline pipeline(pool);
	pipeline.export_map(reader, input);
	return pipeline.finish();
}
