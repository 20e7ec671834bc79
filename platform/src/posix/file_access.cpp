#include <sys/stat.h>
#include <unistd.h>

#include "quorvel_platform/file_access.hpp"

namespace quorvel_platform {
namespace {

// The stand-in's administrators: root, and whoever runs the program (the service runs as them).
bool trusted_owner(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, OsError> changeable_by_others(
    const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  for (std::filesystem::path at = full;; at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0) return std::unexpected(last_os_error());
    const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Above it, a sticky folder (/tmp) lets others add entries but not rename anyone else's.
    const bool others_change =
        at == full ? others_write : others_write && (info.st_mode & S_ISVTX) == 0;
    if (!trusted_owner(info.st_uid) || others_change) return at;
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  return std::nullopt;
}

std::optional<std::string_view> bundled_library() {
  return std::nullopt;
}

void restrict_library_search() {}

std::filesystem::path protected_program_dir() {
  return "/opt/quorvel";
}

}  // namespace quorvel_platform
