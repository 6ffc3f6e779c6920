// The platform unit, interrupts: what ends a run from outside (a signal, the
// console's Ctrl+C or its closing) removes the temporary files that
// plat_replace_file (files.h) is writing before the process ends.
#ifndef PLATFORM_INTERRUPTS_H
#define PLATFORM_INTERRUPTS_H

// Puts in place what plat_replace_file relies on, once, before the run
// prints anything: every catchable signal that would end the process removes
// the temporary files first; the file-size limit's signal and the broken
// pipe's are ignored, so that a console that went away (`| head -1`) stops no
// extraction and only the text still to be printed is lost. A signal that
// is ignored (nohup) or already has a handler keeps it. On Windows the
// console control handler. plat_replace_file also calls it.
void plat_guard_signals();
// Removes every temporary file that plat_replace_file is writing right now,
// and from then on no new one is made: what an interrupt does before the run
// ends. Safe in a signal handler and a console control handler.
void plat_remove_temporary_files();

#endif
