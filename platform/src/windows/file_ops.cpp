#include "quorvel_platform/file_ops.hpp"

#include <windows.h>

#include <thread>

namespace quorvel_platform::file_ops {
namespace {

constexpr std::intptr_t kClosed = 0;

std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE native(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t stored(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// Runs `attempt` (true on success) again after each busy pause while it fails because another
// handle holds the file; the result is the last attempt's error.
template <class Attempt>
DWORD retry_while_held(Attempt attempt, const BusyPause& pause) {
  for (std::size_t pauses = 0;; ++pauses) {
    if (attempt()) return ERROR_SUCCESS;
    const DWORD error = ::GetLastError();
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
    if (!held || pauses == std::size(BUSY_PAUSES)) return error;
    if (pause)
      pause(BUSY_PAUSES[pauses]);
    else
      std::this_thread::sleep_for(BUSY_PAUSES[pauses]);
  }
}

}  // namespace

std::expected<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path& path) {
  // CREATE_ALWAYS would keep an existing file's owner and DACL; a new one inherits the folder's.
  if (const std::error_code removed = remove_file_if_exists(path); removed)
    return std::unexpected(removed);
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return OutputFile(stored(handle));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kClosed;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kClosed) ::CloseHandle(native(handle_));
    handle_ = other.handle_;
    other.handle_ = kClosed;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ != kClosed) ::CloseHandle(native(handle_));
}

std::error_code OutputFile::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(native(handle_), bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes = bytes.subspan(written);
  }
  return {};
}

std::error_code OutputFile::sync() {
  if (!::FlushFileBuffers(native(handle_))) return last_error();
  return {};
}

std::error_code OutputFile::close() {
  const HANDLE handle = native(handle_);
  handle_ = kClosed;
  if (!::CloseHandle(handle)) return last_error();
  return {};
}

std::expected<InputFile, std::error_code> InputFile::open(const std::filesystem::path& path) {
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return InputFile(stored(handle));
}

InputFile::InputFile(InputFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kClosed;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kClosed) ::CloseHandle(native(handle_));
    handle_ = other.handle_;
    other.handle_ = kClosed;
  }
  return *this;
}

InputFile::~InputFile() {
  if (handle_ != kClosed) ::CloseHandle(native(handle_));
}

std::expected<std::size_t, std::error_code> InputFile::read(std::span<char> into) {
  const DWORD chunk = into.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(into.size());
  DWORD got = 0;
  if (!::ReadFile(native(handle_), into.data(), chunk, &got, nullptr)) {
    return std::unexpected(last_error());
  }
  return static_cast<std::size_t>(got);
}

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                 const BusyPause& pause) {
  // MOVEFILE_WRITE_THROUGH: the call returns only after the move has been flushed to disk, so on
  // NTFS the rename is durable once it returns. It says nothing about the folder's other
  // entries or about deletes, does not flush the file's data (the flush before the move does
  // that), and holds only where the volume honours write-through: a write cache without power
  // protection can still lose it.
  const DWORD error = retry_while_held(
      [&] {
        return ::MoveFileExW(from.c_str(), to.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
      },
      pause);
  if (error == ERROR_SUCCESS) return {};
  return {static_cast<int>(error), std::system_category()};
}

std::error_code remove_file_if_exists(const std::filesystem::path& path, const BusyPause& pause) {
  const DWORD error = retry_while_held([&] { return ::DeleteFileW(path.c_str()) != 0; }, pause);
  if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return {};
  return {static_cast<int>(error), std::system_category()};
}

// Without administrator rights Windows offers no documented flush of a folder's entries
// (FlushFileBuffers covers files, and whole volumes only for administrators), so none is
// attempted: the rename that makes a save visible is written through instead (see
// rename_replacing), and a delete is not made durable. The folder is still checked, so that a
// missing one fails here as it does on POSIX.
std::error_code sync_folder(const std::filesystem::path& folder) {
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return {ERROR_DIRECTORY, std::system_category()};
  }
  return {};
}

}  // namespace quorvel_platform::file_ops
