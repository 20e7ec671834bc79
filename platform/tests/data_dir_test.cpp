/*
 * Tests how the platform layer finds its data folder and prepares service folders. The DataDir
 * fixture saves the ProgramData environment variable when it is built and writes it back after
 * each test, while one table sets that variable to absent, invalid, empty, relative and absolute
 * values and checks data_dir and config_path against each. The ServiceDirs fixture gives each test
 * a fresh temporary root, where create_service_dirs is checked for folder modes or DACL text, for
 * repeat calls and for a file in the way. The same root is used to check that move_aside renames a
 * folder to the next free ".old-N" name.
 */
#include "quorvel_platform/data_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "quorvel_testing/wine.hpp"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
using EnvValue = std::wstring;
// Passing nullptr to SetEnvironmentVariableW deletes the variable, so nullopt restores "unset"
// rather than an empty value.
void set_program_data(const std::optional<EnvValue>& value) {
  SetEnvironmentVariableW(L"ProgramData", value ? value->c_str() : nullptr);
}
std::optional<EnvValue> program_data() {
  wchar_t buffer[32768];
  SetLastError(ERROR_SUCCESS);
  // GetEnvironmentVariableW returns 0 both for a missing variable and for an empty one, so the
  // last error is cleared first and only ERROR_ENVVAR_NOT_FOUND maps to nullopt; an empty value
  // gives an empty wstring.
  const DWORD n = GetEnvironmentVariableW(L"ProgramData", buffer, 32768);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return EnvValue(buffer, n);
}
// Makes the case literals wide on Windows, so the table holds the same EnvValue type on both
// platforms.
#define ENV(text) L##text
#else
using EnvValue = std::string;
void set_program_data(const std::optional<EnvValue>& value) {
  if (value)
    setenv("ProgramData", value->c_str(), 1);
  else
    unsetenv("ProgramData");
}
// getenv gives null only when the variable is unset; a set but empty variable yields an empty
// string, not nullopt.
std::optional<EnvValue> program_data() {
  const char* v = std::getenv("ProgramData");
  return v ? std::optional<EnvValue>(v) : std::nullopt;
}
#define ENV(text) text
#endif

class DataDir : public testing::Test {
 protected:
  void TearDown() override { set_program_data(saved_); }
  // Initialised when the fixture is constructed, before the test body changes anything, so
  // TearDown restores the starting value, including removing the variable if it was absent.
  std::optional<EnvValue> saved_ = program_data();
};

TEST_F(DataDir, FollowsProgramDataUnchangedOrFallsBack) {
#ifdef _WIN32
  const fs::path fallback = L"C:\\ProgramData\\Quorvel";
  const std::optional<EnvValue> invalid = std::wstring(1, wchar_t(0xD800));  // lone surrogate
#else
  const fs::path fallback = "/var/lib/Quorvel";
  const std::optional<EnvValue> invalid = std::string("/srv/\xff");
#endif
  // Per the rows, an unset or unconvertible variable gives the fixed fallback, and any other value
  // is taken as given with "Quorvel" appended. For example, "" yields the relative path "Quorvel"
  // and "relative" yields "relative/Quorvel".
  const struct {
    std::optional<EnvValue> value;
    fs::path expected;
  } cases[] = {
      {std::nullopt, fallback},
      {invalid, fallback},
      {ENV(""), fs::path("Quorvel")},
      {ENV("relative"), fs::path("relative") / "Quorvel"},
      {ENV("/srv/data"), fs::path("/srv/data") / "Quorvel"},
      {ENV("/srv/数据"), fs::path(ENV("/srv/数据")) / "Quorvel"},
  };
  for (const auto& c : cases) {
    set_program_data(c.value);
    EXPECT_EQ(quorvel_platform::data_dir(), c.expected) << c.expected;
    // config_path is expected to be config.json inside whatever data_dir returned for the same
    // variable.
    EXPECT_EQ(quorvel_platform::config_path(), c.expected / "config.json");
  }
}

