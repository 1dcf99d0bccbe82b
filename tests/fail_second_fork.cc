// Preload library for tests: the second fork() of a process fails with
// EAGAIN, every other one is the real fork. Lets a test reach the path of a
// program that handles a failed fork after it already started a child.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

extern "C" pid_t fork() {
  using ForkFn = pid_t (*)();
  static const ForkFn real_fork = reinterpret_cast<ForkFn>(dlsym(RTLD_NEXT, "fork"));
  static int calls = 0;
  if (++calls == 2) {
    usleep(300000);  // time for the first child to start and show itself
    errno = EAGAIN;
    return -1;
  }
  return real_fork();
}
