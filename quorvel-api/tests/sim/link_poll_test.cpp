// LinkManager::poll, the failure reactions and close against a scripted peer.
#include "link_peer.hpp"
#include "quorvel_testing/log_capture.hpp"

namespace quorvel_api_test {
namespace {

using LinkPoll = ScriptedPeer;

// Every byte of the 20 equals n, so payloads built from different n compare unequal and the order
// in which they reach the queue shows in comparisons.
Bytes payload(std::uint8_t n) {
  return Bytes(20, n);
}

// Three in-order frames handled by one poll are answered by a single cumulative ACK whose value 3
// is the next sequence expected after 0, 1 and 2, not by one ACK per frame.
TEST_F(LinkPoll, DataOfOnePollIsAnsweredByOneAckAtTheIntake) {
  open_established();
  for (std::uint32_t seq = 0; seq < 3; ++seq)
    inject(from_peer(FrameType::Data, seq, 0, payload(std::uint8_t(seq))));
  ASSERT_TRUE(link->poll());
  EXPECT_EQ(link->receive_queue, (std::deque<Bytes>{payload(0), payload(1), payload(2)}));
  const auto acks = of_type(sent(), FrameType::Ack);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].ack, 3u);
  EXPECT_EQ(link->state, (LinkState::Connected{15}));
}

// Each row gives the queue length before the poll and how many of the three payloads fit; the rows
// show a limit of 4096, so 4095 queued leaves room for exactly one.
TEST_F(LinkPoll, TheIntakeKeepsTheQueueWithinWhatASnapshotHolds) {
  struct Row {
    std::size_t queued;
    std::size_t taken;
  };
  for (const Row row : {Row{4096, 0}, Row{4095, 1}, Row{4000, 3}}) {
    SCOPED_TRACE(row.queued);
    open_established();
    // Filler entries stand in for payloads the consumer has not taken yet; only their count
    // matters to the intake.
    link->receive_queue.assign(row.queued, Bytes{1});
    for (std::uint32_t seq = 0; seq < 3; ++seq)
      inject(from_peer(FrameType::Data, seq, 0, payload(9)));
    ASSERT_TRUE(link->poll());
    EXPECT_EQ(link->receive_queue.size(), row.queued + row.taken);
    // The window's base moves only by what was handed to the queue, e.g. 1 for the 4095 row, while
    // its cumulative ACK already covers all three received frames.
    EXPECT_EQ(link->session.recv_window.base(), row.taken);
    EXPECT_EQ(link->session.recv_window.cumulative_ack(), 3u) << "the rest stays in the window";
    const auto acks = of_type(sent(), FrameType::Ack);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].ack, row.taken) << "nothing beyond the intake is acknowledged";
    // Even at 4096 entries plus what was taken, persisting succeeds, so the intake limit leaves
    // the queue within what a snapshot can hold.
    ASSERT_TRUE(link->persist()) << "the snapshot still takes the whole queue";
  }
}

// With the queue already at its limit nothing from the peer is taken, so every frame this side
// sends, whatever its type, must carry an ACK of 0.
TEST_F(LinkPoll, ResentDataAndTimerFramesAcknowledgeOnlyTheIntake) {
  open_established();
  link->receive_queue.assign(4096, Bytes{1});
  // Our own payload in the send window gives the peer's NACK something to ask for and the timer
  // something to resend.
  ASSERT_TRUE(link->session.send_data(payload(5), link->now()));
  const std::uint32_t ours = link->session.send_window.entries.front().seq;
  inject(from_peer(FrameType::Data, 0, 0, payload(1)));
  // The NACK names our payload's sequence, so the poll answers it with a resend of that Data
  // frame.
  inject(from_peer(FrameType::Nack, 0, ours));
  // A heartbeat and a retransmission are due.
  clock.advance(quorvel_transport::Session::UNSAMPLED_TIMEOUT);
  ASSERT_TRUE(link->poll());
  const auto frames = sent();
  EXPECT_FALSE(of_type(frames, FrameType::Heartbeat).empty());
  EXPECT_GE(of_type(frames, FrameType::Data).size(), 2u);  // NACK answer and timer resend
  // The check covers heartbeats and both resends; any of them acknowledging the buffered seq 0
  // would promise delivery of a payload that never reached the queue.
  for (const auto& f : frames) EXPECT_EQ(f.ack, 0u) << to_string(f.frame_type);
}

