#include "quorvel_platform/utf8_path.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using quorvel_platform::path_from_utf8;
using quorvel_platform::path_to_utf8;

// The standard's char8_t constructor converts as UTF-8 on every system: the path that valid
// text must give.
fs::path utf8_reference(std::u8string_view text) {
  return fs::path(std::u8string(text));
}

TEST(Utf8Path, ValidTextNamesThePathItSpellsAndComesBackUnchanged) {
  const std::u8string_view cases[] = {
      u8"",
      u8"gateway_session_a.json",
      u8"D:\\网关\\s.json",
      u8"/srv/网关/日志",
      u8"données/ß",
      u8"emoji-\U0001F600.json",  // outside the BMP: a surrogate pair in UTF-16
  };
  for (const auto text : cases) {
    const std::string narrow(text.begin(), text.end());
    SCOPED_TRACE(narrow);
    const fs::path path = path_from_utf8(narrow);
    EXPECT_EQ(path.native(), utf8_reference(text).native());
    EXPECT_EQ(path_to_utf8(path), narrow);
  }
  // Joined as any path is: the separator is the platform's, the names stay.
  const fs::path log = path_from_utf8("日志") / "gateway.log";
  EXPECT_EQ(path_to_utf8(log.parent_path()), "日志");
  EXPECT_EQ(path_to_utf8(log.filename()), "gateway.log");
}

TEST(Utf8Path, InvalidInputIsConvertedWithoutThrowing) {
  const std::string invalid =
      "a\xff"
      "b";
  fs::path path;
  ASSERT_NO_THROW(path = path_from_utf8(invalid));
#ifdef _WIN32
  EXPECT_EQ(path.native(), std::wstring(L"a\uFFFDb"));
  EXPECT_EQ(path_to_utf8(path),
            "a\xEF\xBF\xBD"
            "b");
  // Windows names may hold a lone surrogate, which the library's own u8string() refuses.
  const fs::path lone(std::wstring{L'x', static_cast<wchar_t>(0xD800), L'y'});
  EXPECT_THROW(static_cast<void>(lone.u8string()), std::exception);
  EXPECT_EQ(path_to_utf8(lone),
            "x\xEF\xBF\xBD"
            "y");
#else
  // The bytes are the name itself.
  EXPECT_EQ(path.native(), invalid);
  EXPECT_EQ(path_to_utf8(path), invalid);
#endif
}

}  // namespace
