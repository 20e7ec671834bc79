#include <windows.h>

#include <aclapi.h>
#include <delayimp.h>
#include <sddl.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quorvel_platform/file_access.hpp"

#include "../place_path.hpp"
#include "quorvel_platform/utf8_path.hpp"

namespace quorvel_platform {
namespace {

// Rights that let a user put code of theirs in place of the file, a new file into the folder
// or a new folder in place of it, or give themselves those rights.
constexpr ACCESS_MASK CHANGE_RIGHTS =
    FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;
// Above it: renaming the folder on the way away (DELETE on it, or DELETE_CHILD on the folder
// holding it) and putting another in its place, or giving oneself those rights.
constexpr ACCESS_MASK ANCESTOR_CHANGE_RIGHTS = DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;

constexpr const wchar_t* TRUSTED_INSTALLER_SID =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

using Sid = std::vector<BYTE>;

Sid copy_sid(PSID sid) {
  const auto* bytes = static_cast<const BYTE*>(sid);
  return Sid(bytes, bytes + GetLengthSid(sid));
}

std::expected<Sid, OsError> well_known(WELL_KNOWN_SID_TYPE kind) {
  Sid sid(SECURITY_MAX_SID_SIZE);
  DWORD size = SECURITY_MAX_SID_SIZE;
  if (CreateWellKnownSid(kind, nullptr, sid.data(), &size) == 0)
    return std::unexpected(last_os_error());
  sid.resize(size);
  return sid;
}

bool running_under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Wine keeps no owners or access lists of its own: every file shows its one user as owner
// with full control, and only the Unix mode (shown as the Everyone entry) limits the others.
std::expected<std::optional<Sid>, OsError> wine_user() {
  if (!running_under_wine()) return std::nullopt;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0)
    return std::unexpected(last_os_error());
  std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> buffer{};
  DWORD size = 0;
  const BOOL read = GetTokenInformation(token, TokenUser, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), &size);
  const OsError error = last_os_error();
  CloseHandle(token);
  if (read == 0) return std::unexpected(error);
  return copy_sid(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

struct Accounts {
  std::vector<Sid> trusted;  // SYSTEM, Administrators, TrustedInstaller
  Sid creator_owner;
  Sid owner_rights;

  bool is_trusted(PSID sid) const {
    for (const Sid& t : trusted)
      if (EqualSid(sid, const_cast<BYTE*>(t.data())) != 0) return true;
    return false;
  }
};

std::expected<Accounts, OsError> accounts() {
  Accounts a;
  for (const WELL_KNOWN_SID_TYPE kind : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    auto sid = well_known(kind);
    if (!sid) return std::unexpected(sid.error());
    a.trusted.push_back(std::move(*sid));
  }
  PSID installer = nullptr;
  if (ConvertStringSidToSidW(TRUSTED_INSTALLER_SID, &installer) == 0)
    return std::unexpected(last_os_error());
  a.trusted.push_back(copy_sid(installer));
  LocalFree(installer);
  auto wine = wine_user();
  if (!wine) return std::unexpected(wine.error());
  if (*wine) a.trusted.push_back(std::move(**wine));
  auto creator = well_known(WinCreatorOwnerSid);
  auto rights = well_known(WinCreatorOwnerRightsSid);
  if (!creator) return std::unexpected(creator.error());
  if (!rights) return std::unexpected(rights.error());
  a.creator_owner = std::move(*creator);
  a.owner_rights = std::move(*rights);
  return a;
}

// Allow entries only: an entry that denies a right to one group never keeps it from a user
// whom another entry grants it, so a deny is no reason to accept.
std::expected<bool, OsError> lets_others(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK rights,
                                         const Accounts& accounts) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) == 0)
    return std::unexpected(last_os_error());
  // The owner may always change the permissions (WRITE_DAC), whatever the DACL says.
  if (owner == nullptr || !accounts.is_trusted(owner)) return true;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) == 0)
    return std::unexpected(last_os_error());
  if (present == 0 || dacl == nullptr) return true;  // no DACL: everyone may do everything

  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (GetAce(dacl, i, &entry) == 0) return std::unexpected(last_os_error());
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for what is made inside
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        break;  // the same layout up to the SID
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_ACE_TYPE:
      case SYSTEM_ALARM_ACE_TYPE:
      case SYSTEM_AUDIT_OBJECT_ACE_TYPE:
      case SYSTEM_ALARM_OBJECT_ACE_TYPE:
      case SYSTEM_AUDIT_CALLBACK_ACE_TYPE:
      case SYSTEM_ALARM_CALLBACK_ACE_TYPE:
      case SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE:
      case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
        continue;  // grant nothing
      default:
        return true;  // object, compound or unknown grants are not read, so not trusted
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID who = &allowed->SidStart;
    // What CREATOR OWNER or OWNER RIGHTS grant goes to whoever owns the object.
    if (EqualSid(who, const_cast<BYTE*>(accounts.creator_owner.data())) != 0 ||
        EqualSid(who, const_cast<BYTE*>(accounts.owner_rights.data())) != 0)
      who = owner;
    if (accounts.is_trusted(who)) continue;
    ACCESS_MASK mask = allowed->Mask;
    MapGenericMask(&mask, &mapping);
    if ((mask & rights) != 0) return true;
  }
  return false;
}

// A delay-loaded DLL that cannot be loaded would end the program with an unhandled exception
// at its first call; say which and where instead.
FARPROC WINAPI delay_load_failed(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliFailLoadLib && notification != dliFailGetProc) return nullptr;
  wchar_t program[MAX_PATH] = {};
  (void)GetModuleFileNameW(nullptr, program, MAX_PATH);
  const std::string folder = path_to_utf8(std::filesystem::path(program).parent_path());
  std::fprintf(stderr, "failed to load %s from the program's folder %s: %s\n", info->szDll,
               folder.c_str(), to_string(os_error(static_cast<int>(info->dwLastError))).c_str());
  std::exit(1);
}

}  // namespace

