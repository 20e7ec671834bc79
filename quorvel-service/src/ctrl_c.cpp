#include "quorvel_service/ctrl_c.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "quorvel_platform/console_stop.hpp"
#include "quorvel_platform/os_error.hpp"

namespace quorvel_service {

std::atomic<std::uint8_t> CTRL_C_FLAG{0};
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

int console_ctrl_handler(std::uint32_t /*control_type*/) {
  CTRL_C_FLAG.store(1);
  return 1;
}

void ctrl_c_watcher(std::shared_ptr<std::atomic<bool>> running,
                    std::chrono::milliseconds poll_interval) {
  for (;;) {
    std::uint8_t pending = 1;
    if (CTRL_C_FLAG.compare_exchange_strong(pending, 0)) running->store(false);
    std::this_thread::sleep_for(poll_interval);
  }
}

void install_ctrl_c_handler(std::shared_ptr<std::atomic<bool>> running,
                            std::chrono::milliseconds poll_interval) {
  // Without the handler the system's default Ctrl+C handling (ending the process) stays.
  (void)quorvel_platform::add_console_stop_handler(console_ctrl_handler);
  try {
    std::thread(ctrl_c_watcher, std::move(running), poll_interval).detach();
  } catch (const std::system_error& e) {
    // Without the watcher nothing could ever stop the engine from the console.
    fmt::print(stderr, "failed to spawn thread: {}\n",
               quorvel_platform::to_string(quorvel_platform::os_error(e.code())));
    std::fflush(stderr);
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace quorvel_service
