#pragma once
// Collects the log records of every target while it lives, for tests that pin log lines.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace quorvel_testing {

struct LogRecord {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // True when some record's text contains `needle` (and has `level`, when given).
  bool contains(const std::string& needle) const;
  bool contains(spdlog::level::level_enum level, const std::string& needle) const;
  std::size_t count(const std::string& needle) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace quorvel_testing
