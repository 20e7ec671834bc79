// Frames per second of the codec and payloads per second of a session pair, to compare with
// the line rates: a 1440-byte Ethernet frame is about 8,600 frames/s at 100 Mbit/s and about
// 81,000 frames/s at 1 Gbit/s.
#include <benchmark/benchmark.h>

#include "quorvel_transport/frame.hpp"
#include "quorvel_transport/session.hpp"

namespace {

using namespace quorvel_transport;
using namespace std::chrono_literals;

// A first byte of 0x02 makes both addresses locally administered unicast ones.
const MacAddress MAC_A{0x02, 0, 0, 0, 0, 0x01};
const MacAddress MAC_B{0x02, 0, 0, 0, 0, 0x02};

// Each iteration encodes the same frame to Ethernet and decodes it back; bytes processed count the
// payload plus 40 per iteration.
void encode_decode(benchmark::State& state, std::size_t payload_len) {
  LinkFrame frame{FrameType::Data,
                  0,
                  12345,
                  678,
                  0x1A2B3C4D,
                  512,
                  std::vector<std::uint8_t>(payload_len, 0x5A)};
  for (auto _ : state) {
    auto wire = frame.to_ethernet(MAC_A, MAC_B);
    auto back = LinkFrame::from_ethernet(*wire);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (payload_len + 40)));
}

void BM_EncodeDecode1400(benchmark::State& state) {
  encode_decode(state, MAX_PAYLOAD);
}
void BM_EncodeDecodeAck(benchmark::State& state) {
  // An empty payload gives the smallest frame the codec handles.
  encode_decode(state, 0);
}

// Every frame crosses the codec both ways, as on the real cable; no loss.
LinkFrame carry(const LinkFrame& f, const MacAddress& src, const MacAddress& dst) {
  return *LinkFrame::from_ethernet(*f.to_ethernet(src, dst));
}

// Frames the link manager would send: of several pure ACKs only the last.
void deliver(std::vector<LinkFrame>& frames, Session& to, Instant now, const MacAddress& src,
             const MacAddress& dst, std::vector<LinkFrame>& answers) {
  // last_ack stays at frames.size() when there is no empty Ack, so nothing is skipped; for [Ack,
  // Data, Ack] it becomes 2 and only the first Ack is dropped.
  std::size_t last_ack = frames.size();
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i].frame_type == FrameType::Ack && frames[i].payload.empty()) last_ack = i;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].frame_type == FrameType::Ack && frames[i].payload.empty() && i != last_ack)
      continue;
    for (auto& a : to.handle_frame(carry(frames[i], src, dst), now))
      answers.push_back(std::move(a));
  }
  // Cleared so the caller can refill the same vector in the next round.
  frames.clear();
}

void BM_SessionPairTransfer(benchmark::State& state) {
  constexpr std::int64_t PAYLOADS_PER_RUN = 20000;
  const std::vector<std::uint8_t> payload(MAX_PAYLOAD, 0xA5);
  std::int64_t delivered_total = 0;
  for (auto _ : state) {
    Instant now = Instant{} + std::chrono::hours(1);
    Session a(false, 0xA1, now), b(true, 0xB2, now);
    // b answers a hand-built Syn; a's reply goes back to b, and b's replies land in scratch, which
    // is never read.
    a.state = SessionState::SynSent;
    LinkFrame syn{FrameType::Syn, 0, 0, 0, a.session_id, 64, {}};
    std::vector<LinkFrame> to_a = b.handle_frame(syn, now), to_b;
    std::vector<LinkFrame> scratch;
    deliver(to_a, a, now, MAC_B, MAC_A, to_b);
    deliver(to_b, b, now, MAC_A, MAC_B, scratch);
    // Timers are rearmed at the handshake's time so the data phase starts from it.
    a.rearm_timers(now);
    b.rearm_timers(now);

    std::int64_t sent = 0, delivered = 0;
    while (delivered < PAYLOADS_PER_RUN) {
      // Each round advances the clock by 20 µs, then a sends until send_data returns no frame or
      // every payload is sent.
      now += 20us;
      while (sent < PAYLOADS_PER_RUN) {
        auto f = a.send_data(payload, now);
        if (!f) break;
        to_b.push_back(std::move(*f));
        ++sent;
      }
      // Frames from tick travel in the same batch as the new data.
      for (auto& f : a.tick(now)) to_b.push_back(std::move(f));
      deliver(to_b, b, now, MAC_A, MAC_B, to_a);
      // Only payloads that b hands out through take_received count toward the target.
      delivered += static_cast<std::int64_t>(b.take_received().size());
      for (auto& f : b.tick(now)) to_a.push_back(std::move(f));
      deliver(to_a, a, now, MAC_B, MAC_A, to_b);
    }
    delivered_total += delivered;
    // The path loses nothing, so any retransmission fails the run.
    if (a.retransmit_total != 0) state.SkipWithError("retransmissions on a clean cable");
  }
  // Totals cover every iteration, so the rate is in delivered payloads per second.
  state.SetItemsProcessed(delivered_total);
  state.SetBytesProcessed(delivered_total * static_cast<std::int64_t>(MAX_PAYLOAD));
}

BENCHMARK(BM_EncodeDecode1400);
BENCHMARK(BM_EncodeDecodeAck);
BENCHMARK(BM_SessionPairTransfer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
