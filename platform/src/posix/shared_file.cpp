#include "quorvel_platform/shared_file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace quorvel_platform {

std::expected<SharedFile, OsError> SharedFile::open_append(const std::filesystem::path& path) {
  // POSIX never locks an open file against rename or unlink; nothing more is needed for sharing.
  // A link in its place is refused: its target is someone else's choice.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_os_error());
  return SharedFile(fd);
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
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
  handle_ = INVALID;
}

std::expected<void, OsError> SharedFile::append(std::string_view data) {
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quorvel_platform
