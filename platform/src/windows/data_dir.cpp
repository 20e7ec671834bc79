#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <array>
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
  SetLastError(ERROR_SUCCESS);
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0)
    return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                    : std::optional<std::wstring>(L"");
  std::wstring value(needed, L'\0');
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  if (length >= needed) return std::nullopt;  // changed between the two calls
  value.resize(length);
  return value;
}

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

// Administrators pass the folder's own DACL with these (where their account holds them): taking
// ownership of a folder whose entries leave them out, and writing its DACL.
class BackupPrivileges {
 public:
  BackupPrivileges() {
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_) ==
        0) {
      token_ = nullptr;
      return;
    }
    alignas(TOKEN_PRIVILEGES)
        std::array<BYTE, sizeof(TOKEN_PRIVILEGES) + sizeof(LUID_AND_ATTRIBUTES)>
            buffer{};
    auto* wanted = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
    wanted->PrivilegeCount = 0;
    for (const wchar_t* name : {L"SeTakeOwnershipPrivilege", L"SeRestorePrivilege"}) {
      LUID_AND_ATTRIBUTES& p = wanted->Privileges[wanted->PrivilegeCount];
      if (LookupPrivilegeValueW(nullptr, name, &p.Luid) == 0) continue;
      p.Attributes = SE_PRIVILEGE_ENABLED;
      ++wanted->PrivilegeCount;
    }
    DWORD size = 0;
    // An account without them gets none; the open below then fails where the DACL says so.
    adjusted_ =
        AdjustTokenPrivileges(token_, FALSE, wanted, static_cast<DWORD>(previous_.size()),
                              reinterpret_cast<TOKEN_PRIVILEGES*>(previous_.data()), &size) != 0;
  }
  ~BackupPrivileges() {
    if (adjusted_)
      (void)AdjustTokenPrivileges(token_, FALSE,
                                  reinterpret_cast<TOKEN_PRIVILEGES*>(previous_.data()), 0, nullptr,
                                  nullptr);
    if (token_ != nullptr) CloseHandle(token_);
  }
  BackupPrivileges(const BackupPrivileges&) = delete;
  BackupPrivileges& operator=(const BackupPrivileges&) = delete;

 private:
  HANDLE token_ = nullptr;
  alignas(TOKEN_PRIVILEGES)
      std::array<BYTE, sizeof(TOKEN_PRIVILEGES) + sizeof(LUID_AND_ATTRIBUTES)> previous_{};
  bool adjusted_ = false;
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
  for (const auto& part : rest) {
    if (part.empty()) continue;
    prefix /= part;
    const DWORD attributes = GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return std::unexpected(os_error(ERROR_DIRECTORY));
      continue;
    }
    const DWORD missing = GetLastError();
    if (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND)
      return std::unexpected(os_error(static_cast<int>(missing)));
    if (!descriptor) {
      descriptor.emplace();
      if (!descriptor->ok()) return std::unexpected(last_os_error());
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    if (CreateDirectoryW(prefix.c_str(), &security) == 0 && GetLastError() != ERROR_ALREADY_EXISTS)
      return std::unexpected(last_os_error());
  }
  return {};
}

std::expected<void, OsError> secure_service_dir(const std::filesystem::path& dir) {
  SecurityDescriptor descriptor;
  if (!descriptor.ok()) return std::unexpected(last_os_error());
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) == 0)
    return std::unexpected(last_os_error());
  std::array<BYTE, SECURITY_MAX_SID_SIZE> admins{};
  DWORD size = SECURITY_MAX_SID_SIZE;
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins.data(), &size) == 0)
    return std::unexpected(last_os_error());

  const BackupPrivileges privileges;
  // One handle of the folder itself (a link is not followed) for the checks and the change.
  const HANDLE folder =
      CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD failed = ERROR_SUCCESS;
  if (GetFileInformationByHandle(folder, &info) == 0)
    failed = GetLastError();
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    failed = ERROR_DIRECTORY;
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    failed = ERROR_ACCESS_DENIED;
  else
    failed = SetSecurityInfo(folder, SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                 PROTECTED_DACL_SECURITY_INFORMATION,
                             admins.data(), nullptr, dacl, nullptr);
  CloseHandle(folder);
  if (failed != ERROR_SUCCESS) return std::unexpected(os_error(static_cast<int>(failed)));
  return {};
}

}  // namespace quorvel_platform