TEST_F(LinkPoll, AMalformedFrameEndsTheReceiveLoop) {
  open_established();
  inject(from_peer(FrameType::Data, 0, 0, payload(0)));
  // The frame is encoded the way the peer would send it, then byte 20 of the raw frame is flipped
  // so that decoding it fails.
  auto bad = *from_peer(FrameType::Data, 1, 0, payload(1)).to_ethernet(MAC_B, MAC_A);
  bad[20] ^= 0xFF;
  inject_raw(bad);
  inject(from_peer(FrameType::Data, 1, 0, payload(1)));
  // The first poll keeps the good frame before the corrupt one and stops at the corrupt one; the
  // valid frame behind it waits for the next poll, which brings the queue to 2.
  ASSERT_TRUE(link->poll());
  EXPECT_EQ(link->receive_queue.size(), 1u);
  ASSERT_TRUE(link->poll());
  EXPECT_EQ(link->receive_queue.size(), 2u);
}

TEST_F(LinkPoll, AcknowledgedPayloadsAreSavedWhenTheSaveIsDue) {
  open_established();
  // Three sent payloads stay unacknowledged, so the snapshot written by persist lists them as
  // pending.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link->session.send_data(payload(7), link->now()));
  ASSERT_TRUE(link->persist());
  const int creates = files.creates;

  inject(from_peer(FrameType::Ack, 0, 1));
  ASSERT_TRUE(link->poll());
  // An ACK alone does not save; the save also waits for PERIODIC_SAVE_INTERVAL to pass since the
  // last one.
  EXPECT_EQ(files.creates, creates) << "not due yet";

  clock.advance(PERIODIC_SAVE_INTERVAL);
  inject(from_peer(FrameType::Ack, 0, 3));
  ASSERT_TRUE(link->poll());
  EXPECT_EQ(files.creates, creates + 1);
  // The ACK of 3 arrived before the due save ran, so all three payloads count as delivered and
  // none is written as pending.
  EXPECT_TRUE(saved_snapshot().pending_data.empty());
}

TEST_F(LinkPoll, AReceiveFailureResetsTheSessionWithoutSaving) {
  open_established();
  // A queued payload gives a save something to keep, so the unchanged create count shows that this
  // failure path skips saving.
  link->receive_queue.push_back({1});
  const int creates = files.creates;
  sim.add_fault("a", {usbsim::TransferKind::BulkIn, 1, 1, -1});
  auto r = link->poll();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<RtlChip>(r.error()));
  EXPECT_TRUE(link->state.is<LinkState::Disconnected>());
  EXPECT_EQ(link->session.state, SessionState::Reset);
  EXPECT_EQ(files.creates, creates);
}

TEST_F(LinkPoll, AFailureIsReactedToOnceThoughTheFlushReactsToo) {
  open_established();
  link->policy.auto_reconnect = true;
  link->receive_queue.push_back({1});  // something to resume: each reaction saves
  const int creates = files.creates;
  // BulkOut transfers fail, so the first flush that has something to send triggers the failure
  // reaction inside poll.
  sim.add_fault("a", {usbsim::TransferKind::BulkOut, 1, 0, -1});
  // 600 ms of silence makes a heartbeat due, which gives the poll a frame to flush.
  clock.advance(600ms);  // a heartbeat to send
  auto r = link->poll();
  ASSERT_FALSE(r);
  EXPECT_EQ(link->state, (LinkState::Reconnecting{1}));
  EXPECT_EQ(link->attempt(), 1u);
  EXPECT_EQ(files.creates, creates + 1);
  const auto timer = link->reconnect_timer();
  // Moving the clock means a second reaction that rescheduled the reconnect would produce a
  // different timer, which the final check would catch.
  clock.advance(10ms);
  link->on_usb_failure(true);  // the caller's own reaction to the same error
  EXPECT_EQ(files.creates, creates + 1);
  EXPECT_EQ(link->reconnect_timer(), timer);
}

