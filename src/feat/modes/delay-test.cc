/*
 * Measures how long a URL takes to respond. `test_delay` turns the URL into a target, decides
 * whether to go through the proxy port, fetches the shared TLS client for a secure target, then
 * spawns one probe and waits for it up to the limit. The probe connects, opens a tunnel if it
 * needs one, and ends with a TLS handshake or the first read after a HEAD request; one start time
 * covers all of it, name resolution included. OpenSSL never touches the socket: the handshake
 * coroutine carries its bytes between memory buffers and the connection.
 */
#include "src/feat/modes/delay-test.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "libs/base/ascii.h"
#include "libs/base/clock.h"
#include "libs/runtime/await-token.h"
#include "libs/runtime/sleep.h"
#include "libs/runtime/task.h"
#include "src/config/config.h"
#include "src/config/mixed-port.h"
#include "src/utils/text/ip-literal.h"

namespace tolvane::feat::modes {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadBuffer = 1024;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The text of the oldest error OpenSSL queued, with the certificate check's verdict when that failed.
std::string tls_error_text(SSL* ssl, std::string_view fallback) {
  // Takes the oldest entry and drops the rest, because OpenSSL's queue belongs to the thread and
  // leftovers would be blamed on a later, unrelated call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = code != 0 ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "TLS error"
                               : std::string(fallback);
  if (ssl) {
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verdict));
  }
  return text;
}

// An address names the TLS server by IP; anything else must be a DNS name.
bool ip_literal(const std::string& host) {
  return utils::text::is_ipv4_literal(host) || utils::text::is_ipv6_literal(host);
}

}  // namespace

struct DelayProbe::TlsClient {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
};

namespace {

// Builds the context that the probes share: TLS 1.2 to 1.3, trusting only the roots in
// `roots_pem`. It is handed out as const once complete.
Result<std::shared_ptr<const DelayProbe::TlsClient>> build_tls_client(const std::string& roots_pem) {
  auto client = std::make_shared<DelayProbe::TlsClient>();
  client->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!client->ctx) return fail(tls_error_text(nullptr, "Failed to create the TLS client"));
  if (SSL_CTX_set_min_proto_version(client->ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(client->ctx.get(), TLS1_3_VERSION) != 1) {
    ERR_clear_error();
    return fail("Failed to set TLS versions");
  }
  X509_STORE* store = SSL_CTX_get_cert_store(client->ctx.get());
  // The BIO reads the string in place without copying it, so `roots_pem` has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size())),
                                                &BIO_free);
  int roots = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference to a certificate it accepts, so ours is released whether
    // or not the add succeeded.
    if (X509_STORE_add_cert(store, cert) == 1) ++roots;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  // With an empty store no server certificate could be verified, so the build fails here with a
  // clear reason instead of in each handshake.
  if (roots == 0) return fail("no trusted root certificates for the delay test");
  // Without this an OpenSSL client finishes the handshake even when the certificate check fails.
  SSL_CTX_set_verify(client->ctx.get(), SSL_VERIFY_PEER, nullptr);
  return std::shared_ptr<const DelayProbe::TlsClient>(std::move(client));
}

// Writes all of `bytes`; a stream that takes none fails as a write error.
runtime::Task<Status> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), runtime::use_error_code);
  if (ec) co_return fail(ec.message());
  if (n != bytes.size()) co_return fail("failed to write the whole request");
  co_return Status{};
}

// Moves what OpenSSL has written into its output buffer onto the socket.
runtime::Task<Status> flush_tls(tcp::socket& socket, BIO* out) {
  std::array<char, 4096> chunk;
  for (;;) {
    // An empty memory buffer gives zero or less, which here means all is sent, not an error. With
    // 5000 bytes waiting, the loop sends 4096, then 904, then stops.
    int n = BIO_read(out, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) co_return Status{};
    if (Status sent = co_await write_all(socket, std::string_view(chunk.data(), static_cast<std::size_t>(n))); !sent)
      co_return sent;
  }
}

