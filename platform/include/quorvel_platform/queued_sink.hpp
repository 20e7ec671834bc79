#pragma once
// A log sink that never makes the logging thread wait for its output: records go through a
// bounded queue to a writer thread of its own, which hands them to the real sink. A console
// held by a mouse selection or a pipe that nobody reads then stalls only that writer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <spdlog/sinks/sink.h>

namespace quorvel_platform::log {

// The Warn record that stands for the records lost while the queue was full.
std::string dropped_lines_text(std::uint64_t count);

class QueuedSink final : public spdlog::sinks::sink {
 public:
  // Enough for a few seconds of Info records, and for bursts of Debug ones.
  static constexpr std::size_t DEFAULT_CAPACITY = 4096;

  // `report_target` names the target of the dropped-lines record.
  QueuedSink(spdlog::sink_ptr inner, std::string report_target,
             std::size_t capacity = DEFAULT_CAPACITY);
  ~QueuedSink() override;
  QueuedSink(const QueuedSink&) = delete;
  QueuedSink& operator=(const QueuedSink&) = delete;

  // Queues the record, or drops and counts it when the queue is full; never waits for output.
  // Once the writer catches up, the count goes out as one Warn record in the lost ones' place.
  void log(const spdlog::details::log_msg& msg) override;
  // The writer flushes the real sink when it gets there.
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Waits up to `wait` until everything queued so far has been written. True when it has.
  bool drain(std::chrono::milliseconds wait);
  // Drains within `wait`, then stops the writer; later records are dropped. A writer still
  // stuck in its output after the wait is left to end with the process.
  bool close(std::chrono::milliseconds wait);

  // Records dropped since the start, reported or not.
  std::uint64_t dropped_total() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread writer_;
};

}  // namespace quorvel_platform::log
