/*
 * Checks the listener probe in two stages: reading hosts, ports and typed addresses, which needs
 * no socket, and claiming listeners, which runs against real sockets of this machine. YAML text
 * becomes a mapping, the functions under test turn it into listeners, and the outcome is compared
 * whole, message included. A helper socket plays the other program and must stay in scope while
 * the probe runs, because its destructor releases the port. Port numbers for the claiming tests
 * mostly come from the kernel, so parallel programs are less likely to disturb them.
 */
#include "src/utils/listener/listener-probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "libs/logging/capture.h"
#include "libs/yaml/yaml.h"

namespace tolvane::utils::listener {
namespace {

// The text must parse to a mapping: the check here does not stop the function, and the result is
// dereferenced right after it. Returning by value lets the mapping outlive the parsed document.
yaml::Mapping config_of(std::string_view text) {
  auto value = yaml::parse(text);
  EXPECT_TRUE(value.has_value());
  return *value->as_mapping();
}

// A test socket that holds a port the way another program would.
class Holder {
 public:
  // With port 0 the kernel picks a free port during bind. `reuse` decides whether the socket sets
  // SO_REUSEADDR, which has to happen before bind to have an effect on it.
  Holder(int type, std::string_view host, bool reuse, std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, type, 0);
    const int one = 1;
    if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // Reads the address back after bind, since a request for port 0 only has a real number from
    // then on.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Kept apart from the constructor so that a test can hold a port that is bound but refuses
  // connections.
  void listen() { EXPECT_EQ(::listen(fd_, 4), 0); }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port nobody holds right now (the kernel's choice, released again).
std::uint16_t free_port() { return Holder(SOCK_STREAM, "127.0.0.1", false).port(); }

ProxyListener loopback(std::uint16_t port, ListenerTransport transport = ListenerTransport::Tcp) {
  return {"mixed", port, IpAddress::v4(127, 0, 0, 1), transport};
}

TEST(ListenerProbeHosts, ScopeFollowsLanAccessBindAddressAndIpv6) {
  struct Case {
    std::string_view yaml;
    std::vector<std::string> hosts;
  } cases[] = {
      {"allow-lan: false\nbind-address: '0.0.0.0'", {"127.0.0.1"}},
      {"bind-address: '*'", {"127.0.0.1"}},
      {"allow-lan: true\nbind-address: '*'", {"0.0.0.0", "::"}},
      {"allow-lan: true", {"0.0.0.0", "::"}},
      {"allow-lan: true\nbind-address: ''", {"0.0.0.0", "::"}},
      {"allow-lan: true\nbind-address: '*'\nipv6: false", {"0.0.0.0"}},
      {"allow-lan: true\nbind-address: LOCALHOST", {"127.0.0.1"}},
      {"allow-lan: true\nbind-address: '[::1]'", {"::1"}},
      {"allow-lan: !!bool true\nbind-address: 10.1.2.3", {"10.1.2.3"}},
  };
  for (const auto& c : cases) {
    auto hosts = listener_hosts_from_config(config_of(c.yaml));
    ASSERT_TRUE(hosts) << c.yaml;
    std::vector<std::string> texts;
    for (const auto& h : *hosts) texts.push_back(h.text());
    EXPECT_EQ(texts, c.hosts) << c.yaml;
  }
  // "lan" is neither "*", "localhost" nor an IP address, so it reaches the address parser and
  // fails there; full() joins the message and its cause with a colon.
  auto lan = listener_hosts_from_config(config_of("allow-lan: true\nbind-address: lan"));
  ASSERT_FALSE(lan);
  EXPECT_EQ(lan.error().full(), "invalid bind-address lan: invalid IP address syntax");
}

// Hosts form the outer loop and transports the inner one: mixed-port on two hosts with two
// transports gives 2 x 2 = 4 entries, and the redir and tproxy ports add none.
TEST(ListenerProbeHosts, ListenersInSpecOrderAndPortValues) {
  auto listeners = proxy_listeners_from_config(
      config_of("allow-lan: true\nbind-address: '*'\nmixed-port: 7897\nredir-port: 7895\ntproxy-port: 7896"));
  ASSERT_TRUE(listeners);
  ASSERT_EQ(listeners->size(), 4u);
  EXPECT_EQ((*listeners)[0], (ProxyListener{"mixed", 7897, IpAddress::any_v4(), ListenerTransport::Tcp}));
  EXPECT_EQ((*listeners)[1], (ProxyListener{"mixed", 7897, IpAddress::any_v4(), ListenerTransport::Udp}));
  EXPECT_EQ((*listeners)[2], (ProxyListener{"mixed", 7897, IpAddress::any_v6(), ListenerTransport::Tcp}));
  EXPECT_EQ((*listeners)[3], (ProxyListener{"mixed", 7897, IpAddress::any_v6(), ListenerTransport::Udp}));

  // Without allow-lan there is one host, so socks-port gives TCP and UDP and port gives TCP alone:
  // three entries, with "http" at index 2.
  auto plus = proxy_listeners_from_config(config_of("socks-port: '+1080'\nport: 8080"));
  ASSERT_TRUE(plus);
  ASSERT_EQ(plus->size(), 3u);
  EXPECT_EQ((*plus)[0].port, 1080);
  EXPECT_EQ((*plus)[2], (ProxyListener{"http", 8080, IpAddress::v4(127, 0, 0, 1), ListenerTransport::Tcp}));
  // The quoted values are YAML text, so a lone plus sign and an empty string go through the
  // digit-text path and must fail as the numbers out of range do.
  for (std::string_view bad : {"0", "-1", "70000", "abc", "1.5", "'+'", "''"}) {
    auto r = proxy_listeners_from_config(config_of("socks-port: " + std::string(bad)));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().full(), "socks-port must be an integer between 1 and 65535") << bad;
  }
}

TEST(ListenerProbeAddress, TypedAddressesAreCheckedBeforeAnySocket) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "listener address must include a port"},
      {"127.0.0.1:", "invalid listener port "},
      {"127.0.0.1:70000", "invalid listener port 70000"},
      {"127.0.0.1:x1", "invalid listener port x1"},
      {"127.0.0.1:0", "listener port must be between 1 and 65535"},
      {"host:0", "listener port must be between 1 and 65535"},  // the port is tested first
      {"host.example:80", "invalid listener host host.example"},
  };
  for (const auto& [address, message] : cases) {
    auto outcome = validate_listener_address({address, {ListenerTransport::Tcp}});
    EXPECT_EQ(outcome, ListenerProbeOutcome::invalid(message)) << address;
  }
  EXPECT_EQ(validate_listener_address({"127.0.0.1:80", {}}),
            ListenerProbeOutcome::invalid("listener transport list cannot be empty"));

