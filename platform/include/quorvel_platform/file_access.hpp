#pragma once
// Who besides SYSTEM, Administrators and TrustedInstaller may change a file or folder: what a
// program that runs as LocalSystem must not be started from, nor take its settings from.
// Windows reads owners and DACLs; the POSIX stand-in takes root and the user running the
// program as those accounts and reads owners and the group and other write bits.
#include <cstddef>
#include <cstdint>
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

// Why a place cannot hold what the service runs on: others can change it, or it or a folder
// above it is a link (a junction or symbolic link), whose target whoever made it chooses.
enum class PlaceFaultKind { Changeable, Link };
struct PlaceFault {
  std::filesystem::path place;
  PlaceFaultKind kind;
  bool itself;  // the fault is `place` asked about, not a folder above it

  bool operator==(const PlaceFault&) const = default;
};

// What the service judges before it writes in a folder or takes a file of its own, as an
// attacker would use it: `path` and every folder above it are opened as themselves, following
// no link; a link anywhere is a fault, and so is a handle of `path` whose final path is not
// `path` (a link that the open went through); owner and DACL are read on the handles and
// judged as changeable_by_others judges them. Unknown access entries count as faults. None
// when all is safe; an error when `path` does not exist or cannot be opened.
std::expected<std::optional<PlaceFault>, OsError> service_place_fault(
    const std::filesystem::path& path);

#ifdef _WIN32
// The same judgement on security descriptors read already (owner and DACL, absolute or
// self-relative): chain[0] of the file or folder, then those of the folders above it. The
// index of the first at fault.
std::expected<std::optional<std::size_t>, OsError> first_changeable(std::span<void* const> chain);

// What the handle of one place showed: its FILE_ATTRIBUTE_* bits and its security descriptor.
struct PlaceView {
  std::uint32_t attributes;
  void* descriptor;
};
struct ChainFault {
  std::size_t at;  // index into the chain
  PlaceFaultKind kind;

  bool operator==(const ChainFault&) const = default;
};
// service_place_fault's judgement on what the handles showed: chain[0] the place itself, then
// the folders above it; `final_path` what GetFinalPathNameByHandleW gave for chain[0] and
// `expected` the full path that was opened. Links first, nearest first; then the final path;
// then owners and DACLs, nearest first.
std::expected<std::optional<ChainFault>, OsError> first_fault(std::span<const PlaceView> chain,
                                                              std::wstring_view final_path,
                                                              std::wstring_view expected);
#endif

// The library the programs load from their own folder and nowhere else (libusb-1.0.dll);
// none on POSIX, where it comes from the system's library folders.
std::optional<std::string_view> bundled_library();

// Makes every DLL the process loads from here on come from the program's own folder or
// System32, never from the current folder or PATH. Called first thing in main, before
// libusb-1.0.dll (delay-loaded) is touched; a program must not go on when it fails. Nothing to
// do on POSIX.
std::expected<void, OsError> restrict_library_search();

// Where a program that runs as a service belongs: a folder under Program Files, which only
// administrators can change.
std::filesystem::path protected_program_dir();

}  // namespace quorvel_platform
