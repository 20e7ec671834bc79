// Link frames in and out of one adapter without a cable: what it transmits is taken from the
// simulator, what it receives is injected.
#include "link_sim.hpp"
#include "quorvel_testing/log_capture.hpp"

namespace quorvel_api_test {
namespace {

// Every field but the type, the ack and the payload length is fixed, so frames built here differ
// only in those; the log lines checked below show them as seq=1, session=00001a2b and win=64.
LinkFrame frame(FrameType type, std::size_t payload_len = 0, std::uint32_t ack = 0) {
  return LinkFrame{type, 0, 1, ack, 0x1A2B, 64, Bytes(payload_len, 0x5A)};
}

// A wire frame that does not decode fails the test and is skipped, so a count taken on the result
// covers only frames that decoded.
std::vector<LinkFrame> decoded(const std::vector<usbsim::Frame>& wire) {
  std::vector<LinkFrame> out;
  for (const auto& f : wire) {
    auto d = LinkFrame::from_ethernet(f);
    EXPECT_TRUE(d) << "undecodable frame on the wire";
    if (d) out.push_back(std::move(*d));
  }
  return out;
}

// Each flushed batch and each direct send makes one bulk-out transfer, so this count tells how
// many transfers carried the frames.
std::size_t bulk_outs(const std::vector<usbsim::TransferRecord>& records) {
  return std::count_if(records.begin(), records.end(),
                       [](const auto& r) { return r.kind == usbsim::TransferKind::BulkOut; });
}

// Auto-reconnect is off so that a failed transfer leaves the link Disconnected, and the records
// are cleared so that traffic from opening is not counted by the tests.
class LinkFrames : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    add(adapter("a", "rtl8152", true));
    link.emplace(open_or_fail(side("a"), clock));
    link->policy.auto_reconnect = false;
    sim.clear_records("a");
  }
  void TearDown() override {
    // The link manager is destroyed before the base fixture tears down the simulator it was opened
    // on.
    link.reset();
    SimTest::TearDown();
  }
  // The frame goes out as if sent by MAC_B; the destination defaults to this adapter's own
  // address.
  void inject(const LinkFrame& f, const quorvel_transport::MacAddress& dst = MAC_A) {
    auto eth = f.to_ethernet(MAC_B, dst);
    ASSERT_TRUE(eth);
    sim.inject("a", *eth);
  }

  // nullopt stands for no frame: the tests below get it for a time-out, for a frame that does not
  // decode and after a failed read.
  std::optional<LinkFrame> received() { return value_of(link->recv_frame()); }

  VirtualClock clock;
  std::optional<LinkManager> link;
};

