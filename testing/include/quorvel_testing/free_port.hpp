#pragma once
// A loopback UDP port that a test hands to a program it starts. Below the system's ephemeral
// range, so that no socket bound to port 0 (by any test or program running beside it) takes
// the port between the pick and the program's own bind, and claimed for a while, so that no
// other pick on the machine hands it out meanwhile.

#include <cstdint>

namespace quorvel_testing {

// 0 when no free port was found.
std::uint16_t free_udp_port();

}  // namespace quorvel_testing
