// One image item of a map read into an export job: its words, its name and,
// for an embedded image, where its stored pixel block lies and the block
// itself, each step with the reason why the image cannot be written when it
// cannot.
#ifndef PICTORAKE_EXPORT_ITEM_H
#define PICTORAKE_EXPORT_ITEM_H

#include "export_reason.h"
#include "picture_cache.h"

#include <engine/shared/datafile.h>

#include <cstddef>
#include <string>

class buffer_stock;

// Printed in place of an image name that cannot be read.
#define EXPORT_UNREADABLE_NAME "?"

// A job's life. The reading thread reads it (JOB_READ), admits it in flight
// and reads its stored block (JOB_READING), then hands it to a worker
// (JOB_WAITING), or ends it at once (JOB_DONE). A worker runs it
// (JOB_RUNNING) to its end; or it waits, holding no thread, for another job
// that makes the same picture (JOB_FOLLOWING), and is handed to a worker again
// (JOB_WAITING) once that one is done; or the worker parks it when its memory
// or its file descriptors could not be had, or when another image waits to
// run alone (JOB_PARKED, holding no memory), and it runs again alone
// (JOB_ALONE) once no other image runs or is being read. From JOB_READING on
// the state is the pipeline's to change, under its lock; the outcome below is
// read once the state is JOB_DONE. While a job waits or follows, the image
// that runs alone may take its stored block and its picture from it (under
// the lock), and it reads the block again when it runs.
enum export_job_state
{
	JOB_READ,
	JOB_READING,
	JOB_WAITING,
	JOB_RUNNING,
	JOB_FOLLOWING,
	JOB_PARKED,
	JOB_ALONE,
	JOB_DONE,
};

struct export_target;

// One image item on its way through the export. The reading thread fills in
// everything up to `cost`; a worker then owns the stored block and sets the
// outcome.
struct export_job
{
	bool external = false; // an external image: listed, never written
	std::string name = EXPORT_UNREADABLE_NAME; // the file name made of the stored name
	unsigned width = 0;
	unsigned height = 0;
	int pixel_index = -1; // data index of the pixel block
	CDataFilePlace place; // where the pixel block lies in the map
	std::string map_path; // the map, for reading the block again
	unsigned char *stored = nullptr; // the block as stored, from `stock`; null once given back
	buffer_stock *stock = nullptr;
	std::string png_path; // absolute path of the PNG to write
	std::string path_key; // png_path with its letter case folded (plat_path_key)
	const export_target *target = nullptr; // where it goes, while in flight
	size_t cost = 0; // estimated bytes in flight, see export_job_cost

	// The run's encoded pictures: the key it was looked up by, whether it
	// makes that key's picture for others, and a picture found or handed to
	// it that may be its own. Set by the worker that runs it.
	picture_key key;
	bool looked_up = false;
	bool leads = false;
	cached_picture_ref cached;
	// A follower handed its turn back before it came to wait (under the
	// pipeline's lock).
	bool resume_now = false;

	export_job_state state = JOB_READ;
	bool completed = false; // the PNG was written
	std::string reason; // why the image was not written

	export_job() = default;
	export_job(const export_job &) = delete;
	export_job &operator=(const export_job &) = delete;
	~export_job() { give_back_stored(); }
	void give_back_stored();
};

// Reads item `index` (of the image type) of `reader`: its words and name.
// False when the image cannot even be tried, with the reason in `job->reason`
// for an embedded one; an external image is read in full and returns true.
// `*no_memory`, when given, tells whether what failed was the memory or the
// file descriptor to load the name with, which may pass later.
bool export_read_item(CDataFileReader *reader, int index, export_job *job, bool *no_memory = nullptr);

// Finds the stored pixel block of an embedded image read by export_read_item
// and checks that it holds the picture. False with the reason set when it
// does not.
bool export_place_pixels(CDataFileReader *reader, export_job *job);

// Reads the stored pixel block found by export_place_pixels into a buffer from
// `stock`, from the open `reader`, or when it is null from the map's file
// opened anew. False with the reason set when it cannot be read; `*no_memory`
// tells whether the buffer was what could not be had.
bool export_read_pixels(CDataFileReader *reader, buffer_stock *stock, export_job *job, bool *no_memory);

// Memory an image holds while in flight: its stored block (kept until the
// image is done, so that it can be tried again), the inflated pixels (the
// stored block itself when it is not compressed) and what the encoder holds,
// each buffer with the stock's margin. SIZE_MAX when it cannot be counted.
size_t export_job_cost(const export_job &job);

#endif