// The batch leaves at 64 frames or once it passes 65535 bytes. Row one queues 63 empty frames and
// the 64th sends all of them. In row two each 1400-byte payload makes a 1440-byte Ethernet frame,
// so 45 of them make 64800; the 735-byte frame brings the total to exactly 65535, which still
// waits, and the final empty frame, padded to 60 bytes, passes the limit.
TEST_F(LinkFrames, TheBatchLeavesInOneTransferWhenAThresholdIsPassed) {
  struct Row {
    const char* name;
    std::vector<std::size_t> payloads;  // queued in order; the last one passes a threshold
  };
  std::vector<std::size_t> by_bytes(45, 1400);  // 45 frames of 1440 bytes: 64800
  by_bytes.push_back(695);                      // one of 735: exactly 65535
  by_bytes.push_back(0);
  const Row rows[] = {
      {"64 frames", std::vector<std::size_t>(64, 0)},
      {"over 65535 bytes", by_bytes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim.clear_records("a");
    // All frames but the last are queued; none may leave yet.
    for (std::size_t i = 0; i + 1 < row.payloads.size(); ++i)
      ASSERT_TRUE(link->queue_frame(frame(FrameType::Heartbeat, row.payloads[i])));
    EXPECT_EQ(link->batch_frames(), row.payloads.size() - 1);
    EXPECT_TRUE(sim.take_transmitted("a").empty());
    EXPECT_EQ(bulk_outs(sim.records("a")), 0u);

    // The frame that passes a threshold sends the whole batch, itself included, in a single
    // transfer and empties the batch.
    ASSERT_TRUE(link->queue_frame(frame(FrameType::Heartbeat, row.payloads.back())));
    EXPECT_EQ(link->batch_frames(), 0u);
    EXPECT_EQ(link->batch_bytes(), 0u);
    const auto sent = decoded(sim.take_transmitted("a"));
    ASSERT_EQ(sent.size(), row.payloads.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(sent[i].payload.size(), row.payloads[i]);
    EXPECT_EQ(bulk_outs(sim.records("a")), 1u);
  }
}

// The count is taken on Ethernet lengths. A 14-byte header plus a 26-byte link header gives 40
// bytes, which is padded to the 60-byte minimum; 100 bytes of payload make 140.
TEST_F(LinkFrames, BatchBytesCountEthernetFrameLengths) {
  ASSERT_TRUE(link->queue_frame(frame(FrameType::Ack)));        // padded to 60
  ASSERT_TRUE(link->queue_frame(frame(FrameType::Data, 100)));  // 14 + 26 + 100
  EXPECT_EQ(link->batch_bytes(), 60u + 140u);
  ASSERT_TRUE(link->flush_batch());
  EXPECT_EQ(decoded(sim.take_transmitted("a")).size(), 2u);
  EXPECT_EQ(link->batch_bytes(), 0u);
}

TEST_F(LinkFrames, AnEmptyFlushMakesNoTransfer) {
  ASSERT_TRUE(link->flush_batch());
  EXPECT_EQ(bulk_outs(sim.records("a")), 0u);
}

// send_frame transmits at once in its own transfer while the queued frame waits for the flush, so
// the SYN goes first and two bulk-outs are made.
TEST_F(LinkFrames, SendFrameGoesAheadOfTheBatch) {
  ASSERT_TRUE(link->queue_frame(frame(FrameType::Data, 3)));
  ASSERT_TRUE(link->send_frame(frame(FrameType::Syn)));
  ASSERT_TRUE(link->flush_batch());
  const auto sent = decoded(sim.take_transmitted("a"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].frame_type, FrameType::Syn);
  EXPECT_EQ(sent[1].frame_type, FrameType::Data);
  const auto wire = sim.records("a");
  EXPECT_EQ(bulk_outs(wire), 2u);
}

// With the receive window built at 10, outgoing acks of 15 on the heartbeat and the data frame are
// lowered to 10. An ack of 7 is already below the limit and goes out unchanged, and the SYN-ACK
// keeps its 15.
TEST_F(LinkFrames, EveryOutgoingAcknowledgementStopsAtTheReceiveQueuesIntake) {
  link->session.recv_window = quorvel_transport::RecvWindow(10);
  ASSERT_TRUE(link->send_frame(frame(FrameType::Heartbeat, 0, 15)));
  ASSERT_TRUE(link->queue_frame(frame(FrameType::Data, 5, 15)));
  ASSERT_TRUE(link->queue_frame(frame(FrameType::Ack, 0, 7)));  // behind: stays
  ASSERT_TRUE(link->queue_frame(frame(FrameType::SynAck, 0, 15)));
  ASSERT_TRUE(link->flush_batch());
  const auto sent = decoded(sim.take_transmitted("a"));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].ack, 10u);
  EXPECT_EQ(sent[1].ack, 10u);
  EXPECT_EQ(sent[2].ack, 7u);
  EXPECT_EQ(sent[3].ack, 15u);
}

// A 1401-byte payload is one byte too many for a frame. Both paths refuse it before it reaches the
// batch, so only the Ack queued first remains there and nothing is transmitted.
TEST_F(LinkFrames, AFrameThatCannotBeEncodedIsNeitherSentNorQueued) {
  ASSERT_TRUE(link->queue_frame(frame(FrameType::Ack)));
  for (const bool queued : {true, false}) {
    auto r = queued ? link->queue_frame(frame(FrameType::Data, 1401))
                    : link->send_frame(frame(FrameType::Data, 1401));
    ASSERT_FALSE(r);
    EXPECT_EQ(to_debug(r.error()), "Transport(Frame(PayloadTooLarge(1401)))");
    EXPECT_EQ(link->batch_frames(), 1u);
  }
  EXPECT_TRUE(sim.take_transmitted("a").empty());
}