// The client handshake over the connected stream, through memory buffers so that every read and
// write is the socket's own (and so cancellable).
runtime::Task<Status> tls_handshake(tcp::socket& socket, const DelayProbe::TlsClient& client, const std::string& host,
                                    std::array<char, kReadBuffer>& buffer) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(client.ctx.get()));
  if (!ssl) co_return fail(tls_error_text(nullptr, "Failed to start the TLS handshake"));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // owned by the session from here
  SSL_set_connect_state(ssl.get());
  // The expected name must be set before the handshake, since the certificate is matched against
  // it there. An address is matched by IP and sends no server name, because that TLS extension
  // carries DNS names only.
  if (ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  // Each round lets OpenSSL go as far as it can, sends what it produced, and reads from the socket
  // only if it asks for more input.
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry left there could turn
    // a plain wish for more input into a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl.get());
    // Sent before the result is looked at: the call that returns 1 may have just produced the
    // client's last handshake message, and a failing call may have produced an alert for the peer.
    if (Status sent = co_await flush_tls(socket, out); !sent) co_return sent;
    if (r == 1) co_return Status{};
    if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ)
      co_return fail(tls_error_text(ssl.get(), "TLS handshake failed"));
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), runtime::use_error_code);
    if (ec == asio::error::eof) co_return fail("the peer closed the connection during the TLS handshake");
    if (ec) co_return fail(ec.message());
    // A read may end in the middle of a TLS record; OpenSSL keeps the part and asks for more, so
    // 1024 bytes at a time is enough for a long certificate chain.
    BIO_write(in, buffer.data(), static_cast<int>(n));
  }
}

// Holds its data by value or shared ownership, so the spawned probe refers to nothing that belongs
// to `test_delay`.
struct ProbeRoute {
  DelayTarget target;
  std::optional<std::uint16_t> proxy_port;
  std::shared_ptr<const DelayProbe::TlsClient> tls;  // secure targets only
};

runtime::Task<Status> connect(tcp::socket& socket, const ProbeRoute& route) {
  // Through the proxy only the loopback port is dialled; the target's name is not resolved here
  // but passed on in the request.
  if (route.proxy_port) {
    tcp::endpoint proxy(asio::ip::address_v4::loopback(), *route.proxy_port);
    auto [ec] = co_await socket.async_connect(proxy, runtime::use_error_code);
    if (ec) co_return fail(ec.message());
    co_return Status{};
  }
  std::string host = route.target.host;
  // The resolver wants the bare address, so "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(socket.get_executor());
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(route.target.port), runtime::use_error_code);
  if (rec) co_return fail(rec.message());
  // Tries the resolved addresses in turn until one accepts; the error is that of the last attempt.
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, runtime::use_error_code);
  if (ec) co_return fail(ec.message());
  co_return Status{};
}

// One probe from the first connection to the end of the measure; its socket ends with it.
runtime::Task<Result<std::uint32_t>> run_probe(ProbeRoute route) {
  const auto start = clock().steady_now();
  std::array<char, kReadBuffer> buffer;
  tcp::socket socket(co_await asio::this_coro::executor);
  if (Status connected = co_await connect(socket, route); !connected) co_return std::unexpected(connected.error());
  const DelayTarget& t = route.target;
  if (t.secure) {
    if (route.proxy_port) {
      const std::string authority = fmt::format("{}:{}", t.host, t.port);
      const std::string head = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", authority, authority);
      if (Status sent = co_await write_all(socket, head); !sent) co_return std::unexpected(sent.error());
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), runtime::use_error_code);
      // When the proxy closes without answering, `n` is 0, so the next check reports it as a
      // failed CONNECT.
      if (ec && ec != asio::error::eof) co_return fail(ec.message());
      if (n < 3 || std::string_view(buffer.data(), n).find("200") == std::string_view::npos)
        co_return fail("Proxy CONNECT failed");
    }
    if (!ip_literal(t.host) && !valid_dns_name(t.host))
      co_return fail(fmt::format("Invalid DNS name: {}", t.host));
    if (Status shaken = co_await tls_handshake(socket, *route.tls, t.host, buffer); !shaken)
      co_return std::unexpected(shaken.error());
  } else {
    // A proxy learns the target from the absolute URL in the request line; a direct request asks
    // for the root path.
    const std::string head = fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                         route.proxy_port ? std::string_view(t.url) : std::string_view("/"), t.host);
    if (Status sent = co_await write_all(socket, head); !sent) co_return std::unexpected(sent.error());
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), runtime::use_error_code);
    // Status and content are not examined, and a peer that closes the connection also ends the
    // measure.
    if (ec && ec != asio::error::eof) co_return fail(ec.message());
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock().steady_now() - start).count();
  // A probe that took under a millisecond truncates to 0 and is reported as 1.
  if (elapsed <= 0) co_return 1u;
  co_return static_cast<std::uint32_t>(std::min<std::int64_t>(elapsed, UINT32_MAX));
}

}  // namespace

