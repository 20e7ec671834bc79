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

// Renames `dir` (a link in its place is renamed itself, never its target) to the first free
// name "<dir>.old-N" beside it, N counting from 1, and returns that name. Whatever others
// opened or planted in it goes with it, so that a folder made afresh in its place holds
// nothing of theirs.
std::expected<std::filesystem::path, OsError> move_aside(const std::filesystem::path& dir);

}  // namespace quorvel_platform
