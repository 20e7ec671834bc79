/*
 * Picks the root folder for the program's data, builds a service's chain of folders with an exact
 * 0755 mode, and moves an old folder aside under a free numbered name. The root comes from the
 * ProgramData environment variable only when it holds valid UTF-8, and from /var/lib otherwise.
 * The UTF-8 check decodes each sequence and accepts only Unicode scalar values.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quorvel_platform/data_dir.hpp"

namespace quorvel_platform {
namespace {

// Names "<dir>.old-1" and on tried before a move aside gives up.
constexpr int MOVE_ASIDE_TRIES = 100;

// Empty text passes. Lead bytes C0, C1 and F5 to FF are rejected before any decoding.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    // The lead and its `extra` continuation bytes must all fit. For example, a 5-byte text with a
    // three-byte lead at i = 3 has 5 - 3 = 2 <= 2 and fails, because only one byte follows the
    // lead.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode scalar values.
    const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    // `smallest` is indexed by `extra`. For example, E0 80 80 decodes to 0, which is below 0x800,
    // so it is rejected as overlong.
    if (code < smallest[extra] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::filesystem::path data_dir() {
  const char* value = std::getenv("ProgramData");
  // An unset or non-UTF-8 ProgramData falls back to /var/lib, giving /var/lib/Quorvel.
  const std::filesystem::path root = value != nullptr && is_valid_utf8(value)
                                         ? std::filesystem::path(value)
                                         : std::filesystem::path("/var/lib");
  return root / "Quorvel";
}

std::expected<void, OsError> create_service_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    if (part.empty()) continue;
    prefix /= part;
    struct stat info {};
    // stat follows links, so a link to a directory counts as an existing directory. Any other
    // existing non-directory stops the walk with ENOTDIR.
    if (::stat(prefix.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error(ENOTDIR));
      continue;
    }
    // Any stat failure other than a missing entry is returned as it is.
    if (errno != ENOENT) return std::unexpected(last_os_error());
    if (::mkdir(prefix.c_str(), 0755) != 0) {
      if (errno != EEXIST) return std::unexpected(last_os_error());
      continue;  // made by someone else meanwhile
    }
    // The process's umask may have narrowed the mode; readers need it exactly.
    if (::chmod(prefix.c_str(), 0755) != 0) return std::unexpected(last_os_error());
  }
  return {};
}

std::expected<std::filesystem::path, OsError> move_aside(const std::filesystem::path& dir) {
  // Tries "<dir>.old-1" through "<dir>.old-100" in order. Only EEXIST moves on to the next number;
  // once every name is taken, the result is EEXIST.
  for (int n = 1; n <= MOVE_ASIDE_TRIES; ++n) {
    std::filesystem::path aside = dir;
    aside += ".old-" + std::to_string(n);
    // A plain rename would replace an empty folder of that name.
    if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return aside;
    if (errno != EEXIST) return std::unexpected(last_os_error());
  }
  return std::unexpected(os_error(EEXIST));
}

}  // namespace quorvel_platform