// Each row first sets the link back to Connected and the session to Established, because the
// previous row's failure reset both.
TEST_F(LinkFrames, AFailedBatchIsDroppedAndEndsTheLink) {
  struct Row {
    bool auto_reconnect;
    LinkState after;
  };
  for (const Row& row :
       {Row{false, LinkState::Disconnected{}}, Row{true, LinkState::Reconnecting{1}}}) {
    SCOPED_TRACE(row.auto_reconnect);
    link->policy.auto_reconnect = row.auto_reconnect;
    link->session.state = SessionState::Established;
    link->state = LinkState::Connected{3};
    sim.add_fault("a", {usbsim::TransferKind::BulkOut, 1, 1, -1});
    ASSERT_TRUE(link->queue_frame(frame(FrameType::Ack)));
    ASSERT_TRUE(link->queue_frame(frame(FrameType::Data, 10)));
    // The failed bulk-out drops the whole batch rather than keeping it for a retry, and it resets
    // the session. With auto-reconnect the link moves to its first reconnect attempt.
    auto r = link->flush_batch();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<RtlChip>(r.error())) << to_debug(r.error());
    EXPECT_EQ(link->batch_frames(), 0u);
    EXPECT_EQ(link->batch_bytes(), 0u);
    EXPECT_EQ(link->state, row.after);
    EXPECT_EQ(link->session.state, SessionState::Reset);
    EXPECT_TRUE(sim.take_transmitted("a").empty());
    sim.clear_faults("a");
  }
}

// Each received() call reads one injected frame, in the order they went in. Both malformed frames
// are Acks padded to 60 bytes, which is why the log lines give that size.
TEST_F(LinkFrames, ReceivingGivesDecodedFramesAndNothingForWhatDoesNotDecode) {
  quorvel_testing::LogCapture log(spdlog::level::trace);
  EXPECT_EQ(received(), std::nullopt);  // time-out: nothing

  // Flipping one bit past the 14-byte Ethernet header breaks the frame's CRC.
  auto bad_crc = *frame(FrameType::Ack).to_ethernet(MAC_B, MAC_A);
  bad_crc[14 + 22] ^= 0x01;
  sim.inject("a", bad_crc);
  auto foreign = *frame(FrameType::Ack).to_ethernet(MAC_B, MAC_A);
  // Bytes 12 and 13 hold the EtherType; a foreign value is reported as an invalid magic.
  foreign[12] = 0x08;
  foreign[13] = 0x00;
  sim.inject("a", foreign);
  const LinkFrame good = frame(FrameType::Data, 7, 3);
  inject(good);

  EXPECT_EQ(received(), std::nullopt);
  EXPECT_TRUE(log.contains(spdlog::level::trace, "[RX] malformed frame (60 bytes): CRC mismatch"));
  EXPECT_EQ(received(), std::nullopt);
  EXPECT_TRUE(log.contains(spdlog::level::trace, "[RX] malformed frame (60 bytes): invalid magic"))
      << "foreign EtherType";
  EXPECT_EQ(received(), good);
  EXPECT_TRUE(log.contains(spdlog::level::debug,
                           "[RX] DATA seq=1 ack=3 session=00001a2b win=64 payload=7B"));
  EXPECT_TRUE(log.contains(spdlog::level::trace, "[RX] ┌─ DATA"));
}

TEST_F(LinkFrames, ReceiveFailuresOtherThanTimeOutsAreErrors) {
  // The fault's code is not a time-out, so the read returns an RtlChip error instead of nothing.
  sim.add_fault("a", {usbsim::TransferKind::BulkIn, 1, 1, -4 /* NO_DEVICE */});
  auto r = link->recv_frame();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<RtlChip>(r.error())) << to_debug(r.error());
  EXPECT_EQ(received(), std::nullopt);
}

// Logging happens when a frame is queued or sent, before it is encoded, so a frame that cannot be
// encoded still shows in the log.
TEST_F(LinkFrames, SentFramesAreLoggedAsTheyAreQueued) {
  quorvel_testing::LogCapture log(spdlog::level::trace);
  ASSERT_TRUE(link->queue_frame(frame(FrameType::Heartbeat)));
  EXPECT_TRUE(
      log.contains(spdlog::level::debug, "[TX] HEARTBEAT seq=1 ack=0 session=00001a2b win=64"));
  EXPECT_TRUE(log.contains(spdlog::level::trace, "[TX] ┌─ HEARTBEAT"));
  // A frame that fails to encode has been logged all the same.
  EXPECT_FALSE(link->send_frame(frame(FrameType::Data, 1401)));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "payload=1401B"));

  // At info level the debug and trace [TX] lines are not emitted.
  quorvel_testing::LogCapture quiet(spdlog::level::info);
  ASSERT_TRUE(link->queue_frame(frame(FrameType::Heartbeat)));
  EXPECT_EQ(quiet.count("[TX]"), 0u);
}

}  // namespace
}  // namespace quorvel_api_test
