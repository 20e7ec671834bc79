#include "quorvel_platform/udp_socket.hpp"

namespace quorvel_platform {

std::string to_string(const Endpoint& e) {
  return fmt::format("{}.{}.{}.{}:{}", e.ip[0], e.ip[1], e.ip[2], e.ip[3], e.port);
}

}  // namespace quorvel_platform