  Holder held(SOCK_STREAM, "127.0.0.1", false);
  held.listen();
  auto outcome = validate_listener_address(
      {"localhost:" + std::to_string(held.port()), {ListenerTransport::Tcp, ListenerTransport::Tcp}});
  EXPECT_EQ(outcome, ListenerProbeOutcome::conflict(ListenerTransport::Tcp, held.port()));
  EXPECT_EQ(outcome.to_json().dump(),
            R"({"status":"conflict","port":)" + std::to_string(held.port()) + R"(,"transport":"tcp"})");
  auto free = validate_listener_address({"[::1]:" + std::to_string(free_port()), {ListenerTransport::Udp}});
  EXPECT_EQ(free.to_json().dump(), R"({"status":"available"})");
}

TEST(ListenerProbeClaim, WildcardHolderSeenFromASpecificAddress) {
  logging::ScopedCapture capture;
  Holder held(SOCK_STREAM, "0.0.0.0", false);
  held.listen();
  EXPECT_EQ(read_tcp_listeners({loopback(held.port())}),
            ListenerProbeOutcome::conflict(ListenerTransport::Tcp, held.port()));
  EXPECT_TRUE(capture->contains("[Network] mixed cannot claim 127.0.0.1:" + std::to_string(held.port()) + " over TCP: "));
}

// The holder lacks SO_REUSEADDR, so the probe's bind fails although nobody listens. The connection
// test then gets no answer, and that turns the result into available.
TEST(ListenerProbeClaim, BoundButNotListeningCountsAsFree) {
  logging::ScopedCapture capture;
  Holder held(SOCK_STREAM, "127.0.0.1", false);
  EXPECT_TRUE(read_tcp_listeners({loopback(held.port())}).is_available());
  EXPECT_TRUE(capture->contains("but nothing answers there; treating it as free"));
}

