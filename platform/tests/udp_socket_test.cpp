#include "quorvel_platform/udp_socket.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using quorvel_platform::UdpSocket;

UdpSocket bound_socket(bool nonblocking) {
  auto s = UdpSocket::create();
  EXPECT_TRUE(s.has_value()) << quorvel_platform::to_string(s.error());
  EXPECT_TRUE(s->bind_loopback(0).has_value());
  EXPECT_TRUE(s->set_nonblocking(nonblocking).has_value());
  return std::move(*s);
}

// Loopback delivery is near-immediate but not promised to be synchronous; poll with a
// generous deadline that only guards against hanging.
std::optional<quorvel_platform::ReceivedDatagram> receive_one(UdpSocket& s,
                                                              std::vector<std::uint8_t>& buffer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = s.receive(buffer);
    if (!r) {
      ADD_FAILURE() << quorvel_platform::to_string(r.error());
      return std::nullopt;
    }
    if (*r) return *r;
    std::this_thread::yield();
  }
  return std::nullopt;
}

TEST(UdpSocket, DatagramsMakeTheRoundTripAndAnEmptySocketWouldBlock) {
  UdpSocket receiver = bound_socket(true);
  ASSERT_TRUE(receiver.set_receive_buffer(33554432).has_value());
  auto granted = receiver.receive_buffer();
  ASSERT_TRUE(granted.has_value());
  EXPECT_GT(*granted, 0u);

  auto local = receiver.local_endpoint();
  ASSERT_TRUE(local.has_value());
  EXPECT_NE(local->port, 0);
  EXPECT_EQ(quorvel_platform::to_string(*local), fmt::format("127.0.0.1:{}", local->port));

  std::vector<std::uint8_t> buffer(65536);
  auto idle = receiver.receive(buffer);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(idle->has_value());

  UdpSocket sender = bound_socket(false);
  auto sender_address = sender.local_endpoint();
  ASSERT_TRUE(sender_address.has_value());

  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1400}, std::size_t{65000}}) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + size);
    auto sent = sender.send_to(local->port, payload);
    ASSERT_TRUE(sent.has_value()) << quorvel_platform::to_string(sent.error());
    EXPECT_EQ(*sent, size);

    auto got = receive_one(receiver, buffer);
    ASSERT_TRUE(got.has_value()) << size;
    EXPECT_EQ(got->size, size);
    EXPECT_EQ(got->source, *sender_address);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin())) << size;
  }

  auto drained = receiver.receive(buffer);
  ASSERT_TRUE(drained.has_value());
  EXPECT_FALSE(drained->has_value());
}

TEST(UdpSocket, BindingATakenPortReportsTheSystemError) {
  UdpSocket first = bound_socket(true);
  auto taken = first.local_endpoint();
  ASSERT_TRUE(taken.has_value());

  auto second = UdpSocket::create();
  ASSERT_TRUE(second.has_value());
  auto bound = second->bind_loopback(taken->port);
  ASSERT_FALSE(bound.has_value());
#ifdef _WIN32
  EXPECT_EQ(bound.error().code, 10048);  // WSAEADDRINUSE
#else
  EXPECT_EQ(bound.error().code, EADDRINUSE);
#endif
  EXPECT_FALSE(bound.error().text.empty());
}

// A datagram to a port nobody listens on draws an ICMP port-unreachable; on Windows that
// could fail the socket's next calls. Both of the loop's sockets must go on as if nothing
// happened: the send socket keeps sending, and the receive socket keeps reading.
TEST(UdpSocket, ADatagramToAClosedPortLeavesTheSocketWorking) {
  std::uint16_t closed_port = 0;
  {
    UdpSocket gone = bound_socket(true);
    closed_port = gone.local_endpoint()->port;
  }
  UdpSocket receiver = bound_socket(true);
  const auto port = receiver.local_endpoint()->port;
  UdpSocket both = bound_socket(true);  // sends, and also receives, as the loop's sockets do
  const auto both_port = both.local_endpoint()->port;
  std::vector<std::uint8_t> buffer(64);
  for (int round = 0; round < 3; ++round) {
    auto lost = both.send_to(closed_port, std::vector<std::uint8_t>{1, 2, 3});
    ASSERT_TRUE(lost.has_value()) << quorvel_platform::to_string(lost.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the ICMP reply come back

    auto idle = both.receive(buffer);
    ASSERT_TRUE(idle.has_value()) << quorvel_platform::to_string(idle.error());
    EXPECT_FALSE(idle->has_value());
    auto sent = both.send_to(port, std::vector<std::uint8_t>{9});
    ASSERT_TRUE(sent.has_value()) << quorvel_platform::to_string(sent.error());
    EXPECT_EQ(*sent, 1u);
    ASSERT_TRUE(receive_one(receiver, buffer).has_value()) << round;
    ASSERT_TRUE(receiver.send_to(both_port, std::vector<std::uint8_t>{7}).has_value());
    auto back = receive_one(both, buffer);
    ASSERT_TRUE(back.has_value()) << round;
    EXPECT_EQ(back->size, 1u);
  }
}

}  // namespace

// The loop's idle wait: it ends when a datagram arrives from another thread, not at its limit,
// and leaves the datagram to be read; with nothing to read it ends at its limit.
TEST(UdpSocket, WaitingForADatagramEndsWhenOneArrives) {
  UdpSocket receiver = bound_socket(true);
  const auto port = receiver.local_endpoint()->port;
  auto idle = receiver.wait_readable(std::chrono::milliseconds(20));
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(*idle);

  UdpSocket sender = bound_socket(false);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(sender.send_to(port, std::vector<std::uint8_t>{}).has_value());
  });
  const auto started = std::chrono::steady_clock::now();
  auto woken = receiver.wait_readable(std::chrono::seconds(30));
  const auto waited = std::chrono::steady_clock::now() - started;
  late.join();
  ASSERT_TRUE(woken.has_value());
  EXPECT_TRUE(*woken);
  EXPECT_LT(waited, std::chrono::seconds(10)) << "the wait ran to its limit";
  std::vector<std::uint8_t> buffer(16);
  auto got = receiver.receive(buffer);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << "the wait consumed the datagram";
  EXPECT_EQ((*got)->size, 0u);
}
