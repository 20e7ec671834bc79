#pragma once
// The service's data folder: `Quorvel` inside the folder the `ProgramData` environment
// variable names, and the folders created for the service's own files.
#include <expected>
#include <filesystem>

#include "quorvel_platform/os_error.hpp"

namespace quorvel_platform {

// `ProgramData` joined with "Quorvel", taken unchanged (an empty value gives the relative
// folder "Quorvel"). When the variable is unset or not valid Unicode: C:\ProgramData on
// Windows, /var/lib on POSIX. Creates nothing.
std::filesystem::path data_dir();
// data_dir() joined with "config.json". Creates nothing.
std::filesystem::path config_path();

// Creates `dir` and every missing folder above it. Each folder created here lets only
// Administrators and SYSTEM (POSIX: its owner) write and everyone else read, so that no
// ordinary user can plant files where the service renames and deletes them. Folders that
// exist already are left as they are.
std::expected<void, OsError> create_service_dirs(const std::filesystem::path& dir);

// Gives `dir`, an existing folder that someone else may have made or opened up, the rights of a
// folder create_service_dirs makes, with Administrators (POSIX: the user running the program)
// as its owner, replacing what it had; what it holds inherits them. A link (junction or
// symbolic link) is refused: the change would land on its target.
std::expected<void, OsError> secure_service_dir(const std::filesystem::path& dir);

}  // namespace quorvel_platform
