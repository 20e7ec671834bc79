#pragma once
// Paths to and from UTF-8 text, the form every path has in config.json, on the command line, in
// the environment as the engine reads it, and in log lines. The standard library's own
// conversions go through the narrow code page on Windows (so a Chinese folder name becomes
// another path) and throw on names it cannot represent; these convert as UTF-8 on every system
// and never throw.
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel_platform {

// Text that is not valid UTF-8 is not refused: on Windows each invalid sequence becomes
// U+FFFD, on POSIX the bytes are the path's own.
std::filesystem::path path_from_utf8(std::string_view text);
// A name that is not valid UTF-16 (Windows allows lone surrogates) gets U+FFFD in their place.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace quorvel_platform