TEST_F(LinkPoll, FiveMissedHeartbeatsEndTheLinkSavingOnlyWhatCanResume) {
  struct Row {
    bool something_to_resume;
    bool auto_reconnect;
  };
  for (const Row row : {Row{false, false}, Row{true, false}, Row{true, true}}) {
    SCOPED_TRACE(::testing::Message() << row.something_to_resume << row.auto_reconnect);
    open_established();
    link->policy.auto_reconnect = row.auto_reconnect;
    // A snapshot from an earlier run is on disk; the later check on remote_session_id shows the
    // link overwrote it with the current peer's session.
    ASSERT_TRUE(quorvel_transport::save_snapshot(path, {1, 2, 3, 4, {}, {}, std::nullopt}));
    if (row.something_to_resume) link->receive_queue.push_back({1});
    quorvel_testing::LogCapture log(spdlog::level::info);
    int polls = 0;
    // Each round lets 600 ms of silence pass; the cap of 50 polls keeps a link that never gives up
    // from looping forever.
    while (link->state.is<LinkState::Connected>() && ++polls < 50) {
      clock.advance(600ms);
      ASSERT_TRUE(link->poll());
    }
    EXPECT_GE(polls, 5);  // 2.5 s of silence, then five heartbeats without answer
    EXPECT_EQ(link->session.state, SessionState::Reset);
    EXPECT_EQ(
        log.contains(spdlog::level::warn, "Link dead (heartbeat timeout), initiating reconnection"),
        row.auto_reconnect);
    if (row.auto_reconnect) {
      EXPECT_EQ(link->state, (LinkState::Reconnecting{1}));
      EXPECT_TRUE(link->reconnect_timer());
    } else {
      EXPECT_TRUE(link->state.is<LinkState::Disconnected>());
    }
    // Kept either way: the peer may still hold what was handed on.
    ASSERT_TRUE(snapshot_files_exist());
    // The files remain even in the row with nothing to resume; only the list of received data
    // differs between rows.
    EXPECT_EQ(saved_snapshot().received_data.size(), row.something_to_resume ? 1u : 0u);
    EXPECT_EQ(saved_snapshot().remote_session_id, PEER_ID);
  }
}

TEST_F(LinkPoll, AFinFromThePeerEndsTheLinkAtTheEndOfThePoll) {
  for (const bool something_to_resume : {false, true}) {
    SCOPED_TRACE(something_to_resume);
    open_established();
    ASSERT_TRUE(link->persist());
    if (something_to_resume) link->receive_queue.push_back({1});
    inject(from_peer(FrameType::Data, 0, 0, payload(3)));
    inject(from_peer(FrameType::Fin));
    ASSERT_TRUE(link->poll());
    EXPECT_TRUE(link->state.is<LinkState::Disconnected>());
    EXPECT_EQ(link->session.state, SessionState::Reset);
    // The single ACK answers the data frame and the FIN together, because both arrived in the same
    // poll.
    EXPECT_EQ(of_type(sent(), FrameType::Ack).size(), 1u) << "the FIN is answered";
    // The payload that came before the FIN reached the queue, so there is always something.
    EXPECT_TRUE(snapshot_files_exist());
    EXPECT_EQ(saved_snapshot().received_data.size(), something_to_resume ? 2u : 1u);
  }
  // A FIN with no data before it still keeps the snapshot, with an empty received list, so the
  // peer's position survives.
  open_established();
  ASSERT_TRUE(link->persist());
  inject(from_peer(FrameType::Fin));
  ASSERT_TRUE(link->poll());
  EXPECT_TRUE(link->state.is<LinkState::Disconnected>());
  ASSERT_TRUE(snapshot_files_exist()) << "the position is kept for the peer";
  EXPECT_TRUE(saved_snapshot().received_data.empty());
}

