// Progress bar of VerbamillChain on a terminal: watches the stage counters
// (StageProgress.h) from a thread of its own and redraws one line on
// standard error at most ten times a second.

#ifndef VERBAMILL_CHAIN_PROGRESS_H_
#define VERBAMILL_CHAIN_PROGRESS_H_

// Starts the display on fd, which must be a terminal; color selects ANSI
// colours. Installs a console hook so that stage messages never mix with the
// bar. Does nothing when already started.
void progress_display_start(int fd, bool color);

// Erases the bar, removes the console hook and stops the thread. Safe to
// call when the display is not running, and more than once.
void progress_display_stop();

#endif  // VERBAMILL_CHAIN_PROGRESS_H_
