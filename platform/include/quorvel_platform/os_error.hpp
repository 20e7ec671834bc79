#pragma once
// An operating-system failure as a value: the system's error number and its own text.
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace quorvel_platform {

struct OsError {
  int code;          // errno on POSIX, the Win32 or Winsock error number on Windows
  std::string text;  // the system's message for `code`, without a trailing line break
};

// "Address already in use (os error 98)"
std::string to_string(const OsError& e);

// The error the calling thread's last failed system call left behind (errno, GetLastError).
OsError last_os_error();
// The error of the calling thread's last failed socket call (errno, WSAGetLastError).
OsError last_socket_error();
// The system's text for one error number of the kind last_os_error reports.
OsError os_error(int code);
// The same for an error the standard library reported (file system, threads).
OsError os_error(const std::error_code& code);

}  // namespace quorvel_platform

template <>
struct fmt::formatter<quorvel_platform::OsError> : fmt::formatter<std::string> {
  auto format(const quorvel_platform::OsError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(quorvel_platform::to_string(e), ctx);
  }
};
