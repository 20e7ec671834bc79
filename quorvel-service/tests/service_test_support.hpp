#pragma once
// Small fixtures of the service tests: a fresh folder per test and environment variables set
// for its duration.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace service_test {

namespace fs = std::filesystem;

inline std::optional<std::string> get_env(const char* name) {
#ifdef _WIN32
  char buffer[32768];
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::string(buffer, n);
#else
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

inline void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
#else
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
#endif
}

// Sets an environment variable and puts the old value back at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value)
      : name_(name), saved_(get_env(name)) {
    set_env(name, value);
  }
  ~ScopedEnv() { set_env(name_, saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

inline std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A fresh folder, with ProgramData pointing into it, so data_dir() is root_/"Quorvel".
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() / fmt::format("quorvel-service-{}-{}",
                                                    testing::UnitTest::GetInstance()->random_seed(),
                                                    counter++);
    fs::remove_all(root_);
    fs::create_directories(root_);
#ifndef _WIN32
    // Whatever the umask: the service refuses a data folder below one its group could change.
    fs::permissions(root_, fs::perms(0755));
#endif
    program_data_.emplace("ProgramData", path_text(root_));
  }
  void TearDown() override {
    program_data_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path data_dir() const {
    return root_ / "Quorvel";
  }

  fs::path root_;
  std::optional<ScopedEnv> program_data_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Lets everyone change `path` (Wine turns the DACL into the Unix mode it shows again).
inline bool open_to_everyone(const fs::path& path) {
#ifdef _WIN32
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                           &descriptor, nullptr) == 0)
    return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  bool done = GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) != 0 &&
              SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  LocalFree(descriptor);
  return done;
#else
  return ::chmod(path.c_str(), 0777) == 0;
#endif
}

}  // namespace service_test
