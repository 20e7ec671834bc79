#pragma once
// Ctrl+C stop of the console modes: a console event raises CTRL_C_FLAG, and a watcher
// thread carries it over into `running`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace quorvel_service {

inline constexpr std::chrono::milliseconds CTRL_C_POLL_INTERVAL{100};

// 1 while a console event has come and not yet been passed on to `running`.
extern std::atomic<std::uint8_t> CTRL_C_FLAG;

// Registers console_ctrl_handler and starts the detached watcher thread, which keeps
// `running` for the rest of the process. Ends the program with "failed to spawn thread"
// when the thread cannot be started.
void install_ctrl_c_handler(std::shared_ptr<std::atomic<bool>> running,
                            std::chrono::milliseconds poll_interval);

// Every console event alike: stores 1 into CTRL_C_FLAG and answers TRUE (handled), so
// neither a later handler nor the system's default one runs.
int console_ctrl_handler(std::uint32_t control_type);

// The watcher thread's body: takes CTRL_C_FLAG from 1 to 0 at once and after every sleep of
// `poll_interval`, storing false into `running` when it did.
[[noreturn]] void ctrl_c_watcher(std::shared_ptr<std::atomic<bool>> running,
                                 std::chrono::milliseconds poll_interval);

}  // namespace quorvel_service
