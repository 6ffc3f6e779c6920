// The image export of one map: every embedded image of an open container
// written as a PNG into <Extracted>/<output folder>/, every external image
// listed by name, and the map's result on the console and, when images failed,
// in an error box.
//
// The pixel blocks are inflated, encoded and written on the worker threads of
// a work_pool; the calling thread reads the items and the stored blocks and
// prints every line in item order as its result becomes known, so the console
// and the files are the same whatever the number of threads.
#ifndef PICTORAKE_EXPORT_H
#define PICTORAKE_EXPORT_H

#include "export_target.h"

#include <platform/desktop.h>

#include <cstddef>
#include <string>

class CDataFileReader;
class work_pool;

// Size of the fixed name and message buffers: 254 characters and the zero.
constexpr int EXPORT_NAME_SIZE = 255;

// Work in flight is bounded by bytes and by count: an image is handed to the
// workers only while the estimated memory of all images in flight (each one's
// stored block, pixels and what the encoder holds) and the buffers the run
// keeps for reuse stay within the budget, and at most this many images per
// worker are in flight. An image larger than the whole budget still goes,
// alone. An image whose memory or file descriptors cannot be had (under an
// address-space or a file limit, say) gives back all it holds and waits until
// no other image is being processed; then it is read again from its map and
// tried alone, with everything the run keeps given back; only a try alone
// fails it.
constexpr size_t EXPORT_IN_FLIGHT_BUDGET = size_t(256) << 20;
constexpr int EXPORT_IMAGES_PER_WORKER = 4;
// The run's encoded pictures, kept for the copies that later images hold,
// take at most this part of the budget (a quarter); those that have served no
// copy give way to the images in flight, those that have are counted in the
// budget (picture_cache.h).
constexpr size_t EXPORT_CACHE_SHARE = 4;

// Room reserved in every image's reason, so that one can be set where memory
// has run out (export_reason_in_place).
constexpr size_t EXPORT_REASON_ROOM = 64;

// The compiler checks export_format's arguments against its format string,
// as it does printf's, where it can.
#if defined(__GNUC__)
#define EXPORT_FORMAT_CHECKED __attribute__((format(printf, 2, 3)))
#else
#define EXPORT_FORMAT_CHECKED
#endif

// The bounded formatter of the name and message buffers: writes at most 254
// bytes of the formatted text into `buffer` (EXPORT_NAME_SIZE bytes), never
// the start of a UTF-8 character without its end, and always the
// terminating zero.
EXPORT_FORMAT_CHECKED void export_format(char *buffer, const char *format, ...);

// What one export reads.
struct export_input
{
	// The absolute Extracted folder, with a trailing separator.
	std::string extracted_folder;
	// The map's file name, extension on (at most 254 characters).
	std::string map_file_name;
	// The map's path, absolute: an image whose memory could not be had is read
	// again from it.
	std::string map_path;
	// Owner of the error box.
	plat_window console = nullptr;
};

// What one export leaves for the closing action.
struct export_result
{
	// Images written, and embedded images that could not be written.
	int exported = 0;
	int failed = 0;
	// The map's file name without its extension.
	std::string map_name;
	// The folder inside Extracted meant to receive the images: the map name,
	// or EXPORT_FALLBACK_FOLDER.
	std::string output_folder;
};

// The map's file name without its extension: up to its last '.', or all of it.
std::string export_map_name(const std::string &map_file_name);

struct export_pipeline_state;

// The exports of one run, one map after another, with the work of several
// maps in flight at once. The console text, the error boxes and the folders
// removed come in the order of the calls, exactly as a run of one map at a
// time gives them; a map's end (its not-found text, the removal of an empty
// output folder, its error text and box) waits until its images are done.
class export_pipeline
{
public:
	explicit export_pipeline(work_pool *pool, size_t in_flight_budget = EXPORT_IN_FLIGHT_BUDGET);
	// Finishes everything queued.
	~export_pipeline();
	export_pipeline(const export_pipeline &) = delete;
	export_pipeline &operator=(const export_pipeline &) = delete;

	// Text for standard output, printed after everything queued before it.
	void print(const std::string &text);
	// Why a map failed, on standard error as report_map_failure writes it,
	// after everything queued before it.
	void report_map_failure(const std::string &map_file_name, const std::string &reason);
	// One line for standard error, after everything queued before it.
	void report_line(const std::string &line);
	// Queues the export of the map open in `reader`: its items and stored
	// blocks are read before this returns, so the reader may then be closed.
	// Extracted and the output folder are made through absolute paths; the
	// current directory is not changed.
	void export_map(CDataFileReader *reader, const export_input &input);
	// Waits until everything queued is printed and done; standard output is
	// flushed. The result of the last export_map.
	export_result finish();
	// Waits until no image is in flight, and gives back what the run keeps
	// (buffers, pictures, the workers' states): for a step that failed for
	// want of memory or of file descriptors, to be tried again. Prints
	// nothing; never throws.
	void release_memory();
	// Where memory has run out and the run cannot go on (std::bad_alloc left
	// a call above): the images queued that never went in flight end as not
	// written, and those in flight are let end, printed while printing is
	// possible. Never throws.
	void abandon();
	// Images written, and embedded images not written, by every export_map
	// finished so far.
	int exported_in_run() const;
	int failed_in_run() const;
	// The most bytes the images in flight have been estimated to hold at once
	// so far; never more than the budget unless one image alone passes it.
	size_t peak_bytes_in_flight() const;

private:
	export_pipeline_state *m_state;
};

// One map's export on its own: export_map and finish.
export_result export_map_images(CDataFileReader *reader, const export_input &input, work_pool *pool);

#endif
