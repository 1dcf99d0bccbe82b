// The last word of a program whose memory ran out where no step of it
// could say so: a std::bad_alloc that came up to main. Every program
// catches it there (its steps report their own failures to allocate) and
// ends through this, with one line instead of an abort.

#ifndef VERBAMILL_REDUCER_OUTOFMEMORY_H_
#define VERBAMILL_REDUCER_OUTOFMEMORY_H_

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "FileIo.h"
#include "WorkFiles.h"

// What follows the program's name on the line.
inline constexpr char kOutOfMemoryText[] = ": out of memory\n";

// Writes "<program>: out of memory" on standard error, allocating nothing.
inline void say_out_of_memory(const char *program) {
  workfiles::write_full(STDERR_FILENO, program, std::strlen(program));
  workfiles::write_full(STDERR_FILENO, kOutOfMemoryText, sizeof kOutOfMemoryText - 1);
}

// say_out_of_memory, then ends the process with status through exit: the
// exit handlers remove the temporaries still registered (Cleanup.h), so
// that nothing unfinished is left and an earlier result stays as it was.
[[noreturn]] inline void exit_out_of_memory(const char *program, int status) {
  say_out_of_memory(program);
  std::exit(status);
}

#endif  // VERBAMILL_REDUCER_OUTOFMEMORY_H_
