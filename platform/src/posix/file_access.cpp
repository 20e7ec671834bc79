#include <sys/stat.h>

#include "quorvel_platform/file_access.hpp"

namespace quorvel_platform {

std::expected<bool, OsError> writable_by_non_admins(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_os_error());
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::optional<std::filesystem::path> loaded_library_path(std::string_view /*name*/) {
  return std::nullopt;
}

std::filesystem::path protected_program_dir() {
  return "/opt/quorvel";
}

}  // namespace quorvel_platform
