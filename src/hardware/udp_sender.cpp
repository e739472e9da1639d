/*
 * Wraps an IPv4 UDP socket that sends batches of datagrams with sendmmsg. unicast connects the
 * socket to one peer, so its datagrams carry no address. multicast leaves the socket unconnected
 * and addresses each datagram to the E1.31 group of its universe. The fixed member arrays are
 * refilled on every send.
 */
#include "hardware/udp_sender.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "hardware/e131_packets.hpp"

namespace zarbo::hardware {
namespace {

// Reads errno, so it must run right after the failing call.
std::string system_error(const char* what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

sockaddr_in address_of(std::uint32_t address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Both the address and the port are taken in host byte order.
  a.sin_addr.s_addr = htonl(address);
  return a;
}

}  // namespace

UdpSender::~UdpSender() { close(); }

// The source keeps fd -1, so its destructor closes nothing.
UdpSender::UdpSender(UdpSender&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      multicast_(other.multicast_),
      port_(other.port_) {}

UdpSender& UdpSender::operator=(UdpSender&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    multicast_ = other.multicast_;
    port_ = other.port_;
  }
  return *this;
}

void UdpSender::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UdpSender, std::string> UdpSender::unicast(std::uint32_t address,
                                                  std::uint16_t port) {
  UdpSender s;
  s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd_ < 0) return fail(system_error("cannot open a UDP socket"));
  // Art-Net nodes are often reached through a broadcast address.
  const int yes = 1;
  ::setsockopt(s.fd_, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
  const auto to = address_of(address, port);
  // connect on UDP only fixes the peer and sends nothing; later sends go there without an address.
  if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
    return fail(system_error("cannot reach the light host"));
  s.port_ = port;
  return s;
}

Result<UdpSender, std::string> UdpSender::multicast(std::uint16_t port) {
  UdpSender s;
  s.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd_ < 0) return fail(system_error("cannot open a UDP socket"));
  // One hop, and looped back so receivers on this machine hear it too.
  const unsigned char ttl = 1, loop = 1;
  ::setsockopt(s.fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(s.fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  s.multicast_ = true;
  s.port_ = port;
  return s;
}

Result<void, std::string> UdpSender::send(std::span<const Datagram> datagrams) {
  // The member arrays hold max_batch entries; a larger batch would overrun them.
  assert(datagrams.size() <= max_batch);
  const std::size_t count = datagrams.size();
  for (std::size_t i = 0; i < count; ++i) {
    vectors_[i].iov_base = const_cast<std::uint8_t*>(datagrams[i].bytes.data());
    vectors_[i].iov_len = datagrams[i].size;
    auto& h = messages_[i].msg_hdr;
    // Headers are cleared because the arrays are reused and an earlier call may have set fields.
    h = {};
    h.msg_iov = &vectors_[i];
    h.msg_iovlen = 1;
    if (multicast_) {
      destinations_[i] =
          address_of(e131_multicast_group(datagrams[i].universe), port_);
      // Only multicast sets msg_name; unicast relies on the connected peer.
      h.msg_name = &destinations_[i];
      h.msg_namelen = sizeof(sockaddr_in);
    }
  }
  std::size_t sent = 0;
  while (sent < count) {
    // sendmmsg may send fewer messages than asked. For example, if 3 of 5 go out, the next call
    // starts at messages_[3] with a count of 2.
    const int n = ::sendmmsg(fd_, messages_.data() + sent,
                             static_cast<unsigned>(count - sent), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full buffer drops the frame's rest: the next frame replaces it.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
        return {};
      return fail(std::string(std::strerror(errno)));
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace zarbo::hardware
