/*
 * Turns a path into its absolute, lexically normalized form, with any trailing separator dropped
 * so that the last component names the place.
 */
#include "place_path.hpp"

namespace quorvel_platform {

std::expected<std::filesystem::path, OsError> place_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return std::unexpected(os_error(ec));
  // For "/a/b/", normalizing keeps an empty filename, so parent_path gives "/a/b". The root "/"
  // has no relative path and is kept as it is.
  if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
  return full;
}

}  // namespace quorvel_platform
