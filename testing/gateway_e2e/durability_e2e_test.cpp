// The receiver's crash at the instants where what it acknowledged and what its last save holds
// differ: a large message arriving, handed on in part before or after a save holds it, a stream
// handed on and not yet saved. It comes back from its snapshot and its application gets every
// message once, whole. What a crash would lose is what the peer was allowed to release.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

enum class KillWhile { Arriving, HandingOnUnsaved, HandedOn };

// A few chunk datagrams: the hand-on has begun and most of the message is still in the slot.
constexpr std::size_t CHUNKS_BEFORE_THE_KILL = 3;

// Sends `size` bytes from a to b as one chunked message and kills b at the moment given,
// then restarts it from its snapshot; each wait ends at `deadline`. `in_time` is false when the
// kill came after its instant (the whole message had reached the application, or a save that
// holds the slot had landed) or when the application's socket dropped a chunk after the
// restart, which shows nothing of the gateways.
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
  // Parts handed on, which the peer may be told of, while no save holds the rest.
  const auto handing_on_unsaved = [&] {
    return pair.b().app->reads().size() >= CHUNKS_BEFORE_THE_KILL && !slot_filled(snapshot);
  };
  if (when == KillWhile::Arriving) {
    ASSERT_TRUE(wait_until(arriving, deadline)) << b->err();
  } else if (when == KillWhile::HandingOnUnsaved) {
    ASSERT_TRUE(wait_until(handing_on_unsaved, deadline)) << b->err() << a->err();
  } else {
    ASSERT_TRUE(wait_until(handed_on, deadline)) << "no save held the whole message\n"
                                                 << b->err() << a->err();
  }
  b->signal(SIGKILL);
  ASSERT_EQ(b->wait(), 128 + SIGKILL);
  in_time = pair.b().app->count() == 0;
  // A save that landed before the kill made it the next row's instant.
  if (when == KillWhile::HandingOnUnsaved) in_time = in_time && !slot_filled(snapshot);
  if (!in_time) {
    stop(*a);
    return;
  }

  b = pair.start(pair.b());
  ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
  const bool whole = pair.b().app->wait_for_count(1, deadline);
  // A chunk the application's own socket dropped leaves the message open: the harness's loss,
  // which shows nothing of the gateways, and the attempt is made again.
  if (!whole && udp_drops(pair.b().app->port()).value_or(0) > 0) {
    std::printf("[ figures  ] not judged: %s\n", pair.b().app->drop_report().c_str());
    in_time = false;
    stop(*a);
    stop(*b);
    return;
  }
  ASSERT_TRUE(whole) << b->err() << a->err();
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
      // Each piece of the message is a number of its own: the kill finds the pieces not yet
      // handed on unacknowledged, and the peer sends them again.
      {"5 MB, killed three chunks into its hand-on, no save holding it", 5'000'000,
       KillWhile::HandingOnUnsaved, DELIVERY},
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
                  in_time ? "" : " (the instant passed before the kill, or not judged)",
                  seconds(Steady::now() - started));
    }
    EXPECT_TRUE(in_time) << "every kill came after the instant it was meant for";
  }
}

// What a snapshot says of the receive side: the receive window's base and how many payloads
// of those before it the receive queue still held, not yet handed on. None while there is no
// snapshot, or one with a message in its slot.
struct SavedReceive {
  std::uint32_t base = 0;
  std::uint32_t queued = 0;
  std::uint32_t handed_on() const { return base - queued; }
};

