// A large message and the receiver's crash: killed while the message arrives or while it is
// handed on, the receiver comes back from its snapshot and its application gets the message
// once, whole. What a crash would lose is what the peer was allowed to release.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gateway_pair.hpp"
#include "streams.hpp"

namespace {

using namespace quorvel_e2e;
using namespace std::chrono_literals;

// The largest chunked message a gateway takes from its application: 16 MiB.
constexpr std::size_t LARGEST_MESSAGE = 16 * 1024 * 1024;

// The snapshot's last key, and whether it holds a message (else it is null).
bool slot_filled(const std::filesystem::path& snapshot) {
  std::ifstream in(snapshot, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 64) return false;
  in.seekg(size - 64);
  std::string tail(64, '\0');
  in.read(tail.data(), 64);
  return tail.find("null") == std::string::npos;
}

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

enum class KillWhile { Arriving, HandedOn };

// Sends `size` bytes from a to b as one chunked message and kills b at the moment given,
// then restarts it from its snapshot; each wait ends at `deadline`. `in_time` is false when the
// whole message had reached the application before the kill (the hand-on outran the save that
// holds the slot), which shows nothing.
void kill_receiver_during_message(std::size_t size, KillWhile when, std::chrono::seconds deadline,
                                  bool& in_time) {
  GatewayPair pair(CableOptions{.rate_mbps = 100});
  std::unique_ptr<Process> a, b;
  ASSERT_NO_FATAL_FAILURE(start_both(pair, a, b));
  const auto snapshot = pair.b().dir / "gateway_session_b.json";
  const Bytes message = plain_datagram(size, 23);
  pair.a().app->send_chunked(pair.a().local_port, message, 7, 1ms);
  // Each number of the snapshot takes a few characters: half of the message saved, unjoined.
  const auto arriving = [&] { return size_of(snapshot) > size && !slot_filled(snapshot); };
  const auto handed_on = [&] { return slot_filled(snapshot); };
  if (when == KillWhile::Arriving) {
    ASSERT_TRUE(wait_until(arriving, deadline)) << b->err();
  } else {
    ASSERT_TRUE(wait_until(handed_on, deadline)) << "no save held the whole message\n"
                                                 << b->err() << a->err();
  }
  b->signal(SIGKILL);
  ASSERT_EQ(b->wait(), 128 + SIGKILL);
  in_time = pair.b().app->count() == 0;
  if (!in_time) {
    stop(*a);
    return;
  }

  b = pair.start(pair.b());
  ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
  ASSERT_TRUE(pair.b().app->wait_for_count(1, deadline)) << b->err() << a->err();
  // A second copy would follow at once, paced as the first.
  std::this_thread::sleep_for(2s + std::chrono::duration<double>(size / LINE_100_BYTES_PER_S));
  const UdpApp& app = *pair.b().app;
  const auto got = app.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].crc_ok);
  EXPECT_TRUE(got[0].message == message);
  // Killed while it arrived, nothing had been handed on: each chunk comes once. Killed while
  // it was handed on, what went before the kill may come again, as one copy begun.
  const std::size_t chunks = (size + CHUNK_DATAGRAM - 13) / (CHUNK_DATAGRAM - 12);
  EXPECT_LE(app.repeated_chunks(), when == KillWhile::Arriving ? 0u : chunks);
  EXPECT_LE(app.open_series(), when == KillWhile::Arriving ? 0u : 1u);
  EXPECT_EQ(b->err().find("without their start"), std::string::npos) << b->err();
  stop(*a);
  stop(*b);
}

TEST(Durability, AReceiverKilledDuringALargeMessageDeliversItOnceAfterTheRestart) {
  const struct {
    const char* name;
    std::size_t size;
    KillWhile when;
    std::chrono::seconds deadline;
  } cases[] = {
      {"5 MB, killed while it arrives", 5'000'000, KillWhile::Arriving, DELIVERY},
      {"5 MB, killed while it is handed on", 5'000'000, KillWhile::HandedOn, DELIVERY},
      // The largest message allowed, whose saves are many times the 5 MB ones.
      {"16 MiB, killed while it arrives", LARGEST_MESSAGE, KillWhile::Arriving, 240s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool in_time = false;
    for (int attempt = 1; attempt <= 3 && !in_time && !HasFailure(); ++attempt) {
      const auto started = Steady::now();
      ASSERT_NO_FATAL_FAILURE(kill_receiver_during_message(c.size, c.when, c.deadline, in_time));
      std::printf("[ figures  ] %s, attempt %d%s: %.1f s\n", c.name, attempt,
                  in_time ? "" : " (message whole before the kill)",
                  seconds(Steady::now() - started));
    }
    EXPECT_TRUE(in_time) << "every kill came after the whole message was handed on";
  }
}

}  // namespace
