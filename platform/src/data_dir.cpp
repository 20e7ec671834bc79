/*
 * Joins the data folder with the configuration file's name, creating nothing.
 */
#include "quorvel_platform/data_dir.hpp"

namespace quorvel_platform {

std::filesystem::path config_path() {
  return data_dir() / "config.json";
}

}  // namespace quorvel_platform
