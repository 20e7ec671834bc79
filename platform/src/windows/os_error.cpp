/*
 * Turns an error code into an OsError that carries the code and readable text. Win32 codes get the
 * system's message, converted from UTF-16 to UTF-8 and stripped of trailing line breaks and
 * spaces. Other error_code categories use the standard library's message. The last-error helpers
 * read the thread's Win32 or Winsock error and pass it through the same path.
 */
#include <winsock2.h>

#include <windows.h>

#include <string>

#include "quorvel_platform/os_error.hpp"

namespace quorvel_platform {
namespace {

std::string utf8(const wchar_t* text, int length) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  // A size of 0 or less means nothing could be converted, so the result is an empty string, which
  // os_error then replaces with its fallback text.
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

OsError os_error(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = utf8(buffer, static_cast<int>(length));
  // The buffer was allocated by FormatMessageW because of FORMAT_MESSAGE_ALLOCATE_BUFFER, so it is
  // released with LocalFree whether or not conversion succeeded.
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "Unknown error";
  return {code, std::move(text)};
}

// The standard library keeps Win32 errors in system_category, whose text it does not always
// take from the system; C runtime errors (generic_category) it renders itself.
OsError os_error(const std::error_code& code) {
  if (code.category() == std::system_category()) return os_error(code.value());
  return {code.value(), code.message()};
}

OsError last_os_error() {
  return os_error(static_cast<int>(GetLastError()));
}

OsError last_socket_error() {
  return os_error(WSAGetLastError());
}

}  // namespace quorvel_platform
