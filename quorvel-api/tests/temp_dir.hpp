/*
 * Test helpers for tests that work on real files. TempDir owns a randomly named folder and deletes
 * it with its contents when destroyed. CurrentDir switches the working directory for one scope and
 * switches it back afterwards. read_file and write_file move bytes without text translation. Both
 * guard classes are non-copyable, so only one object ever does each cleanup. A CurrentDir declared
 * after the TempDir it enters is destroyed first, so it restores the old directory before that
 * folder is removed.
 */
#pragma once
// A fresh folder under the system's temporary directory, removed with everything in it.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

namespace quorvel_api_test {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("quorvel-test-{:08x}{:08x}", rd(), rd());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the current directory while it lives.
class CurrentDir {
 public:
  explicit CurrentDir(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

// The file's content, or its first `limit` bytes.
inline std::string read_file(const std::filesystem::path& p, std::size_t limit = SIZE_MAX) {
  std::ifstream in(p, std::ios::binary);
  // The buffer is sized to the smaller of `limit` and the file's size; file_size throws when the
  // file cannot be examined.
  std::string out(std::min<std::uintmax_t>(limit, std::filesystem::file_size(p)), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Shrinks the buffer to what was actually read, in case the stream delivered fewer bytes.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  // The temporary stream truncates any existing file and closes at the end of the statement.
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace quorvel_api_test
