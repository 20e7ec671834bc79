/*
 * Tests the checks that decide whether accounts other than the owner or the system could change a
 * path. On Windows, security descriptors are parsed from SDDL text and chained from the checked
 * folder outward. first_changeable returns the index of the first descriptor others could change.
 * first_fault also takes each entry's attributes and the handle's final path, and reports links
 * and redirection ahead of DACL faults. On POSIX, a real tree under a fresh temporary root gets
 * per-case modes and owners, and changeable_by_others and service_place_fault must agree on it. A
 * symbolic link anywhere on the path is itself a fault for the service walk.
 */
#include "quorvel_platform/file_access.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvel_platform/data_dir.hpp"
#include "quorvel_testing/wine.hpp"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

class FileAccess : public testing::Test {
 protected:
  // The temporary root is named from the gtest random seed and a static counter, and is cleared
  // first, so runs and tests do not share leftovers.
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() / fmt::format("quorvel-access-{}-{}",
                                                    testing::UnitTest::GetInstance()->random_seed(),
                                                    counter++);
    fs::remove_all(root_);
    fs::create_directories(root_);
#ifndef _WIN32
    // Whatever the umask: a folder its group could write would be at fault in every case.
    fs::permissions(root_, fs::perms(0755));
#endif
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

#ifdef _WIN32

// A descriptor as the system builds it from its text form.
class Descriptor {
 public:
  // Every {bob} and {ti} token is replaced before parsing; the replace lengths 5 and 4 match the
  // token lengths. If the conversion fails, ok_ stays false and descriptor_ stays null, and the
  // tests assert ok() before use.
  explicit Descriptor(std::wstring sddl) {
    for (std::size_t at; (at = sddl.find(L"{bob}")) != std::wstring::npos;)
      sddl.replace(at, 5, L"S-1-5-21-1004336348-1177238915-682003330-1001");
    for (std::size_t at; (at = sddl.find(L"{ti}")) != std::wstring::npos;)
      sddl.replace(at, 4, L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
    ok_ = ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                               &descriptor_, nullptr) != 0;
  }
  // The descriptor from ConvertStringSecurityDescriptorToSecurityDescriptorW is freed with
  // LocalFree. Copying is deleted, so it is freed exactly once.
  ~Descriptor() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  bool ok() const { return ok_; }
  void* get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  bool ok_ = false;
};

// The rights real Windows gives these folders.
const wchar_t* const kDrive =
    L"O:{ti}D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;;0x4;;;AU)"
    L"(A;OICIIO;SDGXGWGR;;;AU)";
const wchar_t* const kProgramFiles =
    L"O:{ti}D:PAI(A;;FA;;;{ti})(A;CIIO;GA;;;{ti})(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)"
    L"(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)"
    L"(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)";
const wchar_t* const kUnderProgramFiles =
    L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)"
    L"(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;AC)";
const wchar_t* const kProgramData =
    L"O:SYD:PAI(A;OICIIO;FA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
    L"(A;CI;0x100116;;;BU)";