TEST(ListenerProbeClaim, TimeWaitLeftByAStoppedCoreIsAvailable) {
  std::uint16_t port = 0;
  {
    // SO_REUSEADDR is set here as the core does; on Linux, rebinding over TIME_WAIT needs it on
    // the earlier socket as well as on the new one.
    Holder core(SOCK_STREAM, "0.0.0.0", true);
    core.listen();
    port = core.port();
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int accepted = ::accept(core.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the core's side closes first and keeps the port in TIME_WAIT
    char byte;
    // A read of 0 means the server side's close has arrived, so the client closes second and
    // TIME_WAIT stays on the probed port.
    EXPECT_EQ(::read(client, &byte, 1), 0);
    ::close(client);
  }
  auto config = config_of("allow-lan: true\nbind-address: '*'\nmixed-port: " + std::to_string(port));
  EXPECT_TRUE(probe_listeners(config, config, false).is_available());
}

// For TCP, SO_REUSEADDR on both sides does not help against a socket that listens. For UDP it
// would permit a shared bind, so the conflict is seen only because the probe leaves it off.
TEST(ListenerProbeClaim, SharedBindHoldersConflictOnTheirTransport) {
  Holder tcp(SOCK_STREAM, "0.0.0.0", true);
  tcp.listen();
  auto tcp_config = config_of("allow-lan: true\nbind-address: '*'\nmixed-port: " + std::to_string(tcp.port()));
  EXPECT_EQ(probe_listeners(tcp_config, tcp_config, false),
            ListenerProbeOutcome::conflict(ListenerTransport::Tcp, tcp.port()));

  // The UDP holder takes a port the kernel found free for TCP: a UDP port of its own choosing may be
  // held over TCP by another program, and the probe, which asks TCP first, would report that instead.
  Holder udp(SOCK_DGRAM, "0.0.0.0", true, free_port());
  auto udp_config = config_of("allow-lan: true\nbind-address: '*'\nmixed-port: " + std::to_string(udp.port()));
  EXPECT_EQ(probe_listeners(udp_config, udp_config, false),
            ListenerProbeOutcome::conflict(ListenerTransport::Udp, udp.port()));
}

TEST(ListenerProbeClaim, AddressThisMachineLacksCannotListen) {
  auto outcome = read_tcp_listeners({{"socks", free_port(), *IpAddress::parse("192.0.2.1"), ListenerTransport::Tcp}});
  EXPECT_EQ(outcome.kind, ListenerProbeOutcome::Kind::Invalid);
  // rfind with position 0 tests for a prefix; the port varies and the end of the message is system
  // text, so neither is compared.
  EXPECT_EQ(outcome.message.rfind("socks cannot listen on 192.0.2.1:", 0), 0u) << outcome.message;
  EXPECT_NE(outcome.message.find(" over TCP: "), std::string::npos);
}

TEST(ListenerProbeListeners, CandidateCollisionsAndListenersTheCoreAlreadyOwns) {
  // Two candidate listeners on one port answer before any socket is opened: the port is held here,
  // so a probe would have reported the holder's transport first.
  EXPECT_EQ(probe_listeners({}, config_of("mixed-port: 7897\nsocks-port: 7897"), false),
            ListenerProbeOutcome::conflict(ListenerTransport::Tcp, 7897));

  Holder running_core(SOCK_STREAM, "127.0.0.1", false);
  running_core.listen();
  const std::string port = std::to_string(running_core.port());
  auto current = config_of("mixed-port: " + port);
  // The port moves from mixed to socks, so ownership has to be matched by address, port and
  // transport, not by listener name.
  auto swapped = config_of("mixed-port: " + std::to_string(free_port()) + "\nsocks-port: " + port);
  // With include_current set, the held port counts as the core's own and is not probed; without
  // it, the same socket is a conflict.
  EXPECT_TRUE(probe_listeners(current, swapped, true).is_available());
  EXPECT_EQ(probe_listeners(current, swapped, false),
            ListenerProbeOutcome::conflict(ListenerTransport::Tcp, running_core.port()));

  // The prefix tells which of the two configurations could not be read; here the candidate is
  // valid and the current one is at fault.
  auto bad = probe_listeners(config_of("mixed-port: 0"), current, true);
  EXPECT_EQ(bad, ListenerProbeOutcome::invalid(
                     "current proxy listener configuration is invalid: mixed-port must be an integer between 1 and 65535"));
  auto lan = probe_listeners({}, config_of("allow-lan: true\nbind-address: lan"), false);
  EXPECT_EQ(lan.message, "candidate proxy listener configuration is invalid: invalid bind-address lan: invalid IP address syntax");
}

}  // namespace
}  // namespace tolvane::utils::listener
