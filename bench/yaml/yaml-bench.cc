// The YAML layer on the hot path: a subscription profile the size of a big real one (3,000 proxies,
// 200 groups of 40 members, 50,000 rules, about 3 MB) parsed into the value model and written back,
// timed beside libyaml's bare event parse of the same text. Target: parse plus emit within 3x of it.
#include <yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "libs/yaml/yaml.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the benchmark's input in memory, the same text on each run. The proxies cycle through
// three YAML styles by i % 3 (block with quoted scalars, block with plain scalars and nested maps,
// one-line flow map), so the parser meets each of them a thousand times.
std::string make_profile() {
  std::string out;
  out.reserve(3'200'000);
  out +=
      "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nexternal-controller: 127.0.0.1:9090\n"
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-filter:\n  - '*.lan'\n  - '+.local'\n"
      "  nameserver:\n  - 223.5.5.5\n  - https://doh.pub/dns-query\n";
  const char* regions[] = {"🇭🇰 香港", "🇯🇵 日本", "🇸🇬 新加坡", "🇺🇸 美国", "🇹🇼 台湾"};
  out += "proxies:\n";
  for (int i = 0; i < 3000; ++i) {
    const char* region = regions[i % 5];
    if (i % 3 == 0) {
      // The multiplication wraps in unsigned arithmetic and spreads the index over all 32 bits,
      // giving each password eight varied hex digits. The letters around them keep the scalar from
      // looking like a number.
      fmt::format_to(std::back_inserter(out),
                     "- name: \"{} {:04}\"\n  type: ss\n  server: node{}.example.net\n  port: {}\n"
                     "  cipher: chacha20-ietf-poly1305\n  password: 'p{:08x}q'\n  udp: true\n"
                     "  plugin: obfs\n  plugin-opts:\n    mode: tls\n    host: cdn{}.example.org\n",
                     region, i, i, 10000 + i, static_cast<unsigned>(i * 2654435761u), i % 17);
    } else if (i % 3 == 1) {
      fmt::format_to(std::back_inserter(out),
                     "- name: {} {:04}\n  type: vmess\n  server: 10.{}.{}.{}\n  port: 443\n"
                     "  uuid: 1b{:06x}-1c2d-4e5f-8a9b-0c1d2e3f4a5b\n  alterId: 0\n  cipher: auto\n"
                     "  tls: true\n  network: ws\n  ws-opts:\n    path: /ray{}\n    headers:\n      Host: h{}.example.com\n",
                     region, i, i % 256, (i / 256) % 256, i % 7, i, i, i);
    } else {
      // Doubled braces are fmt's escape for literal ones, here the flow map's own. For i = 2 the
      // password is "tr" plus 15838 in hex, tr3dde.
      fmt::format_to(std::back_inserter(out),
                     "- {{name: 'trojan {:04}', type: trojan, server: t{}.example.com, port: 443, "
                     "password: tr{:x}, sni: t{}.example.com, skip-cert-verify: false, udp: true}}\n",
                     i, i, i * 7919, i);
    }
  }
  out += "proxy-groups:\n";
  for (int g = 0; g < 200; ++g) {
    fmt::format_to(std::back_inserter(out),
                   "- name: Group {}\n  type: {}\n  url: http://www.gstatic.com/generate_204\n  interval: 300\n"
                   "  proxies:\n",
                   g, g % 2 ? "select" : "url-test");
    for (int k = 0; k < 40; ++k) {
      // The 200 groups hold 8,000 entries over 3,000 proxies, so the index wraps: group 75 starts
      // again at proxy 0, and proxies 0 to 1999 end up in three groups, the others in two.
      int i = (g * 40 + k) % 3000;
      // The tests on i % 3 and i % 5 must stay the same as in the proxy loop above, or a member
      // would name a proxy that is not in the list.
      if (i % 3 == 0) fmt::format_to(std::back_inserter(out), "  - \"{} {:04}\"\n", regions[i % 5], i);
      else if (i % 3 == 1) fmt::format_to(std::back_inserter(out), "  - {} {:04}\n", regions[i % 5], i);
      else fmt::format_to(std::back_inserter(out), "  - trojan {:04}\n", i);
    }
  }
  out += "rules:\n";
  const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN", "IP-CIDR", "GEOIP"};
  for (int r = 0; r < 50000; ++r) {
    const char* kind = kinds[r % 5];
    if (r % 5 == 3)
      fmt::format_to(std::back_inserter(out), "- {},10.{}.{}.0/24,Group {},no-resolve\n", kind, r % 256,
                     (r / 256) % 256, r % 200);
    else if (r % 5 == 4)
      fmt::format_to(std::back_inserter(out), "- {},CN,DIRECT\n", kind);
    else
      fmt::format_to(std::back_inserter(out), "- {},service{}.example-domain{}.com,Group {}\n", kind, r, r % 97,
                     r % 200);
  }
  out += "- MATCH,Group 0\n";
  return out;
}