const wchar_t* const kServiceDir = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";
const wchar_t* const kAdminsOnly = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Judged as install judges the program's folder: the folder itself, then the folders above.
TEST(ProgramFolderCheck, AcceptsOnlyWhatNoOneButTheSystemsAccountsCanChange) {
  // chain[0] is the folder being judged and later entries are the folders above it. fault is the
  // index of the first entry at fault, or nullopt when none is. For example, "a folder above may
  // be renamed" has three entries and expects 2, because only the last descriptor grants SD to
  // {bob}.
  const struct {
    const char* name;
    std::vector<const wchar_t*> chain;
    std::optional<std::size_t> fault;
  } cases[] = {
      {"under Program Files", {kUnderProgramFiles, kProgramFiles, kDrive}, std::nullopt},
      {"Program Files itself", {kProgramFiles, kDrive}, std::nullopt},
      {"the data folder under ProgramData", {kServiceDir, kProgramData, kDrive}, std::nullopt},
      {"administrators' folder, Users read",
       {L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{ti})(A;OICI;FRFX;;;BU)"},
       std::nullopt},
      {"CREATOR OWNER of a SYSTEM-owned file", {L"O:SYD:(A;;FA;;;CO)(A;;FRFX;;;BU)"}, std::nullopt},
      {"full control for what is made inside only",
       {L"O:BAD:(A;;FA;;;BA)(A;OICIIO;FA;;;WD)"},
       std::nullopt},
      {"a user's Downloads", {L"O:{bob}D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{bob})"}, 0},
      {"the user's own SID", {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;{bob})"}, 0},
      {"owned by the user, entries for administrators only", {L"O:{bob}D:P(A;;FA;;;BA)"}, 0},
      {"CREATOR OWNER of a user's file", {L"O:{bob}D:P(A;;FA;;;BA)(A;;FA;;;CO)"}, 0},
      {"INTERACTIVE may modify", {L"O:BAD:(A;;FA;;;BA)(A;;0x1301bf;;;IU)"}, 0},
      {"LOCAL full control", {L"O:BAD:(A;;FA;;;BA)(A;;FA;;;S-1-2-0)"}, 0},
      {"Users write", {L"O:BAD:(A;;FA;;;BA)(A;;FW;;;BU)"}, 0},
      {"Users add subfolders", {L"O:BAD:(A;;FA;;;BA)(A;;0x4;;;BU)"}, 0},
      {"Everyone generic write", {L"O:BAD:(A;;FA;;;BA)(A;;GW;;;WD)"}, 0},
      {"Authenticated Users generic all", {L"O:BAD:(A;;FA;;;BA)(A;;GA;;;AU)"}, 0},
      {"Users delete", {L"O:BAD:(A;;FA;;;BA)(A;;SDFRFX;;;BU)"}, 0},
      {"the user deletes children", {L"O:BAD:(A;;FA;;;BA)(A;;0x40;;;{bob})"}, 0},
      {"INTERACTIVE changes the DACL", {L"O:BAD:(A;;FA;;;BA)(A;;WD;;;IU)"}, 0},
      {"Users take ownership", {L"O:BAD:(A;;FA;;;BA)(A;;WO;;;BU)"}, 0},
      {"a deny before the allow", {L"O:BAD:(D;;FW;;;WD)(A;;FA;;;BA)(A;;FW;;;BU)"}, 0},
      {"a folder above deletes children",
       {kServiceDir, L"O:BAD:(A;;FA;;;BA)(A;;0x40;;;AU)", kDrive},
       1},
      {"a folder above may be renamed", {kServiceDir, kProgramData, L"O:SYD:(A;;SD;;;{bob})"}, 2},
      {"a folder above owned by the user", {kServiceDir, L"O:{bob}D:P(A;;FA;;;SY)"}, 1},
      {"a folder above opens up its DACL", {kServiceDir, L"O:SYD:(A;;FA;;;SY)(A;;WD;;;BU)"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Descriptor can be neither copied nor moved, so each one sits behind a unique_ptr; its
    // address then stays fixed while chain holds it as a raw pointer.
    std::vector<std::unique_ptr<Descriptor>> owned;
    std::vector<void*> chain;
    for (const wchar_t* text : c.chain) {
      owned.push_back(std::make_unique<Descriptor>(text));
      ASSERT_TRUE(owned.back()->ok());
      chain.push_back(owned.back()->get());
    }
    // An error here means the check could not read a descriptor, which no row expects; a judgement
    // of "at fault" comes back as an index in the value.
    auto judged = quorvel_platform::first_changeable(chain);
    ASSERT_TRUE(judged.has_value()) << quorvel_platform::to_string(judged.error());
    EXPECT_EQ(*judged, c.fault);
  }
}

// Absolute descriptors, as a program builds them field by field, are judged alike; a DACL
// left out or NULL grants everything to everyone.
TEST(ProgramFolderCheck, ANullDaclInAnAbsoluteDescriptorLetsEveryoneChange) {
  // An absolute descriptor lives on the stack, with fields set one by one. Its owner is the
  // Administrators SID from CreateWellKnownSid, where size is passed in and out.
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_NE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION), 0);
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ASSERT_NE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size), 0);
  ASSERT_NE(SetSecurityDescriptorOwner(&descriptor, admins, FALSE), 0);
  // chain holds the descriptor's address, so each SetSecurityDescriptorDacl below changes what the
  // next first_changeable call sees.
  void* const chain[] = {&descriptor};
  // DaclPresent FALSE means no DACL at all; the next case marks a DACL present but passes a NULL
  // pointer. Both are expected at index 0.
  ASSERT_NE(SetSecurityDescriptorDacl(&descriptor, FALSE, nullptr, FALSE), 0);
  EXPECT_EQ(quorvel_platform::first_changeable(chain).value(), 0u) << "none";
  ASSERT_NE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE), 0);
  EXPECT_EQ(quorvel_platform::first_changeable(chain).value(), 0u) << "NULL";

  // SetEntriesInAclW builds a new ACL with one entry granting FILE_ALL_ACCESS to Administrators
  // only. It allocates the ACL, which is freed with LocalFree at the end.
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = FILE_ALL_ACCESS;
  entry.grfAccessMode = SET_ACCESS;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(admins);
  PACL dacl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &entry, nullptr, &dacl), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE), 0);
  EXPECT_EQ(quorvel_platform::first_changeable(chain).value(), std::nullopt) << "admins only";
  // An entry of a type the check does not know may grant anything: fail closed.
  void* entry_bytes = nullptr;
  ASSERT_NE(GetAce(dacl, 0, &entry_bytes), 0);
  // The type byte of the first entry is overwritten in place, inside the ACL the descriptor points
  // to.
  static_cast<ACE_HEADER*>(entry_bytes)->AceType = 0x7F;
  EXPECT_EQ(quorvel_platform::first_changeable(chain).value(), 0u) << "unknown entry type";
  LocalFree(dacl);
}