TEST_F(LinkPoll, AResetReceiveStreamDropsTheQueueAndSavesTheEmptyState) {
  for (const bool auto_reconnect : {false, true}) {
    SCOPED_TRACE(auto_reconnect);
    open_established();
    link->policy.auto_reconnect = auto_reconnect;
    inject(from_peer(FrameType::Data, 0, 0, payload(3)));
    ASSERT_TRUE(link->poll());
    ASSERT_EQ(link->receive_queue.size(), 1u);
    // The link state after the reset follows auto_reconnect, so the two loop rounds cover both
    // outcomes.
    link->reset_receive_stream();
    EXPECT_TRUE(link->receive_queue.empty());
    EXPECT_EQ(link->session.state, SessionState::Reset);
    EXPECT_EQ(link->state, auto_reconnect ? LinkState{LinkState::Reconnecting{1}}
                                          : LinkState{LinkState::Disconnected{}});
    const auto saved = saved_snapshot();
    EXPECT_TRUE(saved.received_data.empty());
    // Seq 0 counts as received even though it was dropped, so a resumed peer starts at 1 and does
    // not send the discarded payload again.
    EXPECT_EQ(saved.last_recv_seq, 1u) << "the dropped payloads are not asked for again";
  }
}

TEST_F(LinkPoll, CloseSendsFinWhenEstablishedAndSavesOrDeletes) {
  struct Row {
    bool established;
    bool something_to_resume;
  };
  for (const Row row : {Row{true, true}, Row{true, false}, Row{false, true}, Row{false, false}}) {
    SCOPED_TRACE(::testing::Message() << row.established << row.something_to_resume);
    row.established ? open_established() : open();
    ASSERT_TRUE(link->persist());
    if (row.something_to_resume) link->completed_message = Bytes{1};
    // The ACK is queued in the batch without being flushed; the frame counts below show that close
    // drops it and does not send it.
    ASSERT_TRUE(link->queue_frame(from_peer(FrameType::Ack)));  // the batch is not flushed
    ASSERT_TRUE(std::move(*link).close());
    link.reset();
    expect_released("a");
    const auto frames = sent();
    if (row.established) {
      // The last acknowledgement, then the FIN, each more than once for a lossy cable; the
      // batch's ACK is not among them.
      ASSERT_EQ(frames.size(), std::size_t{FINAL_ACK_COPIES + FIN_COPIES});
      for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const bool fin = i >= FINAL_ACK_COPIES;
        EXPECT_EQ(frames[i].frame_type, fin ? FrameType::Fin : FrameType::Ack);
        if (!fin) continue;
        EXPECT_EQ(frames[i].ack, 0u);
        // The FIN carries no acknowledgement and advertises a window of 0, because it is only sent
        // after the final ACKs.
        EXPECT_EQ(frames[i].window, 0);
      }
    } else {
      EXPECT_TRUE(frames.empty());
    }
    // Deleted only when no peer session was ever settled and nothing is left to resume.
    EXPECT_EQ(snapshot_files_exist(), row.something_to_resume || row.established);
  }
}

