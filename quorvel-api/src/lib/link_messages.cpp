// The message layer of the link manager: messages leave as fragments, one DATA payload each,
// and are joined again from the receive queue; the older length-prefixed stream is read too.
#include <algorithm>
#include <utility>

#include "link_log.hpp"
#include "quorvel_api/engine_random.hpp"
#include "quorvel_api/link_manager.hpp"
#include "quorvel_api/message.hpp"

namespace quorvel_api {
namespace {

using quorvel_transport::SessionState;
using Duration = std::chrono::milliseconds;
using Outcome = FragmentAssembler::Outcome;

std::unexpected<ApiError> failure(ApiError error) {
  return std::unexpected<ApiError>(std::move(error));
}

Duration remaining(Duration timeout, Instant since, Instant now) {
  const auto elapsed = std::chrono::duration_cast<Duration>(now - since);
  return elapsed >= timeout ? Duration::zero() : timeout - elapsed;
}

// The orphan just taken and every orphan right behind it in the queue, one Warn per message id.
void drop_orphan_run(LinkManager& link, std::uint64_t first_id) {
  std::uint64_t id = first_id;
  std::size_t count = 1;
  auto report = [&] {
    link_log()->warn("Dropping {} message fragment(s) without their start (msg_id={})", count, id);
  };
  while (!link.receive_queue.empty() && continues_a_message(link.receive_queue.front())) {
    const std::uint64_t next = read_fragment_header(link.receive_queue.front()).msg_id;
    if (next != id) {
      report();
      id = next;
      count = 0;
    }
    ++count;
    link.receive_queue.pop_front();
  }
  report();
}

// A fragment whose start never reached this call can never complete, and holding it would make
// every later call wait out its whole time-out.
std::expected<void, ApiError> drop_orphans(LinkManager& link, std::uint64_t first_id) {
  drop_orphan_run(link, first_id);
  return link.persist();
}

// The pieces go back to the front of the queue in the order taken, and the snapshot records
// them there again; a failed save is the result instead of `error`.
std::unexpected<ApiError> give_back(LinkManager& link, FragmentAssembler& assembler,
                                    ApiError error) {
  put_back(link.receive_queue, assembler.take_pieces());
  if (auto saved = link.persist(); !saved) return failure(std::move(saved.error()));
  return failure(std::move(error));
}

std::expected<Bytes, ApiError> assemble(LinkManager& link, FragmentAssembler& assembler,
                                        Outcome outcome, Duration total_timeout) {
  const Instant first_arrival = link.now();
  for (;;) {
    switch (outcome) {
      case Outcome::Complete:
        return link.complete_message(assembler.take_message());
      case Outcome::Broken:
        return failure(link.reject_message(assembler.take_pieces(), assembler.reason()));
      case Outcome::NeedMore:
      case Outcome::Orphan:  // only the head of a call can be one
        break;
    }
    const Instant now = link.now();
    if (now - first_arrival >= total_timeout) return give_back(link, assembler, Timeout{});
    auto next = link.recv_chunk(remaining(total_timeout, first_arrival, now));
    if (!next) return give_back(link, assembler, std::move(next.error()));
    outcome = assembler.add(std::move(*next));
  }
}

std::expected<Bytes, ApiError> receive_legacy(LinkManager& link, Bytes first,
                                              Duration total_timeout) {
  put_back(link.receive_queue, std::move(first));
  auto length = link.read_exact(LEGACY_LENGTH_LEN, total_timeout);
  if (!length) return failure(std::move(length.error()));
  const std::uint64_t len = read_legacy_length(*length);
  if (len > MAX_MESSAGE_LEN) {
    link.reset_receive_stream();
    return failure(InvalidMessage{message_too_large_text(len)});
  }
  put_back(link.receive_queue, std::move(*length));
  auto record = link.read_exact(static_cast<std::size_t>(LEGACY_LENGTH_LEN + len), total_timeout);
  if (!record) return failure(std::move(record.error()));
  record->erase(record->begin(), record->begin() + LEGACY_LENGTH_LEN);
  return link.complete_message(std::move(*record));
}

}  // namespace

OutgoingMessage LinkManager::begin_message(Bytes message) {
  return OutgoingMessage{std::move(message), engine_random()(), 0, now() + SEND_DEADLINE};
}

bool LinkManager::window_open() const {
  const auto& w = session.send_window;
  return session.state == SessionState::Established && !session.awaiting_resync() &&
         w.in_flight() < std::min<std::uint32_t>(w.cwnd, w.peer_window);
}

std::expected<bool, ApiError> LinkManager::offer_message(OutgoingMessage& message) {
  if (message.data.size() > MAX_MESSAGE_LEN) {
    return failure(InvalidMessage{message_too_large_text(message.data.size())});
  }
  const std::size_t count = fragment_count(message.data.size());
  while (message.next_fragment < count) {
    if (session.state != SessionState::Established) return failure(NotConnected{});
    if (!window_open()) {
      if (now() > message.deadline) return failure(Timeout{});
      return false;
    }
    auto frame = session.send_data(
        build_fragment(message.data, message.msg_id, message.next_fragment), now());
    if (!frame) return false;
    changed_since_save_ = true;
    if (auto queued = queue_frame(*frame); !queued) return failure(std::move(queued.error()));
    ++message.next_fragment;
    // The deadline is for a window that stays full. A large message that keeps moving may take
    // longer in all, over a slow link or behind slow saves; cut short, it would be sent again
    // whole, and again cut short.
    message.deadline = now() + SEND_DEADLINE;
  }
  return true;
}

std::expected<void, ApiError> LinkManager::send_message(std::span<const std::uint8_t> message) {
  if (session.state != SessionState::Established) return failure(NotConnected{});
  if (message.size() > MAX_MESSAGE_LEN) {
    return failure(InvalidMessage{message_too_large_text(message.size())});
  }
  OutgoingMessage outgoing = begin_message(Bytes(message.begin(), message.end()));
  for (;;) {
    auto offered = offer_message(outgoing);
    if (!offered) {
      static_cast<void>(flush_batch());
      return failure(std::move(offered.error()));
    }
    if (auto flushed = flush_batch(); !flushed) {
      on_usb_failure(true);
      return flushed;
    }
    if (*offered) return {};
    if (auto polled = poll(); !polled) return polled;
  }
}

std::expected<void, ApiError> LinkManager::send_stream(std::span<const std::uint8_t> bytes,
                                                       Instant deadline) {
  if (session.state != SessionState::Established) return failure(NotConnected{});
  for (std::size_t from = 0; from < bytes.size(); from += MAX_STREAM_PIECE) {
    const auto piece = bytes.subspan(from, std::min(MAX_STREAM_PIECE, bytes.size() - from));
    for (;;) {
      auto frame = session.send_data(Bytes(piece.begin(), piece.end()), now());
      if (frame) {
        // A failed periodic save ends nothing: the send side is saved again with the next.
        static_cast<void>(persist_if_due());
        if (auto queued = queue_frame(*frame); !queued) return queued;
        break;
      }
      if (session.state != SessionState::Established) {
        static_cast<void>(flush_batch());
        return failure(NotConnected{});
      }
      if (now() > deadline) {
        static_cast<void>(flush_batch());
        return failure(Timeout{});
      }
      if (auto flushed = flush_batch(); !flushed) {
        on_usb_failure(true);
        return flushed;
      }
      if (auto polled = poll(); !polled) return polled;
    }
  }
  return {};
}

std::expected<Bytes, ApiError> LinkManager::recv_message(Duration first_timeout,
                                                         Duration total_timeout) {
  auto redelivered = take_redelivery();
  if (!redelivered) return failure(std::move(redelivered.error()));
  if (*redelivered) return std::move(**redelivered);

  const Instant call_start = now();
  Duration first_wait = first_timeout;
  for (;;) {
    auto first = recv_chunk(first_wait);
    if (!first) return failure(std::move(first.error()));
    if (!begins_with_message_magic(*first)) {
      return receive_legacy(*this, std::move(*first), total_timeout);
    }
    FragmentAssembler assembler;
    const Outcome outcome = assembler.add(std::move(*first));
    if (outcome != Outcome::Orphan) return assemble(*this, assembler, outcome, total_timeout);
    if (auto saved = drop_orphans(*this, assembler.msg_id()); !saved) {
      return failure(std::move(saved.error()));
    }
    // What the call had left of its wait for a first piece.
    first_wait = remaining(first_timeout, call_start, now());
  }
}

std::expected<std::optional<std::reference_wrapper<const Bytes>>, ApiError>
LinkManager::take_message() {
  using Taken = std::optional<std::reference_wrapper<const Bytes>>;
  // The message in the slot, restored or not yet delivered, goes first.
  if (completed_message) {
    redeliver = false;
    return Taken(std::cref(*completed_message));
  }
  while (!receive_queue.empty()) {
    if (!begins_with_message_magic(receive_queue.front())) {
      units_known_ = false;  // the stream's records cut across pieces
      const std::size_t queued = queued_bytes(receive_queue);
      if (queued < LEGACY_LENGTH_LEN) return Taken{};
      Bytes length;
      gather_exact(receive_queue, length, LEGACY_LENGTH_LEN);
      const std::uint64_t len = read_legacy_length(length);
      put_back(receive_queue, std::move(length));
      if (len > MAX_MESSAGE_LEN) {
        reset_receive_stream();
        return failure(InvalidMessage{message_too_large_text(len)});
      }
      if (queued - LEGACY_LENGTH_LEN < len) return Taken{};
      Bytes record;
      gather_exact(receive_queue, record, static_cast<std::size_t>(LEGACY_LENGTH_LEN + len));
      record.erase(record.begin(), record.begin() + LEGACY_LENGTH_LEN);
      completed_message = std::move(record);
      receive_unsaved_ = true;
      return Taken(std::cref(*completed_message));
    }
    FragmentAssembler assembler;
    Outcome outcome = assembler.add(std::move(receive_queue.front()));
    receive_queue.pop_front();
    // What the pieces taken stand for: the front one may have been joined with others, the rest
    // are one number each.
    std::uint32_t units = front_units_;
    if (outcome == Outcome::Orphan) {
      drop_orphan_run(*this, assembler.msg_id());
      front_units_ = 1;
      receive_unsaved_ = true;
      continue;
    }
    while (outcome == Outcome::NeedMore && !receive_queue.empty()) {
      outcome = assembler.add(std::move(receive_queue.front()));
      receive_queue.pop_front();
      ++units;
    }
    switch (outcome) {
      case Outcome::Complete:
        completed_message = assembler.take_message();
        // Pieces of other messages that it passed over go with it: held until it is handed on.
        slot_units_ = units;
        front_units_ = 1;
        receive_unsaved_ = true;
        return Taken(std::cref(*completed_message));
      case Outcome::Broken:
        static_cast<void>(assembler.take_pieces());
        front_units_ = 1;
        receive_unsaved_ = true;
        return failure(InvalidMessage{assembler.reason()});
      case Outcome::NeedMore:
      case Outcome::Orphan:  // only the first piece can be one
        put_back(receive_queue, assembler.take_pieces());
        return Taken{};
    }
  }
  return Taken{};
}

void LinkManager::compact_front_message() {
  if (receive_queue.size() < COMPACT_AT) return;
  Bytes& front = receive_queue.front();
  const auto head = check_fragment(front);
  if (!head || !head->start() || head->end()) return;
  FragmentHeader joined = *head;
  std::uint64_t assembled = front.size() - FRAGMENT_HEADER_LEN;
  std::size_t taken = 1;
  for (; taken < receive_queue.size(); ++taken) {
    const Bytes& piece = receive_queue[taken];
    const auto h = check_fragment(piece);
    if (!h || h->start() || h->msg_id != joined.msg_id || h->total_len != joined.total_len ||
        h->offset != assembled)
      break;
    front.insert(front.end(), piece.begin() + FRAGMENT_HEADER_LEN, piece.end());
    assembled += piece.size() - FRAGMENT_HEADER_LEN;
    if (h->end()) {
      joined.flags |= FRAGMENT_END;
      ++taken;
      break;
    }
  }
  if (taken == 1) return;
  front_units_ += static_cast<std::uint32_t>(taken - 1);
  const Bytes header = encode_fragment(joined, {});
  std::copy(header.begin(), header.end(), front.begin());
  receive_queue.erase(receive_queue.begin() + 1,
                      receive_queue.begin() + static_cast<std::ptrdiff_t>(taken));
}

std::expected<Bytes, ApiError> LinkManager::recv_chunk(Duration timeout) {
  // The caller holds the pieces outside the queue now.
  units_known_ = false;
  auto take_front = [this] {
    Bytes piece = std::move(receive_queue.front());
    receive_queue.pop_front();
    return piece;
  };
  if (!receive_queue.empty()) return take_front();
  const Instant start = now();
  for (;;) {
    if (now() - start >= timeout) return failure(Timeout{});
    if (auto polled = poll(); !polled) return failure(std::move(polled.error()));
    if (!receive_queue.empty()) return take_front();
  }
}

std::expected<Bytes, ApiError> LinkManager::read_exact(std::size_t count, Duration timeout) {
  units_known_ = false;
  Bytes buffer;
  const Instant start = now();
  for (;;) {
    // The buffer grows with the bytes that arrived, never ahead of them: a peer's length alone
    // reserves nothing.
    if (gather_exact(receive_queue, buffer, count)) return buffer;
    // Whatever was gathered waits at the front of the queue, so a save made meanwhile holds it.
    put_back(receive_queue, std::exchange(buffer, Bytes{}));
    if (now() - start > timeout) {
      if (auto saved = persist(); !saved) return failure(std::move(saved.error()));
      return failure(Timeout{});
    }
    const std::size_t before = receive_queue.size();
    if (auto polled = poll(); !polled) return failure(std::move(polled.error()));
    if (receive_queue.size() == before) sleep(READ_EXACT_SLEEP);
  }
}

}  // namespace quorvel_api
