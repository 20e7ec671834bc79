#pragma once
// A file opened for appending that other processes may read, append to, rename or delete while
// it is open, so that their rotation of the same file never fails because of us.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "quorvel_platform/os_error.hpp"

namespace quorvel_platform {

class SharedFile {
 public:
  // Opens `path` for appending, creating it when absent; a link in its place is refused.
  static std::expected<SharedFile, OsError> open_append(const std::filesystem::path& path);

  SharedFile(SharedFile&& other) noexcept;
  SharedFile& operator=(SharedFile&& other) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  ~SharedFile();

  // Writes all of `data` at the end of the file, straight through to the system.
  std::expected<void, OsError> append(std::string_view data);

 private:
  explicit SharedFile(std::intptr_t handle) : handle_(handle) {}
  void close() noexcept;

  static constexpr std::intptr_t INVALID = -1;
  std::intptr_t handle_ = INVALID;  // a file descriptor, or a Windows HANDLE
};

}  // namespace quorvel_platform