// The service's judgement of a place: a link anywhere (a reparse point on a handle opened as
// itself), or a handle that ended up elsewhere, counts before any owner or DACL.
TEST(ServiceFolderCheck, RefusesALinkAnywhereAndAHandleThatEndedElsewhere) {
  // kLink marks a directory that carries the reparse-point attribute; kDir is a plain directory.
  constexpr std::uint32_t kDir = FILE_ATTRIBUTE_DIRECTORY;
  constexpr std::uint32_t kLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  const wchar_t* const kExpected = L"C:\\ProgramData\\Quorvel";
  const wchar_t* const kUsersWrite = L"O:BAD:(A;;FA;;;BA)(A;;FW;;;BU)";
  using quorvel_platform::ChainFault;
  using quorvel_platform::PlaceFaultKind;
  const struct {
    const char* name;
    std::vector<std::pair<const wchar_t*, std::uint32_t>> chain;
    const wchar_t* final_path;
    const wchar_t* expected;
    std::optional<ChainFault> fault;
  } cases[] = {
      {"the data folder as made",
       {{kServiceDir, kDir}, {kProgramData, kDir}, {kDrive, kDir}},
       L"\\\\?\\C:\\ProgramData\\Quorvel",
       kExpected,
       std::nullopt},
      {"the final path in other letter case, with a separator at the end",
       {{kServiceDir, kDir}, {kProgramData, kDir}, {kDrive, kDir}},
       L"\\\\?\\C:\\programdata\\QUORVEL\\",
       kExpected,
       std::nullopt},
      {"a share",
       {{kServiceDir, kDir}},
       L"\\\\?\\UNC\\host\\share\\Quorvel",
       L"\\\\host\\share\\Quorvel",
       std::nullopt},
      {"a junction in place of the data folder",
       {{kServiceDir, kLink}, {kProgramData, kDir}, {kDrive, kDir}},
       L"\\\\?\\C:\\ProgramData\\Quorvel",
       kExpected,
       ChainFault{0, PlaceFaultKind::Link}},
      {"a junction above it",
       {{kServiceDir, kDir}, {kProgramData, kLink}, {kDrive, kDir}},
       L"\\\\?\\C:\\ProgramData\\Quorvel",
       kExpected,
       ChainFault{1, PlaceFaultKind::Link}},
      {"the open went through a link to another folder",
       {{kServiceDir, kDir}, {kProgramData, kDir}, {kDrive, kDir}},
       L"\\\\?\\C:\\Windows\\System32\\config",
       kExpected,
       ChainFault{0, PlaceFaultKind::Link}},
      {"a link above counts before a DACL below",
       {{kUsersWrite, kDir}, {kProgramData, kLink}, {kDrive, kDir}},
       L"\\\\?\\C:\\ProgramData\\Quorvel",
       kExpected,
       ChainFault{1, PlaceFaultKind::Link}},
      {"no link, Users write",
       {{kUsersWrite, kDir}, {kProgramData, kDir}, {kDrive, kDir}},
       L"\\\\?\\C:\\ProgramData\\Quorvel",
       kExpected,
       ChainFault{0, PlaceFaultKind::Changeable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Descriptor>> owned;
    std::vector<quorvel_platform::PlaceView> chain;
    for (const auto& [text, attributes] : c.chain) {
      owned.push_back(std::make_unique<Descriptor>(text));
      ASSERT_TRUE(owned.back()->ok());
      chain.push_back({attributes, owned.back()->get()});
    }
    // Per the rows, a final path that differs from expected counts as a Link fault at index 0 even
    // when no entry carries the reparse attribute.
    auto judged = quorvel_platform::first_fault(chain, c.final_path, c.expected);
    ASSERT_TRUE(judged.has_value()) << quorvel_platform::to_string(judged.error());
    EXPECT_EQ(*judged, c.fault);
  }
}

// Wine shows a folder's Unix mode as its DACL and turns a DACL set on it into a mode, so a
// folder opened to everyone shows as one there as on Windows.
TEST_F(FileAccess, AFolderOpenedToEveryoneIsAtFaultItselfThroughItsHandle) {
  const fs::path dir = root_ / "Quorvel";
  fs::create_directories(dir);
  // GetSecurityDescriptorDacl returns a pointer into open rather than a copy, so open is freed
  // only after SetNamedSecurityInfoW has used that DACL.
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_NE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)",
                                                                 SDDL_REVISION_1, &open, nullptr),
            0);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_NE(GetSecurityDescriptorDacl(open, &present, &dacl, &defaulted), 0);
  const DWORD opened =
      SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.c_str()), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr);
  LocalFree(open);
  ASSERT_EQ(opened, static_cast<DWORD>(ERROR_SUCCESS));
  auto judged = quorvel_platform::service_place_fault(dir);
  ASSERT_TRUE(judged.has_value()) << quorvel_platform::to_string(judged.error());
  // The last PlaceFault member is true because the fault lies on the checked path itself rather
  // than on a folder above it.
  EXPECT_EQ(*judged, (quorvel_platform::PlaceFault{
                         dir, quorvel_platform::PlaceFaultKind::Changeable, true}));
  // A missing path is an error, not a "no fault" result.
  EXPECT_FALSE(quorvel_platform::service_place_fault(root_ / "missing").has_value());
}

