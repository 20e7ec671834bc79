/*
 * This is an spdlog sink that copies each message into a fixed-size ring under one mutex and
 * leaves the output to a single writer thread, which calls the inner sink outside the lock. When
 * the ring is full, new messages are not queued but counted, and a warning with the count is
 * written ahead of the next record queued or once the ring has emptied. flush() only asks the
 * writer to flush. drain() waits until the ring, the drop count and the writer are all idle, and
 * close() drains, then stops the writer and joins it, or detaches it if the wait ran out.
 */
#include "quorvel_platform/queued_sink.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

namespace quorvel_platform::log {
namespace {

// A record with its texts owned. Slots are reused, so their strings keep their capacity and
// a busy logger stops allocating once the queue has warmed up.
struct Record {
  spdlog::log_clock::time_point time;
  spdlog::level::level_enum level = spdlog::level::info;
  spdlog::source_loc source;
  std::size_t thread_id = 0;
  std::string logger_name;
  std::string payload;
  // Records lost just before this one.
  std::uint64_t dropped_before = 0;
};

}  // namespace

// This is the text of the warning written by State::report; for example, a count of 3 gives
// "Console output stalled: 3 log lines dropped".
std::string dropped_lines_text(std::uint64_t count) {
  return fmt::format("Console output stalled: {} log lines dropped", count);
}

// This state is shared by the sink and the writer thread; every field from mu down is read and
// written only under mu.
struct QueuedSink::State {
  State(spdlog::sink_ptr inner_sink, std::string target, std::size_t capacity)
      : inner(std::move(inner_sink)), report_target(std::move(target)), ring(capacity) {}

  spdlog::sink_ptr inner;
  const std::string report_target;

  std::mutex mu;
  std::condition_variable wake;  // the writer: work, or stop
  std::condition_variable idle;  // drain(): nothing left to write
  std::vector<Record> ring;
  // The oldest record is ring[head], and the next free slot is (head + count) % ring.size(); for
  // example, with size 4, head 3 and count 2 it is slot 1.
  std::size_t head = 0;
  std::size_t count = 0;
  // Records lost since the last one queued; reported after the queue empties.
  std::uint64_t pending_drops = 0;
  // This count is never reset and is what dropped_total() returns.
  std::uint64_t total_drops = 0;
  // busy is true while the writer works outside the lock, so drain() cannot report settled while a
  // line is still on its way to the inner sink.
  bool busy = false;
  bool flush_wanted = false;
  bool stopping = false;

  bool settled() const { return count == 0 && pending_drops == 0 && !busy && !flush_wanted; }

  // The warning is logged under report_target at warn level and stamped with the time it is
  // written, not the time the lines were lost.
  void report(std::uint64_t lost) {
    const std::string text = dropped_lines_text(lost);
    const spdlog::details::log_msg msg(spdlog::log_clock::now(), spdlog::source_loc{},
                                       report_target, spdlog::level::warn, text);
    inner->log(msg);
  }

  void write(const Record& r) {
    spdlog::details::log_msg msg(r.time, r.source, r.logger_name, r.level, r.payload);
    msg.thread_id = r.thread_id;
    inner->log(msg);
  }

  // Each pass takes one piece of work in this order: a queued record, then a bare drop count, then
  // a flush. It returns only when stopping finds none of them left, so a stop still writes out
  // what was queued.
  void run() {
    Record record;
    for (;;) {
      bool have_record = false;
      bool flush = false;
      std::uint64_t lost = 0;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return count > 0 || pending_drops > 0 || flush_wanted || stopping; });
        if (count > 0) {
          // Swapping instead of copying hands the slot the writer's previous strings, so their
          // capacity is reused.
          std::swap(record, ring[head]);
          head = (head + 1) % ring.size();
          --count;
          have_record = true;
        } else if (pending_drops > 0) {
          // These drops have no later record to carry them, so they are reported on their own.
          lost = std::exchange(pending_drops, 0);
        } else if (flush_wanted) {
          flush_wanted = false;
          flush = true;
        } else {
          return;  // stopping, and nothing left
        }
        busy = true;
      }
      // An output that fails loses its line, never the writer.
      try {
        // Drops carried by this record are reported just ahead of it, keeping the warning where
        // the lines went missing.
        if (have_record && record.dropped_before > 0) report(record.dropped_before);
        if (have_record) write(record);
        if (lost > 0) report(lost);
        if (flush) inner->flush();
      } catch (...) {
      }
      // busy is cleared only after the output, so idle waiters see settled() once the work has
      // actually reached the inner sink.
      std::lock_guard lock(mu);
      busy = false;
      if (settled()) idle.notify_all();
    }
  }
};

