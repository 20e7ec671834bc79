#pragma once
// What the POSIX and Windows judgements of a place have in common: the path they walk.

#include <expected>
#include <filesystem>

#include "quorvel_platform/os_error.hpp"

namespace quorvel_platform {

// `path` absolute, with no "." or "..", and without a trailing separator, so that its last part
// names the place itself.
std::expected<std::filesystem::path, OsError> place_path(const std::filesystem::path& path);

}  // namespace quorvel_platform
