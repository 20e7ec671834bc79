/*
 * Checks GatewayConfig::defaults() and validate_gateway_config. The second test is a table: each
 * configuration is paired with either no expected error or the exact error text. The rows show
 * three things about the checker. Role is checked before ports, and the local port before the
 * remote. Only the first failure is reported. bus, address, log_dir, session_path and no_persist
 * pass whatever they hold.
 */
#include "quorvel_api/config.hpp"

#include <fmt/format.h>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using quorvel_api::GatewayConfig;
using quorvel_api::validate_gateway_config;

// The built-in values are the initiator role, ports 7800 and 7801, every optional field absent,
// and persistence on.
TEST(GatewayConfig, DefaultsAreTheBuiltInValues) {
  const GatewayConfig c = GatewayConfig::defaults();
  EXPECT_EQ(c.role, "initiator");
  EXPECT_FALSE(c.bus.has_value());
  EXPECT_FALSE(c.address.has_value());
  EXPECT_EQ(c.local_port, 7800);
  EXPECT_EQ(c.remote_port, 7801);
  EXPECT_FALSE(c.log_dir.has_value());
  EXPECT_FALSE(c.session_path.has_value());
  EXPECT_FALSE(c.no_persist);
}

// One table row: reason holds the exact expected text, so a change in wording fails the row just
// as a wrong pass or fail would.
struct CheckCase {
  const char* name;
  GatewayConfig config;
  std::optional<std::string> reason;  // absent: the check passes
};

// Starts from a default-constructed GatewayConfig, not defaults(), so only role is set here; the
// passing rows built this way show that the default-constructed ports pass the port checks.
GatewayConfig with_role(std::string role) {
  GatewayConfig c;
  c.role = std::move(role);
  return c;
}

// Role defaults to "a", an accepted role, so a row built here fails on its ports unless it passes
// a bad role.
GatewayConfig with_ports(std::uint16_t local, std::uint16_t remote, std::string role = "a") {
  GatewayConfig c = with_role(std::move(role));
  c.local_port = local;
  c.remote_port = remote;
  return c;
}

TEST(GatewayConfig, CheckReportsTheFirstFailureOnly) {
  GatewayConfig persist_off = GatewayConfig::defaults();
  persist_off.no_persist = true;
  // An empty session path together with no_persist still passes: neither field is validated.
  persist_off.session_path = "";
  GatewayConfig unchecked = GatewayConfig::defaults();
  // Edge values for bus and address and an empty log_dir all pass, since the checker ignores these
  // fields.
  unchecked.bus = 0;
  unchecked.address = 255;
  unchecked.log_dir = "";
  // A two-character string whose second character is NUL; building it with an explicit length
  // keeps that character, where a plain literal would end at it.
  const std::string nul_role("a\0", 2);

  // Role matching is exact and case-sensitive: capitals, blanks, empty and an embedded NUL all
  // fail, and the message echoes the role verbatim, including both spaces after a leading blank.
  const CheckCase cases[] = {
      {"defaults", GatewayConfig::defaults(), std::nullopt},
      {"initiator", with_role("initiator"), std::nullopt},
      {"responder", with_role("responder"), std::nullopt},
      {"a", with_role("a"), std::nullopt},
      {"b", with_role("b"), std::nullopt},
      {"capital letter", with_role("Initiator"), "invalid gateway role: Initiator"},
      {"capital B", with_role("B"), "invalid gateway role: B"},
      {"leading blank", with_role(" responder"), "invalid gateway role:  responder"},
      {"trailing blank", with_role("a "), "invalid gateway role: a "},
      {"empty role", with_role(""), "invalid gateway role: "},
      {"embedded nul", with_role(nul_role), fmt::format("invalid gateway role: {}", nul_role)},
      {"zero local port", with_ports(0, 7801), "local UDP port must not be zero"},
      {"zero remote port", with_ports(7800, 0), "remote UDP port must not be zero"},
      {"both ports zero", with_ports(0, 0), "local UDP port must not be zero"},
      {"bad role and zero port", with_ports(0, 0, "x"), "invalid gateway role: x"},
      {"equal ports", with_ports(9000, 9000), std::nullopt},
      {"no_persist with a session path", persist_off, std::nullopt},
      {"unchecked fields", unchecked, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto result = validate_gateway_config(tc.config);
    if (!tc.reason) {
      // If a row that should pass fails, the streamed error text shows which message came back.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // ASSERT returns from the whole test, so error() is never read from a successful result; any
      // rows after it are then skipped.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *tc.reason);
    }
  }
}

}  // namespace
