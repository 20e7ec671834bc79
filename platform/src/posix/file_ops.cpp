/*
 * Wraps POSIX file descriptors in move-only output and input file objects, plus rename, remove and
 * folder sync, reporting failures as std::error_code values built from errno. An output file is
 * created fresh, written with write_all, optionally synced, then closed. close marks the object
 * closed first, so its destructor does nothing afterwards. Opens, reads, writes and syncs are
 * retried on EINTR. The BusyPause arguments go unused here.
 */
#include "quorvel_platform/file_ops.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel_platform::file_ops {
namespace {

// Marks an object whose descriptor is closed or has been moved away; the destructors and move
// assignments test for it before closing.
constexpr std::intptr_t kClosed = -1;

// Must run before any other call can change errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::expected<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path& path) {
  // Truncating would keep an existing file's owner and mode, and follow a link.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  int fd;
  do {
    // With O_EXCL and O_NOFOLLOW, a name that reappears after the unlink makes the open fail
    // instead of being reused. The 0666 mode is narrowed by the umask.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kClosed;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = kClosed;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
}

// write may take fewer bytes than asked, so the span is advanced by n each time. For example, with
// 10 bytes and 6 written, the loop writes the remaining 4.
std::error_code OutputFile::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code OutputFile::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return last_error();
  return {};
}

std::error_code OutputFile::close() {
  const int fd = static_cast<int>(handle_);
  // Marked closed before the call, so neither the destructor nor a second close touches the number
  // again.
  handle_ = kClosed;
  // The descriptor is gone even when close reports an error, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

std::expected<InputFile, std::error_code> InputFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return InputFile(fd);
}

InputFile::InputFile(InputFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kClosed;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = kClosed;
  }
  return *this;
}

InputFile::~InputFile() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
}

// Returns 0 at end of file and may return fewer bytes than asked, so callers loop until 0.
std::expected<std::size_t, std::error_code> InputFile::read(std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                 const BusyPause& /*pause*/) {
  // std::rename replaces an existing target in one step, which is what the registry's
  // write-then-rename relies on.
  if (std::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_file_if_exists(const std::filesystem::path& path,
                                      const BusyPause& /*pause*/) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

// Syncing the folder's own descriptor makes changes to its entries, such as a rename into it,
// durable.
std::error_code sync_folder(const std::filesystem::path& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  int synced;
  do {
    synced = ::fsync(fd);
  } while (synced != 0 && errno == EINTR);
  // The sync's error is captured before close can overwrite errno.
  const std::error_code sync_error = synced != 0 ? last_error() : std::error_code{};
  // The sync's failure is the one that matters; close's counts only after a good sync.
  if (::close(fd) != 0 && errno != EINTR && !sync_error) return last_error();
  return sync_error;
}

}  // namespace quorvel_platform::file_ops
