/*
 * Puts the Terminal interface onto the C standard streams. Writes flush on every newline, so
 * complete lines leave at once, and failures of stdout surface only through flush_out.
 */
#include "terminal.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "quorvel_platform/os_error.hpp"

namespace quorvel_gateway {
namespace {

// errno of the C runtime, on every platform.
std::string errno_text(int code) {
  return quorvel_platform::to_string(
      quorvel_platform::os_error(std::error_code(code, std::generic_category())));
}

void write_to(std::FILE* stream, std::string_view text) {
  // Failures to write show at the next flush_out (standard output) or nowhere (standard error).
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  if (text.find('\n') != std::string_view::npos) (void)std::fflush(stream);
}

}  // namespace

void StdioTerminal::write_out(std::string_view text) {
  write_to(stdout, text);
}

void StdioTerminal::write_err(std::string_view text) {
  write_to(stderr, text);
}

std::expected<void, std::string> StdioTerminal::flush_out() {
  // Cleared first so that the code reported belongs to this flush, not to an earlier call.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    const int code = errno;
    // Clears the error flag so that a later flush reports only new failures.
    std::clearerr(stdout);
    return std::unexpected(errno_text(code));
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> StdioTerminal::read_line() {
  std::string line;
  errno = 0;
  for (;;) {
    const int c = std::fgetc(stdin);
    // A partial last line without a newline is still returned; only EOF on an empty line gives
    // none.
    if (c == EOF) {
      if (std::ferror(stdin) != 0) {
        const int code = errno;
        std::clearerr(stdin);
        return std::unexpected(errno_text(code));
      }
      if (line.empty()) return std::nullopt;
      return line;
    }
    // Only '\n' ends a line, so a '\r' before it stays in the returned text.
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
}

}  // namespace quorvel_gateway
