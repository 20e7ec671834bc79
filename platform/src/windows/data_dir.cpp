/*
 * This code finds and prepares the program's Windows data folder. data_dir appends Quorvel to the
 * ProgramData variable, or to C:\ProgramData when the variable is unset or not valid UTF-16.
 * create_service_dirs walks a path from its root, keeps the folders that exist and creates each
 * missing one with the protected descriptor, which is built once and only if needed. move_aside
 * renames a folder to the first free numbered ".old-" name.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>

#include "quorvel_platform/data_dir.hpp"

namespace quorvel_platform {
namespace {

// Protected (not inheriting ProgramData's entries, which let users create files): full
// control for SYSTEM and Administrators, read and traverse for Users, for the folder and
// everything below it.
constexpr const wchar_t* SERVICE_DIR_SDDL =
    L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

// Names "<dir>.old-1" and on tried before a move aside gives up.
constexpr int MOVE_ASIDE_TRIES = 100;

// A high surrogate (D800 to DBFF) must be followed by a low one (DC00 to DFFF), and a low one may
// not stand alone; a valid pair is checked once and both units are skipped.
bool is_valid_utf16(const std::wstring& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::optional<std::wstring> environment(const wchar_t* name) {
  // The last error is cleared first, so a zero result can be told apart by GetLastError.
  SetLastError(ERROR_SUCCESS);
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  // A zero size without ERROR_ENVVAR_NOT_FOUND gives an empty string rather than no value.
  if (needed == 0)
    return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                    : std::optional<std::wstring>(L"");
  // needed includes the terminating null, which the second call's length leaves out, so resize
  // trims it.
  std::wstring value(needed, L'\0');
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  // If a longer value was set between the calls, the second call returns the larger size it needs,
  // which is at least needed, and the value is treated as absent.
  if (length >= needed) return std::nullopt;  // changed between the two calls
  value.resize(length);
  return value;
}

// This owns the descriptor converted from SERVICE_DIR_SDDL and frees it with LocalFree; it cannot
// be copied, so the descriptor is freed exactly once. When ok() is false, the conversion failed
// and the thread's last error holds the reason.
class SecurityDescriptor {
 public:
  SecurityDescriptor() {
    ok_ = ConvertStringSecurityDescriptorToSecurityDescriptorW(SERVICE_DIR_SDDL, SDDL_REVISION_1,
                                                               &descriptor_, nullptr) != 0;
  }
  ~SecurityDescriptor() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  bool ok() const { return ok_; }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  bool ok_ = false;
};

}  // namespace

std::filesystem::path data_dir() {
  const auto value = environment(L"ProgramData");
  const std::filesystem::path root = value && is_valid_utf16(*value)
                                         ? std::filesystem::path(*value)
                                         : std::filesystem::path(L"C:\\ProgramData");
  return root / L"Quorvel";
}

std::expected<void, OsError> create_service_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix = dir.root_path();
  const std::filesystem::path rest = dir.relative_path();
  std::optional<SecurityDescriptor> descriptor;
  // Each component is added to prefix in turn, so ancestors are handled before what they hold; for
  // example, for C:\ProgramData\Quorvel, C:\ProgramData is checked before C:\ProgramData\Quorvel
  // is created if it is absent.
  for (const auto& part : rest) {
    if (part.empty()) continue;
    prefix /= part;
    const DWORD attributes = GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // An existing entry along the path that is not a directory stops the walk with
      // ERROR_DIRECTORY.
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return std::unexpected(os_error(ERROR_DIRECTORY));
      continue;
    }
    const DWORD missing = GetLastError();
    // Only a missing entry leads to creation; any other error from the attribute query is
    // returned.
    if (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND)
      return std::unexpected(os_error(static_cast<int>(missing)));
    // The descriptor is built at the first folder that has to be created and is reused for every
    // later one.
    if (!descriptor) {
      descriptor.emplace();
      if (!descriptor->ok()) return std::unexpected(last_os_error());
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    // ERROR_ALREADY_EXISTS is accepted, since the folder may have appeared between the attribute
    // check and this call.
    if (CreateDirectoryW(prefix.c_str(), &security) == 0 && GetLastError() != ERROR_ALREADY_EXISTS)
      return std::unexpected(last_os_error());
  }
  return {};
}

std::expected<std::filesystem::path, OsError> move_aside(const std::filesystem::path& dir) {
  // Names run from dir.old-1 to dir.old-100, and the first one the rename accepts is returned.
  for (int n = 1; n <= MOVE_ASIDE_TRIES; ++n) {
    std::filesystem::path aside = dir;
    aside += L".old-" + std::to_wstring(n);
    // Without MOVEFILE_REPLACE_EXISTING a name that is taken fails, and the next is tried.
    if (MoveFileExW(dir.c_str(), aside.c_str(), 0) != 0) return aside;
    const DWORD error = GetLastError();
    // Any error other than a taken name ends the search at once.
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
      return std::unexpected(os_error(static_cast<int>(error)));
  }
  // When all 100 names are taken, the result is ERROR_ALREADY_EXISTS.
  return std::unexpected(os_error(ERROR_ALREADY_EXISTS));
}

}  // namespace quorvel_platform