#else

// The place at fault; a failed read shows as one, so that it fails the comparison visibly.
std::optional<fs::path> judge(const fs::path& path) {
  // Turning an error into a path puts its message into the EXPECT_EQ failure output.
  auto judged = quorvel_platform::changeable_by_others(path);
  if (!judged) return fs::path("failed: " + quorvel_platform::to_string(judged.error()));
  return *judged;
}

constexpr uid_t kSomeoneElse = 65534;  // nobody
// chown with a group of -1 leaves the group unchanged.
constexpr gid_t kSameGroup = static_cast<gid_t>(-1);

TEST_F(FileAccess, NamesThePlaceThroughWhichOthersCanChangeAPath) {
  const fs::path a = root_ / "a";
  const fs::path b = a / "b";
  const fs::path file = b / "file";
  // Modes apply to a, b and file, and the two flags give a or file to another uid. fault is the
  // path expected from changeable_by_others. For example, b at 0775 lets its group rename file, so
  // b is named. With sticky 01777 on b, only owners may rename entries, so b passes when file is
  // checked but is at fault when checked itself.
  const struct {
    const char* name;
    mode_t a, b, file;
    bool others_own_a;
    bool others_own_file;
    fs::path checked;
    std::optional<fs::path> fault;
  } cases[] = {
      {"only the owner writes", 0755, 0755, 0644, false, false, file, std::nullopt},
      {"its group writes the file", 0755, 0755, 0664, false, false, file, file},
      {"anyone writes the file", 0755, 0755, 0646, false, false, file, file},
      {"a folder above lets its group rename", 0755, 0775, 0644, false, false, file, b},
      {"a sticky folder above, as /tmp", 0755, 01777, 0644, false, false, file, std::nullopt},
      {"a sticky folder checked itself", 0755, 01777, 0644, false, false, b, b},
      {"the file owned by someone else", 0755, 0755, 0644, false, true, file, file},
      {"a folder above owned by someone else", 0755, 0755, 0644, true, false, file, a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that give a path to another uid need root for chown and are skipped otherwise.
    if ((c.others_own_a || c.others_own_file) && ::geteuid() != 0) continue;  // needs chown
    fs::create_directories(b);
    // The tree persists across cases, since create_directories on an existing path does nothing.
    // So each case rewrites every mode, and the chown calls below hand ownership back when the
    // flag is false.
    std::ofstream(file) << "x";
    ASSERT_EQ(::chmod(file.c_str(), c.file), 0);
    ASSERT_EQ(::chmod(b.c_str(), c.b), 0);
    ASSERT_EQ(::chmod(a.c_str(), c.a), 0);
    ASSERT_EQ(::chown(a.c_str(), c.others_own_a ? kSomeoneElse : ::geteuid(), kSameGroup), 0);
    ASSERT_EQ(::chown(file.c_str(), c.others_own_file ? kSomeoneElse : ::geteuid(), kSameGroup), 0);
    EXPECT_EQ(judge(c.checked), c.fault);
    // The service's judgement through the walk that follows no link agrees.
    const auto through_handles = quorvel_platform::service_place_fault(c.checked);
    ASSERT_TRUE(through_handles.has_value());
    // The expected service result comes from the same fault path, with kind Changeable and a flag
    // that is true only when the fault is the checked path itself.
    EXPECT_EQ(*through_handles, c.fault
                                    ? std::optional(quorvel_platform::PlaceFault{
                                          *c.fault, quorvel_platform::PlaceFaultKind::Changeable,
                                          *c.fault == c.checked})
                                    : std::nullopt);
  }
  // Both checks report a missing path as an error rather than as no fault.
  EXPECT_FALSE(quorvel_platform::changeable_by_others(root_ / "missing").has_value());
  EXPECT_FALSE(quorvel_platform::service_place_fault(root_ / "missing").has_value());
}

// A link is judged as itself, never through: whoever made it re-aims it at will.
TEST_F(FileAccess, TheServiceRefusesALinkAnywhereOnThePath) {
  // real holds a folder, a file, a link to that file and a dangling link, and root_/link is a
  // directory link to real.
  const fs::path real = root_ / "real";
  fs::create_directories(real / "sub");
  std::ofstream(real / "file") << "x";
  fs::create_directory_symlink(real, root_ / "link");
  fs::create_symlink(real / "file", real / "file-link");
  fs::create_symlink(root_ / "nowhere", real / "dangling");
  using quorvel_platform::PlaceFault;
  using quorvel_platform::PlaceFaultKind;
  // The PlaceFault flag is true when the link is the checked path and false when it is a folder
  // above, as with root_/link/sub.
  const struct {
    const char* name;
    fs::path checked;
    std::optional<PlaceFault> fault;
  } cases[] = {
      {"no link", real / "sub", std::nullopt},
      {"the folder is a link", root_ / "link",
       PlaceFault{root_ / "link", PlaceFaultKind::Link, true}},
      {"a folder above is a link", root_ / "link" / "sub",
       PlaceFault{root_ / "link", PlaceFaultKind::Link, false}},
      {"the file is a link", real / "file-link",
       PlaceFault{real / "file-link", PlaceFaultKind::Link, true}},
      {"a link to nothing", real / "dangling",
       PlaceFault{real / "dangling", PlaceFaultKind::Link, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto judged = quorvel_platform::service_place_fault(c.checked);
    ASSERT_TRUE(judged.has_value()) << quorvel_platform::to_string(judged.error());
    EXPECT_EQ(*judged, c.fault);
  }
}

#endif

}  // namespace