// A capacity of 0 becomes 1, so the modulo in log() and run() never divides by zero.
QueuedSink::QueuedSink(spdlog::sink_ptr inner, std::string report_target, std::size_t capacity)
    : state_(std::make_shared<State>(std::move(inner), std::move(report_target),
                                     capacity == 0 ? 1 : capacity)) {
  // The writer owns the state too: one left stuck in its output at close outlives the sink.
  std::thread([state = state_] { state->run(); }).swap(writer_);
}

// Destruction waits up to two seconds for queued lines, and the result of close is discarded.
QueuedSink::~QueuedSink() {
  (void)close(std::chrono::seconds(2));
}

void QueuedSink::log(const spdlog::details::log_msg& msg) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // After close, messages are neither queued nor counted as dropped.
    if (s.stopping) return;
    // When the ring is full, the new message is lost and counted; the oldest queued record is
    // never overwritten.
    if (s.count == s.ring.size()) {
      ++s.pending_drops;
      ++s.total_drops;
      return;
    }
    Record& slot = s.ring[(s.head + s.count) % s.ring.size()];
    slot.time = msg.time;
    slot.level = msg.level;
    slot.source = msg.source;
    slot.thread_id = msg.thread_id;
    // assign keeps the slot's existing string capacity, so warm slots do not allocate.
    slot.logger_name.assign(msg.logger_name.data(), msg.logger_name.size());
    slot.payload.assign(msg.payload.data(), msg.payload.size());
    // The pending drops move onto this record; for example, two messages lost and then this one
    // give a warning of 2, then this line.
    slot.dropped_before = std::exchange(s.pending_drops, 0);
    ++s.count;
  }
  // The writer is notified after the lock is released, so it does not wake only to block on mu.
  s.wake.notify_one();
}

void QueuedSink::flush() {
  {
    std::lock_guard lock(state_->mu);
    // A flush requested after close is ignored.
    if (state_->stopping) return;
    state_->flush_wanted = true;
  }
  state_->wake.notify_one();
}

// These two calls go straight to the inner sink on the caller's thread, not through the queue.
void QueuedSink::set_pattern(const std::string& pattern) {
  state_->inner->set_pattern(pattern);
}

void QueuedSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  state_->inner->set_formatter(std::move(formatter));
}

bool QueuedSink::drain(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mu);
  // The result is false if the wait ends before settled() holds.
  return state_->idle.wait_for(lock, wait, [&] { return state_->settled(); });
}

bool QueuedSink::close(std::chrono::milliseconds wait) {
  {
    // Closed before: the wait has been spent once already.
    std::lock_guard lock(state_->mu);
    // A second close does not wait again; it only reports whether the writer has settled since.
    if (state_->stopping) return state_->settled();
  }
  const bool drained = drain(wait);
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (writer_.joinable()) {
    // A writer still busy after the wait is detached rather than joined, so close never blocks for
    // longer than wait.
    if (drained)
      writer_.join();
    else
      writer_.detach();
  }
  return drained;
}

std::uint64_t QueuedSink::dropped_total() const {
  std::lock_guard lock(state_->mu);
  return state_->total_drops;
}

}  // namespace quorvel_platform::log
