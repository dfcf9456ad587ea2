/*
 * Finds this machine's IPv4 address and a MAC address. For the address, it first asks the kernel
 * over a route netlink socket which source address it would use for a fixed outside destination.
 * If that fails, it takes the first interface address that is up and not loopback, as listed by
 * getifaddrs. For the MAC it prefers a six-byte, non-zero address that sysfs marks as permanent,
 * otherwise the first such address; any fact it cannot find stays at its default.
 */
#include "machine/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "machine/text.hpp"

namespace ovra::machine {

namespace {

// Room for the kernel's answer to one route query.
constexpr std::size_t kReplyBytes = 8192;

// Closes the descriptor on every return path of the route query; a negative value, from a failed
// socket call, is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string dotted(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);  // cannot fail for AF_INET with this buffer
  return text;
}

// Asks the kernel for its route to a public address (no packet is sent) and
// returns the preferred source address of that route.
std::optional<in_addr> routed_source_address() {
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) return std::nullopt;
  // With a one-second receive timeout, a missing reply makes recvfrom fail instead of blocking
  // forever.
  const timeval timeout{1, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  in_addr destination{};
  ::inet_pton(AF_INET, "8.8.8.8", &destination);

  // The request is laid out as the netlink header, then the route message, then one destination
  // attribute, aligned as netlink requires.
  struct {
    nlmsghdr header;
    rtmsg route;
    alignas(NLMSG_ALIGNTO) char attributes[RTA_SPACE(sizeof(in_addr))];
  } request{};
  constexpr std::uint32_t kSequence = 1;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = kSequence;
  request.route.rtm_family = AF_INET;
  // A prefix length of 32 asks for the route to that single address.
  request.route.rtm_dst_len = 32;
  auto* dst = reinterpret_cast<rtattr*>(request.attributes);
  dst->rta_type = RTA_DST;
  dst->rta_len = RTA_LENGTH(sizeof destination);
  std::memcpy(RTA_DATA(dst), &destination, sizeof destination);
  // The length covers the header, the route message and the one attribute, e.g. 16 + 12 + 8 = 36
  // bytes.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(sizeof destination);

  sockaddr_nl kernel{};
  // nl_pid stays zeroed, which addresses the kernel.
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return std::nullopt;
  }

  // On the heap: callers may run on small thread stacks.
  std::vector<nlmsghdr> storage(kReplyBytes / sizeof(nlmsghdr));
  char* buffer = reinterpret_cast<char*>(storage.data());
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(sock.get(), buffer, storage.size() * sizeof(nlmsghdr), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers
    // The netlink walking macros count down this int as they step through the reply.
    int remaining = static_cast<int>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(msg, remaining); msg = NLMSG_NEXT(msg, remaining)) {
      // Messages for other sequence numbers are passed over.
      if (msg->nlmsg_seq != kSequence) continue;
      // The first reply to this request decides: anything but a route, such as an error message,
      // means no address.
      if (msg->nlmsg_type != RTM_NEWROUTE) return std::nullopt;  // NLMSG_ERROR: no route
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(msg));
      int length = static_cast<int>(RTM_PAYLOAD(msg));
      for (auto* attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        // Only a source attribute exactly the size of an IPv4 address is read.
        if (attr->rta_type == RTA_PREFSRC && RTA_PAYLOAD(attr) == sizeof(in_addr)) {
          in_addr source{};
          std::memcpy(&source, RTA_DATA(attr), sizeof source);
          // The unspecified address counts as no source.
          if (source.s_addr == htonl(INADDR_ANY)) return std::nullopt;
          return source;
        }
      }
      // A route without a preferred source gives no address.
      return std::nullopt;
    }
  }
}

std::string hex_mac(const unsigned char* bytes) {
  // Each byte becomes two uppercase hex digits joined by colons, e.g. bytes 0A 1B 2C 3D 4E 5F give
  // "0A:1B:2C:3D:4E:5F", 17 characters.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(17);
  for (int i = 0; i < 6; ++i) {
    if (i > 0) text += ':';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

bool is_six_byte_non_zero(const sockaddr_ll* link) {
  // Rejects link addresses of another length and the all-zero address.
  return link->sll_halen == 6 &&
         std::any_of(link->sll_addr, link->sll_addr + 6, [](unsigned char b) { return b != 0; });
}

// True when the kernel marks the interface's address as permanent (taken from
// the hardware). Virtual interfaces get a random address at every boot.
bool has_permanent_address(const char* interface) {
  std::string path = "/sys/class/net/";
  path += interface;
  path += "/addr_assign_type";
  constexpr std::size_t kLimit = 16;
  // Any read failure gives false; the text read is trimmed and must be exactly "0".
  const std::optional<std::string> type = read_file_prefix(path.c_str(), kLimit);
  return type && trim(*type) == "0";
}

}  // namespace

NetworkFacts network_facts() {
  NetworkFacts facts;
  const std::optional<in_addr> routed = routed_source_address();
  // The routed address wins; the interface scan below is used only when it is missing.
  if (routed) facts.ip = dotted(*routed);

  ifaddrs* list = nullptr;
  // If the interface list cannot be read, the routed address, if any, is returned with no MAC.
  if (::getifaddrs(&list) != 0) return facts;
  bool have_ip = routed.has_value();
  bool have_permanent_mac = false;
  std::optional<std::string> first_mac;
  // The loop ends early once both an address and a permanent MAC are found.
  for (const ifaddrs* entry = list; entry != nullptr && !(have_ip && have_permanent_mac); entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    if (address == nullptr) continue;
    if (!have_permanent_mac && address->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
      if (!is_six_byte_non_zero(link)) continue;
      // The first valid MAC is kept as the fallback, whatever its interface.
      if (!first_mac) first_mac = hex_mac(link->sll_addr);
      if (entry->ifa_name != nullptr && has_permanent_address(entry->ifa_name)) {
        facts.mac = hex_mac(link->sll_addr);
        have_permanent_mac = true;
      }
    } else if (!have_ip && address->sa_family == AF_INET) {
      // The first IPv4 entry that is up and not loopback, in list order, is used.
      const bool usable = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0;
      if (usable) {
        facts.ip = dotted(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        have_ip = true;
      }
    }
  }
  // Without a permanent address, the first one serves.
  if (!have_permanent_mac && first_mac) facts.mac = std::move(*first_mac);
  ::freeifaddrs(list);
  return facts;
}

}  // namespace ovra::machine