std::optional<SavedReceive> saved_receive(const std::filesystem::path& snapshot) {
  const std::string text = read_file(snapshot);
  const auto base_at = text.find("\"last_recv_seq\":");
  const auto queue_at = text.find("\"received_data\":");
  const auto slot_at = text.find("\"inflight_data\":");
  if (base_at == std::string::npos || queue_at == std::string::npos ||
      slot_at == std::string::npos ||
      text.find_first_not_of(" \n", slot_at + 16) != text.find("null", slot_at))
    return std::nullopt;
  SavedReceive saved;
  saved.base = static_cast<std::uint32_t>(std::strtoul(text.c_str() + base_at + 16, nullptr, 10));
  // Each payload is an array of its bytes inside the queue's array.
  int depth = 0;
  for (std::size_t k = text.find('[', queue_at); k < text.size(); ++k) {
    if (text[k] == '[' && ++depth == 2) ++saved.queued;
    if (text[k] == ']' && --depth == 0) break;
  }
  return saved;
}

// The acknowledgement in the last pure ACK that a gateway logging at debug level reported sending.
std::optional<std::uint32_t> last_ack_sent(const std::string& log) {
  const auto at = log.rfind("[TX] ACK seq=");
  if (at == std::string::npos) return std::nullopt;
  const auto ack = log.find(" ack=", at);
  if (ack == std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(log.c_str() + ack + 5, nullptr, 10));
}

TEST(Durability, AReceiverKilledAfterAHandOnThatNoSaveHoldsYetLosesNothing) {
  // A plain datagram is acknowledged once it is handed on, before the save that records it: the
  // kill comes when b has told the peer of a hand-on that its snapshot does not hold, and b's
  // next run, restored from the older snapshot, must neither lose nor repeat beyond the README's
  // bound what the peer dropped on that word.
  bool in_time = false;
  for (int attempt = 1; attempt <= 3 && !in_time && !HasFailure(); ++attempt) {
    GatewayPair pair(CableOptions{.rate_mbps = 100});
    auto a = pair.start(pair.a());
    auto b = pair.start(pair.b(), {}, {"QUORVEL_LOG=debug"});
    ASSERT_TRUE(a->wait_for_err(RUNNING, STARTUP)) << a->err();
    ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
    const auto snapshot = pair.b().dir / "gateway_session_b.json";
    UdpApp& app_b = *pair.b().app;
    Stream stream(*pair.a().app, pair.a().local_port, 200, 64);
    ASSERT_TRUE(app_b.wait_for_count(20, DELIVERY)) << b->err();
    // A save since the stream began, so that the next run resumes from hand-ons of its own.
    const auto first = saved_receive(snapshot);
    const auto told_unsaved = [&] {
      const auto saved = saved_receive(snapshot);
      const auto ack = last_ack_sent(b->err());
      return saved && (!first || saved->base != first->base) && ack &&
             static_cast<std::int32_t>(*ack - saved->handed_on()) > 0;
    };
    ASSERT_TRUE(wait_until(told_unsaved, DELIVERY)) << b->err();
    b->signal(SIGKILL);
    ASSERT_EQ(b->wait(), 128 + SIGKILL);
    const auto killed = Steady::now();
    // Judged on what the kill left: the log may lack its last lines, never gain any.
    in_time = told_unsaved();
    const auto saved = saved_receive(snapshot);
    std::printf(
        "[ figures  ] attempt %d: acknowledged up to %u, the snapshot held hand-ons up to "
        "%u%s\n",
        attempt, last_ack_sent(b->err()).value_or(0), saved ? saved->handed_on() : 0,
        in_time ? "" : " (a save landed before the kill)");
    if (!in_time) continue;

    b = pair.start(pair.b());
    ASSERT_TRUE(b->wait_for_err(RUNNING, STARTUP)) << b->err();
    // What a sends meanwhile and after goes through the restored session too.
    const std::uint32_t after_restart = stream.sent();
    ASSERT_TRUE(wait_until(
        [&] { return distinct(app_b, after_restart, after_restart + 100) == 100; }, DELIVERY))
        << b->err() << a->err();
    stream.stop();
    expect_stream(app_b, 0, stream.sent(), StreamRules::after_kills({killed}, RECEIVE_WINDOW));
    stop(*a);
    stop(*b);
  }
  EXPECT_TRUE(in_time) << "every kill came after the save that held the hand-ons";
}

}  // namespace
