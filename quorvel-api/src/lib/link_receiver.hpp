#pragma once
// The adapter's receive wait on a thread of its own: it reads frames as they come and hands them
// to the engine through one small queue, so that a loop turn never waits on the adapter while it
// has other work, and wakes as soon as a frame arrives when it has none.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "quorvel_api/error.hpp"

namespace quorvel_api {

class FrameReceiver {
 public:
  // One received Ethernet frame into the buffer: its length, 0 when nothing arrived within the
  // device's receive time-out, or the failure that ends reading.
  using Source = std::function<std::expected<std::size_t, ApiError>(std::span<std::uint8_t>)>;

  // Frames waiting beyond this hold the reader back, so a stalled engine bounds the memory.
  static constexpr std::size_t CAPACITY = 4096;

  FrameReceiver(Source source, std::size_t buffer_size);
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  ~FrameReceiver();

  // Moves every waiting frame to the back of `frames`, waiting up to `wait` for the first.
  // A read failure comes once, after the frames that preceded it; the reader then stops.
  std::expected<void, ApiError> take(std::vector<std::vector<std::uint8_t>>& frames,
                                     std::chrono::milliseconds wait);
  bool has_frames();

  // While armed, the reader calls `alarm` once when a frame or a failure arrives, so that an
  // engine waiting on something else (its socket) wakes up. Called from the reader's thread.
  void set_alarm(std::function<void()> alarm);
  // False, and not armed, when frames are already waiting.
  bool arm_alarm();
  void disarm_alarm();

 private:
  void ring_if_armed(std::unique_lock<std::mutex>& lock);
  void run();

  Source source_;
  std::size_t buffer_size_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::condition_variable space_;
  std::deque<std::vector<std::uint8_t>> frames_;
  std::optional<ApiError> failure_;
  std::function<void()> alarm_;
  bool armed_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything it uses exists
};

}  // namespace quorvel_api
