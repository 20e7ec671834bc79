#pragma once
// The few file operations whose safe form differs between operating systems: writing a file
// whose data must reach the disk, reading one in pieces, renaming over an existing file,
// deleting a file that may be absent and making a folder's entries durable. Errors are the
// operating system's codes (system_category: errno, or GetLastError on Windows); os_error() gives
// their texts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>

namespace quorvel_platform::file_ops {

// A file created afresh for writing. Whatever had the name before (a leftover file, a link) is
// deleted first and the new file is made exclusively, following no link, so that it never keeps
// the owner and rights of a file that someone else planted there.
class OutputFile {
 public:
  static std::expected<OutputFile, std::error_code> create(const std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `bytes`, retrying short writes.
  std::error_code write_all(std::span<const char> bytes);
  // Asks the operating system to put the written data on the disk (fsync, FlushFileBuffers).
  std::error_code sync();
  std::error_code close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// A file opened for reading from its start.
class InputFile {
 public:
  static std::expected<InputFile, std::error_code> open(const std::filesystem::path& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Fills the front of `into`; 0 at the end of the file.
  std::expected<std::size_t, std::error_code> read(std::span<char> into);

 private:
  explicit InputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// On Windows another program that holds a file open without delete sharing (antivirus, backup
// agents, OneDrive scanning a fresh file) makes renames and deletes of it fail with a sharing
// violation or access denied, mostly for a moment only. rename_replacing and
// remove_file_if_exists then try again after each of these pauses (200 ms in all) before they
// report the error. POSIX renames and deletes are not refused that way and never retry.
inline constexpr std::chrono::milliseconds BUSY_PAUSES[] = {
    std::chrono::milliseconds{10}, std::chrono::milliseconds{20}, std::chrono::milliseconds{40},
    std::chrono::milliseconds{60}, std::chrono::milliseconds{70}};
// Waits out one of those pauses; the default sleeps.
using BusyPause = std::function<void(std::chrono::milliseconds)>;

// Renames `from` to `to`, replacing `to` if it exists (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows, where a plain rename refuses an existing target).
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                 const BusyPause& pause = {});

// Deletes the file `path`; a path that does not exist is no error.
std::error_code remove_file_if_exists(const std::filesystem::path& path,
                                      const BusyPause& pause = {});

// Asks the operating system to put the folder's entries on the disk, so that the renames and
// deletes done in it survive a power cut (fsync of the folder on POSIX). A missing folder is an
// error. Windows offers no folder flush without administrator rights: there it only checks that
// the folder exists.
std::error_code sync_folder(const std::filesystem::path& folder);

}  // namespace quorvel_platform::file_ops
