/*
 * Gathers log messages in memory for tests. The constructor adds a Sink to the platform's shared
 * sink list and sets the log level, and the destructor removes it and sets the level to info. Each
 * query copies the records under the sink's mutex and searches that copy by substring, so it never
 * holds the lock while matching.
 */
#include "quorvel_testing/log_capture.hpp"

#include "quorvel_platform/log.hpp"

namespace quorvel_testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> snapshot() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held, so the push needs no lock of its own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                        std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
  quorvel_platform::log::sinks()->add_sink(sink_);
  quorvel_platform::log::set_level(level);
}

LogCapture::~LogCapture() {
  quorvel_platform::log::sinks()->remove_sink(sink_);
  // Sets info whatever the level was before this capture began.
  quorvel_platform::log::set_level(spdlog::level::info);
}

std::vector<LogRecord> LogCapture::records() const {
  return sink_->snapshot();
}

bool LogCapture::contains(const std::string& needle) const {
  // Goes through count, so every record is scanned even after the first match.
  return count(needle) > 0;
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& needle) const {
  for (const auto& r : records())
    if (r.level == level && r.text.find(needle) != std::string::npos) return true;
  return false;
}

std::size_t LogCapture::count(const std::string& needle) const {
  std::size_t n = 0;
  for (const auto& r : records())
    if (r.text.find(needle) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  sink_->reset();
}

}  // namespace quorvel_testing
