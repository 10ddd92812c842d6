// The spans a test sees close, for checking what an operation recorded.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "trace-sink/sink.h"

namespace tolvane::trace_sink::testing {

// Every span that closes while it lives: its name, identity, parent and the fields that hold a value,
// as text.
class SpanLog {
 public:
  struct Seen {
    std::string name;
    std::uint64_t id = 0, parent = 0;
    std::map<std::string, std::string> set;
  };
  SpanLog()
      : scope_([this](const Span& span) {
          Seen seen{span.name(), span.id(), span.parent(), {}};
          for (const auto& f : span.fields())
            if (f.value) seen.set[f.name] = std::visit(Text{}, *f.value);
          std::lock_guard lock(mu_);
          seen_.push_back(std::move(seen));
        }) {}
  std::vector<Seen> named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.name == name) out.push_back(s);
    return out;
  }

 private:
  struct Text {
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const DisplayValue& v) const { return v.text; }
    std::string operator()(const Bytes&) const { return "bytes"; }
    template <class N>
    std::string operator()(N v) const {
      return fmt::format("{}", v);
    }
  };
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  // Last: it ends first, before the record its observer writes into.
  SpanObserverScope scope_;
};

}  // namespace tolvane::trace_sink::testing
