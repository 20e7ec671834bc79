#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "quorvel_platform/file_access.hpp"

#include "../place_path.hpp"

namespace quorvel_platform {
namespace {

// The stand-in's administrators: root, and whoever runs the program (the service runs as them).
bool trusted_owner(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// Above the place, a sticky folder (/tmp) lets others add entries but not rename anyone else's.
bool others_change(const struct stat& info, bool itself) {
  const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !trusted_owner(info.st_uid) ||
         (itself ? others_write : others_write && (info.st_mode & S_ISVTX) == 0);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::optional<std::filesystem::path>, OsError> changeable_by_others(
    const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  for (std::filesystem::path at = full;; at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0) return std::unexpected(last_os_error());
    if (others_change(info, at == full)) return at;
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  return std::nullopt;
}

// Walks down from the root one entry at a time, each opened below the one before and none
// followed when it is a link, so that the place reached is the one the path names.
std::expected<std::optional<PlaceFault>, OsError> service_place_fault(
    const std::filesystem::path& path) {
  auto placed = place_path(path);
  if (!placed) return std::unexpected(placed.error());
  const std::filesystem::path& full = *placed;
  std::vector<std::filesystem::path> places{full.root_path()};
  std::vector<struct stat> facts(1);
  std::vector<Fd> held;
  held.emplace_back(::open(places[0].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (held.back().get() < 0 || ::fstat(held.back().get(), &facts[0]) != 0)
    return std::unexpected(last_os_error());
  for (const auto& part : full.relative_path()) {
    if (part.empty()) continue;
    const std::filesystem::path at = places.back() / part;
    held.emplace_back(::openat(held.back().get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (held.back().get() < 0 || ::fstat(held.back().get(), &info) != 0)
      return std::unexpected(last_os_error());
    if (S_ISLNK(info.st_mode)) return PlaceFault{at, PlaceFaultKind::Link, at == full};
    places.push_back(at);
    facts.push_back(info);
  }
  for (std::size_t i = places.size(); i-- > 0;) {
    const bool itself = i + 1 == places.size();
    if (others_change(facts[i], itself))
      return PlaceFault{places[i], PlaceFaultKind::Changeable, itself};
  }
  return std::nullopt;
}

std::optional<std::string_view> bundled_library() {
  return std::nullopt;
}

std::expected<void, OsError> restrict_library_search() {
  return {};
}

std::filesystem::path protected_program_dir() {
  return "/opt/quorvel";
}

}  // namespace quorvel_platform