// Pulls events from libyaml one by one and drops them, building nothing, which makes it the floor
// the value model is measured against. The parser reads the caller's bytes in place, so the text
// must outlive the loop. The count includes the stream's start and end events.
std::size_t bare_parse(const std::string& text) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::size_t events = 0;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&p, &ev)) {
      std::fprintf(stderr, "bare parse failed: %s\n", p.problem);
      std::exit(1);
    }
    // The type is read before the delete, which wipes the event.
    bool end = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
    ++events;
    if (end) break;
  }
  yaml_parser_delete(&p);
  return events;
}

}  // namespace

int main() {
  using namespace tolvane;
  const std::string text = make_profile();
  // The machine may be busy: each round runs every step once, and each step keeps its best round,
  // so the steps are compared under the same conditions. Freeing a result is not timed.
  const int rounds = 11;
  // Each best time starts far above any real one, so the first round always replaces it.
  double bare = 1e300, doc_ms = 1e300, parse_ms = 1e300, emit_ms = 1e300;
  std::size_t events = 0, doc_events = 0;
  yaml::Value value;
  std::string emitted;
  auto ms_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    events = bare_parse(text);
    bare = std::min(bare, ms_since(t0));

    {
      t0 = Clock::now();
      yaml::Document d = yaml::Document::parse(text);
      doc_ms = std::min(doc_ms, ms_since(t0));
      doc_events = d.event_count();
    }

    t0 = Clock::now();
    auto v = yaml::parse(text);
    parse_ms = std::min(parse_ms, ms_since(t0));
    if (!v) {
      std::fprintf(stderr, "parse failed: %s\n", v.error().text().c_str());
      return 1;
    }
    // The previous round's value is freed by this assignment, between two timed spans.
    value = std::move(*v);

    std::string out;
    t0 = Clock::now();
    out = yaml::to_string(value);
    emit_ms = std::min(emit_ms, ms_since(t0));
    emitted = std::move(out);
  }

  // The last round's text is parsed once more, outside the timing, to show that the emitter lost
  // nothing the value model can compare.
  auto back = yaml::parse(emitted);
  const bool same = back && *back == value;

  // The three best times may come from different rounds. The document parse is printed but not
  // part of the ratio: 20 ms of parsing and 10 ms of emitting over a bare 12 ms would give 2.50x.
  const double ratio = (parse_ms + emit_ms) / bare;
  std::printf("yaml: profile %.2f MB, %zu libyaml events (3000 proxies, 200 groups x 40, 50001 rules)\n",
              static_cast<double>(text.size()) / 1e6, events);
  std::printf("yaml:   libyaml bare event parse   %8.2f ms\n", bare);
  std::printf("yaml:   event document parse       %8.2f ms  (%zu node events)\n", doc_ms, doc_events);
  std::printf("yaml:   parse into value model     %8.2f ms\n", parse_ms);
  std::printf("yaml:   emit value model           %8.2f ms  (%.2f MB)\n", emit_ms,
              static_cast<double>(emitted.size()) / 1e6);
  std::printf("yaml:   parse + emit / bare parse  %8.2fx  (target <= 3.00x: %s)\n", ratio,
              ratio <= 3.0 ? "met" : "MISSED");
  std::printf("yaml:   emitted text reads back to the same value: %s\n", same ? "yes" : "NO");
  // Only a failed read-back makes the exit status nonzero here; a missed speed target is just
  // printed.
  return same ? 0 : 1;
}
