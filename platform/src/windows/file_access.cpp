#include <windows.h>

#include <aclapi.h>

#include <array>
#include <memory>
#include <string>

#include "quorvel_platform/file_access.hpp"

namespace quorvel_platform {
namespace {

// Rights that let a user put code of theirs in place of the file, or a new file into the
// folder, or give themselves those rights.
constexpr ACCESS_MASK CHANGE_RIGHTS =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

std::expected<bool, OsError> writable_by_non_admins(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (read != ERROR_SUCCESS) return std::unexpected(os_error(static_cast<int>(read)));
  const std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  if (dacl == nullptr) return true;  // no DACL: everyone may do everything

  std::array<std::array<BYTE, SECURITY_MAX_SID_SIZE>, 3> groups{};
  const WELL_KNOWN_SID_TYPE kinds[] = {WinBuiltinUsersSid, WinAuthenticatedUserSid, WinWorldSid};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    if (CreateWellKnownSid(kinds[i], nullptr, groups[i].data(), &size) == 0)
      return std::unexpected(last_os_error());
  }
  const auto is_everyones = [&](PSID sid) {
    for (auto& group : groups)
      if (EqualSid(sid, group.data()) != 0) return true;
    return false;
  };

  // The access check for a token holding the three groups: entries in order, a right granted
  // or denied by the first entry that names it.
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  ACCESS_MASK granted = 0;
  ACCESS_MASK denied = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (GetAce(dacl, i, &entry) == 0) return std::unexpected(last_os_error());
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    ACCESS_MASK mask = 0;
    PSID sid = nullptr;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
      mask = allowed->Mask;
      sid = &allowed->SidStart;
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* refused = static_cast<ACCESS_DENIED_ACE*>(entry);
      mask = refused->Mask;
      sid = &refused->SidStart;
    } else {
      continue;
    }
    if (!is_everyones(sid)) continue;
    MapGenericMask(&mask, &mapping);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE)
      granted |= mask & ~denied;
    else
      denied |= mask & ~granted;
  }
  return (granted & CHANGE_RIGHTS) != 0;
}

std::optional<std::filesystem::path> loaded_library_path(std::string_view name) {
  const HMODULE module = GetModuleHandleW(wide(name).c_str());
  if (module == nullptr) return std::nullopt;
  std::wstring file(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, file.data(), static_cast<DWORD>(file.size()));
    if (n == 0) return std::nullopt;
    if (n < file.size()) {
      file.resize(n);
      return std::filesystem::path(file);
    }
    file.resize(file.size() * 2);
  }
}

std::filesystem::path protected_program_dir() {
  wchar_t folder[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"ProgramFiles", folder, MAX_PATH);
  const std::filesystem::path base = n > 0 && n < MAX_PATH
                                         ? std::filesystem::path(folder)
                                         : std::filesystem::path(L"C:\\Program Files");
  return base / L"Quorvel";
}

}  // namespace quorvel_platform
