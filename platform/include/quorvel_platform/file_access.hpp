#pragma once
// Who besides administrators may change a file or folder: what a program that runs as
// LocalSystem must not be started from. Windows reads the file's DACL for the groups every
// local user belongs to (Users, Authenticated Users, Everyone); the POSIX stand-in reads the
// group and other write bits.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quorvel_platform/os_error.hpp"

namespace quorvel_platform {

// True when those users may write or append to `path`, delete what a folder holds, or change
// its permissions or owner.
std::expected<bool, OsError> writable_by_non_admins(const std::filesystem::path& path);

// The file of a library the process has loaded by `name` (libusb-1.0.dll); none where it is
// not loaded, and on POSIX, where it comes from the system's own library folders.
std::optional<std::filesystem::path> loaded_library_path(std::string_view name);

// Where a program that runs as a service belongs: a folder under Program Files, which only
// administrators can change.
std::filesystem::path protected_program_dir();

}  // namespace quorvel_platform