class ServiceDirs : public testing::Test {
 protected:
  void SetUp() override {
    // The static counter keeps roots distinct between tests in one run, and the random seed keeps
    // them distinct between runs; remove_all clears anything left by an earlier run that used the
    // same seed.
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() / fmt::format("quorvel-dirs-{}-{}",
                                                    testing::UnitTest::GetInstance()->random_seed(),
                                                    counter++);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

#ifdef _WIN32
// Wine answers with a descriptor made up from the Unix mode instead of the one stored.
bool keeps_security_descriptors() {
  // True when ntdll has no wine_get_version export.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

// Returns the DACL in SDDL text, or an empty string if reading or converting fails, so a failure
// shows up as a failed prefix check below. Both buffers the API allocates are released with
// LocalFree.
std::wstring dacl_of(const fs::path& dir) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return L"";
  wchar_t* text = nullptr;
  std::wstring out;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return out;
}
#endif

TEST_F(ServiceDirs, CreatesEveryMissingFolderWritableOnlyByItsOwners) {
  const fs::path existing = root_ / "existing";
  fs::create_directories(existing);
#ifndef _WIN32
  // The existing folder is made owner-only, so the check at the end can confirm that
  // create_service_dirs leaves folders it did not create unchanged.
  fs::permissions(existing, fs::perms::owner_all);
  const mode_t old_mask = umask(077);  // a strict umask must not hide the folder from readers
#endif
  const fs::path target = existing / "Quorvel" / "logs";
  // The target lies two levels below the existing folder, so both "Quorvel" and "logs" are created
  // and both are checked in the loop below.
  auto made = quorvel_platform::create_service_dirs(target);
#ifndef _WIN32
  umask(old_mask);
#endif
  ASSERT_TRUE(made.has_value()) << quorvel_platform::to_string(made.error());
  ASSERT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(quorvel_platform::create_service_dirs(target).has_value()) << "again";

#ifdef _WIN32
  if (quorvel_testing::running_under_wine()) GTEST_SKIP() << "Wine keeps no access lists";
#endif
  for (const fs::path& created : {existing / "Quorvel", target}) {
#ifdef _WIN32
    if (!keeps_security_descriptors()) continue;
    const std::wstring dacl = dacl_of(created);
    EXPECT_EQ(dacl.rfind(L"D:P", 0), 0u) << created << dacl;  // inherits nothing from above
    // Together with the next line, this requires some entry for Users (BU) while none of them
    // grants full access (FA).
    EXPECT_NE(dacl.find(L";;;BU)"), std::wstring::npos) << created;
    EXPECT_EQ(dacl.find(L"FA;;;BU)"), std::wstring::npos) << created;
#else
    struct stat info {};
    ASSERT_EQ(stat(created.c_str(), &info), 0);
    // 0755 is expected even under umask 077, so the mode must be set explicitly and not left to
    // the umask.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << created;
#endif
  }
#ifndef _WIN32
  EXPECT_EQ(fs::status(existing).permissions(), fs::perms::owner_all) << "left as it was";
#endif
}

// What others opened or planted in a folder goes with it; the next free name is taken.
TEST_F(ServiceDirs, MoveAsideRenamesTheFolderWithWhatItHoldsBesideIt) {
  const fs::path dir = root_ / "Quorvel";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "config.json.tmp") << "planted";
  auto first = quorvel_platform::move_aside(dir);
  ASSERT_TRUE(first.has_value()) << quorvel_platform::to_string(first.error());
  // With no earlier copy present, the first move takes suffix 1.
  EXPECT_EQ(*first, root_ / "Quorvel.old-1");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_directory(*first / "sub"));
  EXPECT_TRUE(fs::exists(*first / "config.json.tmp"));

  // An empty folder of the first name is not replaced.
  fs::remove_all(*first);
  // An empty folder now holds the ".old-1" name, so the next move must skip it and keep it.
  fs::create_directories(*first);
  fs::create_directories(dir);
  auto second = quorvel_platform::move_aside(dir);
  ASSERT_TRUE(second.has_value()) << quorvel_platform::to_string(second.error());
  EXPECT_EQ(*second, root_ / "Quorvel.old-2");
  EXPECT_TRUE(fs::is_directory(*first));
  // After the second move, dir no longer exists, so moving it again is an error rather than a
  // no-op.
  EXPECT_FALSE(quorvel_platform::move_aside(dir).has_value()) << "nothing left to move";
#ifndef _WIN32
  // A link is moved itself; its target stays where it is.
  fs::create_directories(root_ / "target");
  // Here dir is a symbolic link to a real folder, not a folder itself.
  fs::create_directory_symlink(root_ / "target", dir);
  auto link = quorvel_platform::move_aside(dir);
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(fs::is_symlink(*link));
  EXPECT_TRUE(fs::is_directory(root_ / "target"));
#endif
}

TEST_F(ServiceDirs, AFileInTheWayIsAnError) {
  std::ofstream(root_ / "plain") << "x";
  // A regular file as a parent component fails, and so does a regular file at the target path
  // itself on the next line.
  EXPECT_FALSE(quorvel_platform::create_service_dirs(root_ / "plain" / "sub").has_value());
  EXPECT_FALSE(quorvel_platform::create_service_dirs(root_ / "plain").has_value());
}

}  // namespace
