#include "quorvel_platform/utf8_path.hpp"

namespace quorvel_platform {

// The native form is bytes, UTF-8 by convention: nothing to convert, nothing to refuse.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return path.native();
}

}  // namespace quorvel_platform
