/*
 * Opens a file for appending while other processes may still read, write, rename or delete it, and
 * writes whole buffers to it. The handle is kept as an integer, with INVALID meaning none. close,
 * the destructor and move-assignment each release it at most once.
 */
#include "quorvel_platform/shared_file.hpp"

#include <algorithm>
#include <utility>

#include <windows.h>

namespace quorvel_platform {
namespace {

HANDLE as_handle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

}  // namespace

std::expected<SharedFile, OsError> SharedFile::open_append(const std::filesystem::path& path) {
  // Without FILE_SHARE_DELETE another process could not rename or delete the file while we
  // hold it, and its rotation would fail.
  const HANDLE h =
      CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  // A link in its place is opened as itself and refused: its target is someone else's choice.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The reparse attribute is tested again to pick the error. A link gets ERROR_CANT_ACCESS_FILE;
    // a failed query leaves info zeroed and keeps the system's error, read before CloseHandle
    // runs.
    const OsError error = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                              ? os_error(ERROR_CANT_ACCESS_FILE)
                              : last_os_error();
    CloseHandle(h);
    return std::unexpected(error);
  }
  return SharedFile(reinterpret_cast<std::intptr_t>(h));
}

SharedFile::SharedFile(SharedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID)) {}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, INVALID);
  }
  return *this;
}

SharedFile::~SharedFile() {
  close();
}

void SharedFile::close() noexcept {
  if (handle_ != INVALID) CloseHandle(as_handle(handle_));
  handle_ = INVALID;
}

std::expected<void, OsError> SharedFile::append(std::string_view data) {
  while (!data.empty()) {
    // Writes at most 1 GiB per call so the size fits a DWORD. Each partial write removes what was
    // written, and the loop continues.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), data.data(), chunk, &written, nullptr))
      return std::unexpected(last_os_error());
    // A zero-byte write reports success but makes no progress, so it becomes an error instead of
    // looping forever.
    if (written == 0) return std::unexpected(os_error(ERROR_WRITE_FAULT));
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace quorvel_platform
