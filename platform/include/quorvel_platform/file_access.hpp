#pragma once
// Who besides SYSTEM, Administrators and TrustedInstaller may change a file or folder: what a
// program that runs as LocalSystem must not be started from, nor take its settings from.
// Windows reads owners and DACLs; the POSIX stand-in takes root and the user running the
// program as those accounts and reads owners and the group and other write bits.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "quorvel_platform/os_error.hpp"

namespace quorvel_platform {

// The first of `path` and the folders above it (nearest first) through which someone else
// can change `path`, none when nobody can. `path` itself counts when another owns it or may
// write or append to it, add or delete what it holds, delete it, or change its permissions
// or owner; a folder above when another owns it, may delete or rename the folder below it,
// delete itself, or change its permissions or owner.
std::expected<std::optional<std::filesystem::path>, OsError> changeable_by_others(
    const std::filesystem::path& path);

#ifdef _WIN32
// The same judgement on security descriptors read already (owner and DACL, absolute or
// self-relative): chain[0] of the file or folder, then those of the folders above it. The
// index of the first at fault.
std::expected<std::optional<std::size_t>, OsError> first_changeable(std::span<void* const> chain);
#endif

// The library the programs load from their own folder and nowhere else (libusb-1.0.dll);
// none on POSIX, where it comes from the system's library folders.
std::optional<std::string_view> bundled_library();

// Makes every DLL the process loads from here on come from the program's own folder or
// System32, never from the current folder or PATH. Called first thing in main, before
// libusb-1.0.dll (delay-loaded) is touched. Nothing to do on POSIX.
void restrict_library_search();

// Where a program that runs as a service belongs: a folder under Program Files, which only
// administrators can change.
std::filesystem::path protected_program_dir();

}  // namespace quorvel_platform
