/*
 * Runs a reader thread that calls the source into one reusable buffer and copies each non-empty
 * read into a bounded queue guarded by one mutex, waking takers through arrived_ and the reader
 * through space_. The reader blocks while CAPACITY frames wait, and resumes only when take drains
 * a full queue. A source failure is stored and ends the thread. An armed alarm is disarmed and
 * rung once per arrival or failure, outside the lock. arm_alarm refuses while frames or a failure
 * already wait, since no later arrival would ring for them.
 */
#include "link_receiver.hpp"

#include <utility>

namespace quorvel_api {

FrameReceiver::FrameReceiver(Source source, std::size_t buffer_size)
    : source_(std::move(source)), buffer_size_(buffer_size), thread_([this] { run(); }) {}

FrameReceiver::~FrameReceiver() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // Wakes a reader blocked on a full queue; join then waits for any source call under way to
  // return before stop_ is seen.
  space_.notify_all();
  thread_.join();
}

void FrameReceiver::run() {
  std::vector<std::uint8_t> buffer(buffer_size_);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Checked before each read, so the reader blocks while CAPACITY frames wait, and a stop set
      // by the destructor is seen here once the previous source call has returned.
      space_.wait(lock, [this] { return stop_ || frames_.size() < CAPACITY; });
      if (stop_) return;
    }
    auto got = source_(buffer);
    std::unique_lock lock(mu_);
    if (!got) {
      failure_ = std::move(got.error());
      arrived_.notify_all();
      ring_if_armed(lock);
      return;
    }
    // A zero-length read is the device's receive time-out: nothing is queued and the loop checks
    // the queue and stop_ again.
    if (*got == 0) continue;
    // Only the first *got bytes of the reused buffer are copied; the buffer itself stays for the
    // next read.
    frames_.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    arrived_.notify_all();
    ring_if_armed(lock);
  }
}

void FrameReceiver::ring_if_armed(std::unique_lock<std::mutex>& lock) {
  if (!armed_ || !alarm_) return;
  armed_ = false;
  // Rung without the lock: the alarm does I/O, and the engine may be taking frames meanwhile.
  lock.unlock();
  alarm_();
}

void FrameReceiver::set_alarm(std::function<void()> alarm) {
  std::lock_guard lock(mu_);
  alarm_ = std::move(alarm);
}

bool FrameReceiver::arm_alarm() {
  std::lock_guard lock(mu_);
  if (!frames_.empty() || failure_) return false;
  armed_ = true;
  return true;
}

void FrameReceiver::disarm_alarm() {
  std::lock_guard lock(mu_);
  armed_ = false;
}

std::expected<void, ApiError> FrameReceiver::take(std::vector<std::vector<std::uint8_t>>& frames,
                                                  std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (wait > std::chrono::milliseconds::zero())
    arrived_.wait_for(lock, wait, [this] { return !frames_.empty() || failure_.has_value(); });
  // Checked before draining, because only a full queue can have the reader waiting on space_.
  const bool was_full = frames_.size() >= CAPACITY;
  for (auto& frame : frames_) frames.push_back(std::move(frame));
  frames_.clear();
  if (was_full) space_.notify_all();
  if (failure_ && frames.empty()) return std::unexpected(*std::exchange(failure_, std::nullopt));
  return {};
}

bool FrameReceiver::has_frames() {
  std::lock_guard lock(mu_);
  return !frames_.empty() || failure_.has_value();
}

}  // namespace quorvel_api
