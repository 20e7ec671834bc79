// Preloaded into a test's gateway: every fsync and fdatasync of the process takes
// QUORVEL_TEST_SYNC_DELAY_MS milliseconds longer, as on a disk that other programs keep busy.
// Unset or 0: no delay. Never linked into the programs.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

long delay_ms() {
  static const long ms = [] {
    const char* value = std::getenv("QUORVEL_TEST_SYNC_DELAY_MS");
    return value != nullptr ? std::strtol(value, nullptr, 10) : 0L;
  }();
  return ms;
}

void wait_as_a_busy_disk() {
  const long ms = delay_ms();
  if (ms <= 0) return;
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

template <class Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = next_definition<Fn>("fsync");
  const int saved = errno;
  wait_as_a_busy_disk();
  errno = saved;
  return real(fd);
}

int fdatasync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = next_definition<Fn>("fdatasync");
  const int saved = errno;
  wait_as_a_busy_disk();
  errno = saved;
  return real(fd);
}

}  // extern "C"