// `label` counts the characters of the current label and `previous` holds the last character, so a
// dot can reject what it closes: "a..b" fails on an empty label, "a-.b" on a trailing hyphen.
bool valid_dns_name(std::string_view host) {
  // Only one final dot is dropped: "example.com." passes, "example.com.." fails at the end on an
  // empty label, and "." alone becomes empty and is refused.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (char c : host) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!letter_or_digit && c != '-' && c != '_') return false;
      if (c == '-' && label == 0) return false;
      if (++label > 63) return false;
    }
    previous = c;
  }
  // No dot closes the last label, so it is checked here.
  return label > 0 && previous != '-';
}

Result<DelayTarget> delay_target(std::string_view url) {
  // The bytes are read as unsigned; as signed chars, those from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return fail("Invalid URL: control character or space");
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(parsed.error().message());
  DelayTarget t;
  t.url = std::string(url);
  // Left percent-encoded, so an escape such as %0d%0a is not decoded into a line break that would
  // end up in the request head.
  t.host = std::string(parsed->encoded_host());
  if (!parsed->has_authority() || t.host.empty()) return fail("Invalid URL: no host");
  t.secure = ascii_iequals(parsed->scheme(), "https");
  t.port = t.secure ? 443 : 80;
  if (parsed->has_port() && !parsed->port().empty()) {
    if (parsed->port_number() == 0) return fail(fmt::format("invalid port number: {}", parsed->port()));
    t.port = parsed->port_number();
  }
  return t;
}

DelayProbe::DelayProbe(std::string roots_pem) : roots_pem_(std::move(roots_pem)) {}
DelayProbe::~DelayProbe() = default;

Result<std::shared_ptr<const DelayProbe::TlsClient>> DelayProbe::tls_client() {
  // A failed build is stored too: later callers get the same error and the roots are not read
  // again.
  std::call_once(built_once_, [this] { built_.emplace(build_tls_client(roots_pem_)); });
  return *built_;
}

runtime::Task<Result<std::uint32_t>> DelayProbe::test_delay(std::string url) {
  auto target = delay_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  ProbeRoute route;
  route.target = std::move(*target);
  auto store = co_await config::Config::global();
  auto settings = store->settings()->latest();
  // Unset settings count as off, so the probe then connects directly.
  if (settings->enable_system_proxy.value_or(false) || settings->enable_tun_mode.value_or(false))
    route.proxy_port = co_await config::mixed_port::effective_mixed_port();
  if (route.target.secure) {
    auto tls = tls_client();
    if (!tls) co_return std::unexpected(tls.error());
    route.tls = std::move(*tls);
  }
  // The probe is a task of its own, so that at the deadline the wait ends at once and the probe
  // is stopped at the socket operation it is in, which closes its connection.
  auto probe = runtime::spawn(run_probe(std::move(route)));
  // Another handle to the same task, kept so that the probe can be aborted once the wait has given
  // up.
  auto stopper = probe;
  auto measured = co_await runtime::timeout(kDelayLimit, probe.join());
  if (!measured && measured.error().is(ErrorKind::Timeout)) {
    stopper.abort();
    // Running out of time is answered as a delay value, not as an error; other failures are passed
    // on below.
    co_return kNoAnswerDelay;
  }
  co_return measured;
}

}  // namespace tolvane::feat::modes
