#pragma once
// The console the program talks to: standard output and error, and lines from standard input.
// The program's logic writes through this seam so that tests can play the operator.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel_gateway {

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual void write_out(std::string_view text) = 0;
  virtual void write_err(std::string_view text) = 0;
  // The system's error text when standard output cannot be flushed.
  virtual std::expected<void, std::string> flush_out() = 0;
  // One line without its line end; none at the end of input; the system's error text when
  // reading fails.
  virtual std::expected<std::optional<std::string>, std::string> read_line() = 0;
};

// The process's own standard streams. Output is line-buffered on every platform, so a line
// reaches a pipe as soon as it is complete.
class StdioTerminal final : public Terminal {
 public:
  void write_out(std::string_view text) override;
  void write_err(std::string_view text) override;
  std::expected<void, std::string> flush_out() override;
  std::expected<std::optional<std::string>, std::string> read_line() override;
};

}  // namespace quorvel_gateway
