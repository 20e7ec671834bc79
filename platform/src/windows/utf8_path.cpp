/*
 * Converts between UTF-8 text and Windows paths, which hold UTF-16, using the Win32 code-page
 * functions.
 */
#include "quorvel_platform/utf8_path.hpp"

#include <windows.h>

namespace quorvel_platform {

// Without MB_ERR_INVALID_CHARS, both directions put U+FFFD where the input is invalid.
std::filesystem::path path_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  // Each direction first asks for the output size and then converts into a buffer of exactly that
  // size; a size of 0 or less yields an empty result.
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
  return std::filesystem::path(std::move(wide));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  // On Windows the path's native form is already UTF-16, so it is read without a copy. Passing an
  // explicit length means no terminating NUL is counted or written.
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
  return text;
}

}  // namespace quorvel_platform