TEST_F(LinkPoll, TheCloseDrainTakesNoNewPayloadsButAcknowledgesWhatWasTaken) {
  for (const bool persist : {false, true}) {
    SCOPED_TRACE(persist);
    open_established(persist);
    // A transport session outside the link stands in as the peer, so the test can read that peer's
    // send window after the close.
    quorvel_transport::Session peer(false, PEER_ID, link->now());
    peer.state = SessionState::Established;
    peer.remote_session_id = link->session.session_id;
    // Taken just before the close, its acknowledgement still waiting for the turn's end.
    const auto taken = peer.send_data(payload(1), link->now());
    ASSERT_TRUE(taken);
    inject(*taken);
    // Taking the frame without polling puts the payload in the queue while its ACK is still
    // unsent, which is the state the close must finish.
    static_cast<void>(link->receive_frames(0ms));
    ASSERT_EQ(link->receive_queue.size(), 1u);
    // Ours in flight, so that close drains; the peer's answer and a new payload of its own
    // arrive while it does.
    const auto ours = link->session.send_data(payload(2), link->now());
    ASSERT_TRUE(ours);
    ASSERT_TRUE(link->queue_frame(*ours));
    ASSERT_TRUE(link->flush_batch());
    exchange(peer);
    const auto during = peer.send_data(payload(3), link->now());
    ASSERT_TRUE(during);
    inject(*during);

    ASSERT_TRUE(std::move(*link).close());
    link.reset();
    exchange(peer);
    // A base of 1 shows that the ACK for payload(1) reached the peer during close, while
    // payload(3), which arrived during the drain, stays unacknowledged.
    EXPECT_EQ(peer.send_window.base, 1u) << "what was taken is acknowledged";
    ASSERT_EQ(peer.send_window.entries.size(), 1u) << "what came during the drain is not";
    EXPECT_EQ(peer.send_window.entries.front().data, payload(3));
    if (persist) {
      const auto saved = saved_snapshot();
      EXPECT_EQ(saved.received_data, std::vector<Bytes>{payload(1)});
      // The saved receive position equals what the peer saw acknowledged, so after a resume
      // neither side skips a payload or expects a duplicate.
      EXPECT_EQ(saved.last_recv_seq, peer.send_window.base) << "saved as far as acknowledged";
      EXPECT_TRUE(saved.pending_data.empty()) << "the peer's acknowledgement of ours counted";
    }
  }
}

// A console window closed: the system ends the process soon. The close then waits for no
// acknowledgement, and what is unacknowledged is in the snapshot it saves before the FIN.
TEST_F(LinkPoll, AStopDeadlineTooCloseForTheDrainSkipsItAndStillSavesAndSendsFin) {
  open_established(true);
  const auto ours = link->session.send_data(payload(2), link->now());
  ASSERT_TRUE(ours);
  ASSERT_TRUE(link->queue_frame(*ours));
  ASSERT_TRUE(link->flush_batch());
  // Clearing the records leaves only the transfers made by close, so the BulkIn count below
  // measures the drain alone.
  sim.clear_records("a");
  // The deadline is half the reserve kept for saving, too close for a drain, so close moves
  // straight to the save and the FIN.
  ASSERT_TRUE(std::move(*link).close(std::chrono::steady_clock::now() + STOP_SAVE_RESERVE / 2));
  link.reset();
  const auto records = sim.records("a");
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) { return r.kind == usbsim::TransferKind::BulkIn; }),
            0)
      << "the drain polled the adapter";
  const auto frames = sent();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().frame_type, FrameType::Fin);
  EXPECT_EQ(saved_snapshot().pending_data.size(), 1u);
}

TEST_F(LinkPoll, AFailedFinIsReportedAfterTheSnapshotIsKept) {
  quorvel_testing::LogCapture log(spdlog::level::info);
  open_established();
  link->completed_message = Bytes{1};
  // Going by its own comment, the fault hits the transfer right after the final ACK copies, so the
  // ACKs go out and the FIN fails.
  sim.add_fault("a", {usbsim::TransferKind::BulkOut, FINAL_ACK_COPIES + 1, 1, -1});  // the FIN
  auto r = std::move(*link).close();
  link.reset();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<RtlChip>(r.error()));
  EXPECT_TRUE(
      log.contains(spdlog::level::warn, "best-effort FIN send failed: " + to_string(r.error())));
  // The snapshot was written before the FIN was attempted, so it survives the failed send, and the
  // adapter is still released.
  EXPECT_TRUE(snapshot_files_exist());
  expect_released("a");

  // A failed save outranks the failed FIN.
  open_established();
  link->completed_message = Bytes{1};
  sim.add_fault("a", {usbsim::TransferKind::BulkOut, FINAL_ACK_COPIES + 1, 1, -1});  // the FIN
  files.fail_creates = true;
  auto both = std::move(*link).close();
  link.reset();
  ASSERT_FALSE(both);
  // When the save fails as well, close reports the persist error instead of the FIN failure.
  EXPECT_EQ(to_string(both.error()), "transport error: persist error: disk full");
  expect_released("a");
}

}  // namespace
}  // namespace quorvel_api_test
