/*
 * Bounds the datagrams waiting to cross the link by count and by total bytes; admit raises the
 * running byte sum and pop_front lowers it.
 */
#include "quorvel_api/gateway.hpp"

namespace quorvel_api {

bool PendingQueue::admit(ByteView datagram, const quorvel_platform::Endpoint& source) {
  if (queue_.size() >= PENDING_QUEUE_DATAGRAMS || bytes_ + datagram.size() > PENDING_QUEUE_BYTES)
    return false;
  queue_.push_back(PendingDatagram{Bytes(datagram.begin(), datagram.end()), source});
  bytes_ += datagram.size();
  return true;
}

void PendingQueue::pop_front() {
  bytes_ -= std::min<std::uint64_t>(bytes_, queue_.front().data.size());
  queue_.pop_front();
}

}  // namespace quorvel_api
