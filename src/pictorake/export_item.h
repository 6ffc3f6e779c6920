// One image item of a map read into an export job: its words, its name and,
// for an embedded image, its stored pixel block, each step with the reason
// why the image cannot be written when it cannot.
#ifndef PICTORAKE_EXPORT_ITEM_H
#define PICTORAKE_EXPORT_ITEM_H

#include <base/system.h>

#include <cstddef>
#include <string>

class CDataFileReader;

// Printed in place of an image name that cannot be read.
#define EXPORT_UNREADABLE_NAME "?"

// One image item on its way through the export. The reading thread fills in
// everything up to `cost`; a worker then owns the buffers and sets the
// outcome, which the reading thread takes only once `done` is set (under the
// pipeline's lock).
struct export_job
{
	bool external = false; // an external image: listed, never written
	std::string name = EXPORT_UNREADABLE_NAME; // the file name made of the stored name
	unsigned width = 0;
	unsigned height = 0;
	int pixel_index = -1; // data index of the pixel block
	unsigned char *stored = nullptr; // the block as stored, from mem_alloc_debug
	int stored_size = 0;
	int loaded_size = 0; // the size of the pixels once inflated
	bool compressed = false;
	std::string png_path; // absolute path of the PNG to write
	size_t cost = 0; // estimated bytes in flight, see export_job_cost

	bool done = false; // the outcome below is set
	bool completed = false; // the PNG was written
	std::string reason; // why the image was not written

	export_job() = default;
	export_job(const export_job &) = delete;
	export_job &operator=(const export_job &) = delete;
	~export_job() { mem_free(stored); }
};

// Reads item `index` (of the image type) of `reader`: its words and name.
// False when the image cannot even be tried, with the reason in `job->reason`
// for an embedded one; an external image is read in full and returns true.
bool export_read_item(CDataFileReader *reader, int index, export_job *job);

// Reads the stored pixel block of an embedded image read by export_read_item
// and checks it holds the picture. False with the reason set when it does not;
// the block may then be set (`reader->Error()` tells a lack of memory).
bool export_read_pixels(CDataFileReader *reader, export_job *job);

// Memory an image holds while in flight: its stored block (kept until the
// image is done, so that it can be tried again), the inflated pixels (the
// stored block itself when it is not compressed) and what the encoder holds.
// SIZE_MAX when it cannot be counted.
size_t export_job_cost(CDataFileReader *reader, const export_job &job);

#endif