std::expected<std::optional<std::size_t>, OsError> first_changeable(std::span<void* const> chain) {
  auto known = accounts();
  if (!known) return std::unexpected(known.error());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto judged = lets_others(chain[i], i == 0 ? CHANGE_RIGHTS : ANCESTOR_CHANGE_RIGHTS, *known);
    if (!judged) return std::unexpected(judged.error());
    if (*judged) return i;
  }
  return std::nullopt;
}

std::expected<std::optional<std::filesystem::path>, OsError> changeable_by_others(
    const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(os_error(ec));
  std::vector<std::filesystem::path> places;
  std::vector<std::unique_ptr<void, LocalFreeDeleter>> owned;
  std::vector<void*> chain;
  for (std::filesystem::path at = full;; at = at.parent_path()) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = GetNamedSecurityInfoW(at.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) return std::unexpected(os_error(static_cast<int>(read)));
    owned.emplace_back(descriptor);
    chain.push_back(descriptor);
    places.push_back(at);
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  auto fault = first_changeable(chain);
  if (!fault) return std::unexpected(fault.error());
  if (!*fault) return std::nullopt;
  return places[**fault];
}

namespace {

// A path as GetFinalPathNameByHandleW or GetFullPathNameW writes it, for comparison: without the
// \\?\ prefix (\\?\UNC\ becomes \\) and without a separator at the end, except a drive's own.
std::wstring_view comparable(std::wstring_view path) {
  std::wstring_view rest = path;
  if (rest.starts_with(L"\\\\?\\")) rest.remove_prefix(4);
  while (rest.size() > 1 && (rest.back() == L'\\' || rest.back() == L'/') &&
         !(rest.size() == 3 && rest[1] == L':'))
    rest.remove_suffix(1);
  return rest;
}

bool same_path(std::wstring_view final_path, std::wstring_view expected) {
  std::wstring_view a = comparable(final_path);
  std::wstring unc;
  if (a.starts_with(L"UNC\\")) {
    unc = L"\\" + std::wstring(a.substr(3));
    a = unc;
  }
  const std::wstring_view b = comparable(expected);
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

struct HandleCloser {
  void operator()(void* h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring long_form(const std::filesystem::path& path) {
  const DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (needed == 0) return path.wstring();
  std::wstring text(needed, L'\0');
  const DWORD length = GetLongPathNameW(path.c_str(), text.data(), needed);
  if (length == 0 || length >= needed) return path.wstring();
  text.resize(length);
  return text;
}

std::expected<std::wstring, OsError> final_path_of(HANDLE h) {
  std::wstring text(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(h, text.data(), static_cast<DWORD>(text.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::unexpected(last_os_error());
    if (length < text.size()) {
      text.resize(length);
      return text;
    }
    text.resize(length);
  }
}

}  // namespace

std::expected<std::optional<ChainFault>, OsError> first_fault(std::span<const PlaceView> chain,
                                                              std::wstring_view final_path,
                                                              std::wstring_view expected) {
  for (std::size_t i = 0; i < chain.size(); ++i)
    if ((chain[i].attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return ChainFault{i, PlaceFaultKind::Link};
  if (!same_path(final_path, expected)) return ChainFault{0, PlaceFaultKind::Link};
  std::vector<void*> descriptors;
  for (const PlaceView& view : chain) descriptors.push_back(view.descriptor);
  auto changeable = first_changeable(descriptors);
  if (!changeable) return std::unexpected(changeable.error());
  if (!*changeable) return std::nullopt;
  return ChainFault{**changeable, PlaceFaultKind::Changeable};
}

std::expected<std::optional<PlaceFault>, OsError> service_place_fault(
    const std::filesystem::path& path) {
  auto placed = place_path(path);
  if (!placed) return std::unexpected(placed.error());
  const std::filesystem::path& full = *placed;
  std::vector<std::filesystem::path> places;
  std::vector<Handle> handles;
  std::vector<std::unique_ptr<void, LocalFreeDeleter>> owned;
  std::vector<PlaceView> chain;
  std::wstring final_path;
  // Every handle stays open until the judgement is made, so that what was judged is what the
  // handles hold.
  for (std::filesystem::path at = full;; at = at.parent_path()) {
    const HANDLE h =
        CreateFileW(at.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    handles.emplace_back(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) == 0) return std::unexpected(last_os_error());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read =
        GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) return std::unexpected(os_error(static_cast<int>(read)));
    owned.emplace_back(descriptor);
    if (places.empty()) {
      auto final = final_path_of(h);
      if (!final) return std::unexpected(final.error());
      final_path = std::move(*final);
    }
    chain.push_back({info.dwFileAttributes, descriptor});
    places.push_back(at);
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  auto fault = first_fault(chain, final_path, long_form(full));
  if (!fault) return std::unexpected(fault.error());
  if (!*fault) return std::nullopt;
  return PlaceFault{places[(*fault)->at], (*fault)->kind, (*fault)->at == 0};
}

std::optional<std::string_view> bundled_library() {
  return "libusb-1.0.dll";
}

std::expected<void, OsError> restrict_library_search() {
  // Delay-loaded, libusb-1.0.dll is looked for only when first called, and then in these
  // folders alone; a static import would have been resolved along PATH before main ran.
  if (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                               LOAD_LIBRARY_SEARCH_SYSTEM32) == 0)
    return std::unexpected(last_os_error());
  return {};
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

// The delay-load helper's hook for failures; declared with C linkage in its header.
PfnDliHook __pfnDliFailureHook2 = quorvel_platform::delay_load_failed;
