#include "src/enhance/script.h"

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "libs/base/ascii.h"
#include "libs/base/clock.h"
#include "libs/logging/log.h"
#include "libs/runtime/runtime.h"
#include "libs/runtime/sleep.h"
#include "src/config/yaml-json.h"
#include "src/enhance/json-reader.h"
#include "libs/base/space.h"

namespace tolvane::enhance {
namespace {

const std::string* key_text(const yaml::Value& key) { return key.untagged().as_string(); }

// Every key is an untagged text without ASCII capitals, so lower-casing would change nothing.
bool has_lowercase_text_keys(const yaml::Mapping& m) {
  for (const auto& e : m) {
    const std::string* k = e.key().as_string();
    if (!k) return false;
    for (char c : *k)
      if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

template <class M>
yaml::Mapping lowercase_impl(M&& m) {
  yaml::Mapping out;
  out.reserve(m.size());
  for (auto& e : m) {
    const std::string* k = key_text(e.key());
    if (!k) continue;
    if constexpr (std::is_rvalue_reference_v<M&&>) {
      out.insert(yaml::Value(ascii_lower(*k)), std::move(e.value));
    } else {
      out.insert(yaml::Value(ascii_lower(*k)), e.value);
    }
  }
  return out;
}

// Builds the YAML value straight from the parser's events: no intermediate tree for what may be
// a multi-megabyte configuration.
class YamlBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(yaml::Value()); }
  bool boolean(bool b) override { return put(yaml::Value(b)); }
  bool number_integer(number_integer_t n) override { return put(yaml::Value(yaml::Number::from_i64(n))); }
  bool number_unsigned(number_unsigned_t n) override { return put(yaml::Value(yaml::Number::from_u64(n))); }
  bool number_float(number_float_t d, const string_t&) override { return put(yaml::Value(d)); }
  bool string(string_t& s) override { return put(yaml::Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    stack_.push_back(Frame{yaml::Value::mapping(), {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    stack_.push_back(Frame{yaml::Value::sequence(), {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // nlohmann's texts start with "[json.exception.parse_error.101] "; keep the reader's own words.
    if (auto p = error_.find("] "); p != std::string::npos) error_.erase(0, p + 2);
    return false;
  }

  std::optional<yaml::Value> root;
  std::string error_;

 private:
  struct Frame {
    yaml::Value value;
    std::string key;
  };
  bool put(yaml::Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    auto& top = stack_.back();
    if (auto* m = top.value.as_mapping()) {
      m->insert(yaml::Value(std::move(top.key)), std::move(v));
    } else {
      top.value.as_sequence()->push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    auto v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }
  std::vector<Frame> stack_;
};

// A configuration of this many bytes of JSON or more is freed on a pool thread once the run is done
// with it: freeing a tree of megabytes takes milliseconds the pipeline would wait for. Nothing else
// holds it, so the other thread frees it alone; at most two wait at once, past that it is freed here.
constexpr std::size_t kFreeAsideBytes = 1 << 20;
constexpr int kFreeAsidePending = 2;

void free_aside(yaml::Mapping tree) {
  static std::atomic<int> pending{0};
  if (pending.fetch_add(1) >= kFreeAsidePending) {
    pending.fetch_sub(1);
    return;  // freed here, as `tree` goes
  }
  struct Held {
    explicit Held(yaml::Mapping t) : tree(std::move(t)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { pending.fetch_sub(1); }
    yaml::Mapping tree;
  };
  // Freed when the job has run, or with the job if the runtime drops it unrun.
  auto held = std::make_shared<Held>(std::move(tree));
  runtime::current().submit_blocking([held = std::move(held)]() mutable { held.reset(); });
}

// One engine run that takes over the configuration text (evaluate_script_taking).
ScriptRunOutcome run_script_taking(std::string_view script, std::string config_json, std::string_view profile_name,
                                   const EngineLimits& limits) {
  const auto started = clock().steady_now();
  auto run = evaluate_script_taking(script, std::move(config_json), profile_name, limits);
  EngineTimes times = run.times;
  auto finish = [&](Result<yaml::Mapping> result) {
    times.out = clock().steady_now() - started - times.in - times.run;
    return ScriptRunOutcome{std::move(result), std::move(run.logs), times};
  };
  if (!run.completion) return finish(std::unexpected(std::move(run.completion).error()));
  auto parsed = parse_script_result(*run.completion);
  if (!parsed) {
    LOG_ERROR(LogType::Config, "Script execution error: {}. Script name: {}", parsed.error().message(), profile_name);
    return finish(fail("Script execution failed"));
  }
  run.completion = std::string();  // the answer's text, now read, goes before the keys are lowered
  return finish(lowercase_mapping_keys(std::move(*parsed)));
}

// Built outside the coroutine: g++ 12 mishandles lambda temporaries inside a co_await expression
// of a coroutine that can return before reaching it.
runtime::Task<runtime::JoinedT<ScriptRunOutcome>> start_run(std::string json, std::string script, std::string name,
                                                             EngineLimits limits) {
  return runtime::spawn_blocking(
      [json = std::move(json), script = std::move(script), name = std::move(name), limits]() mutable {
        return run_script_taking(script, std::move(json), name, limits);
      });
}

}  // namespace

yaml::Mapping lowercase_mapping_keys(const yaml::Mapping& m) { return lowercase_impl(m); }
yaml::Mapping lowercase_mapping_keys(yaml::Mapping&& m) { return lowercase_impl(std::move(m)); }

std::vector<std::string> changed_script_keys(const yaml::Mapping& result, const yaml::Mapping& input) {
  std::vector<std::string> out;
  for (const auto& e : result) {
    const std::string* k = key_text(e.key());
    if (!k) continue;
    const yaml::Value* before = input.get(std::string_view(*k));
    if (!before || !(*before == e.value)) out.push_back(ascii_lower(*k));
  }
  return out;
}

Result<yaml::Mapping> parse_script_result(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.size() >= 2 && text.front() == text.back() && (text.front() == '"' || text.front() == '\'')) {
    text.remove_prefix(1);
    text.remove_suffix(1);
  }
  // The usual answer is read straight into the value model; the general parser only reads what
  // the fast reader declines, for its value or its error text.
  if (auto fast = read_json_value(text)) {
    if (!fast->is_mapping()) return fail("invalid type: expected a JSON object");
    return std::move(*fast->as_mapping());
  }
  YamlBuilder builder;
  bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) return fail(builder.error_.empty() ? "invalid JSON" : builder.error_);
  if (!builder.root || !builder.root->is_mapping()) return fail("invalid type: expected a JSON object");
  return std::move(*builder.root->as_mapping());
}

ScriptRunOutcome run_script(std::string_view script, std::string_view config_json, std::string_view profile_name,
                            const EngineLimits& limits) {
  return run_script_taking(script, std::string(config_json), profile_name, limits);
}

runtime::Task<ScriptAnswer> run_script_with_timeout(yaml::Mapping config, std::string script,
                                                    std::string profile_name, EngineLimits limits) {
  auto failed = [&](std::vector<ScriptLogLine> logs, std::string text) {
    logs.push_back(ScriptLogLine{"exception", std::move(text)});
    return ScriptAnswer{std::move(config), {}, std::move(logs), {}};
  };
  if (script == kDefaultScriptText) co_return ScriptAnswer{lowercase_mapping_keys(std::move(config)), {}, {}, {}};
  const auto started = clock().steady_now();

  // The script sees the keys in lower case; a configuration that has them so already (the usual
  // case) is written as it is rather than copied first.
  auto json_text = has_lowercase_text_keys(config) ? config::yaml_to_json_text(config)
                                                   : config::yaml_to_json_text(lowercase_mapping_keys(config));
  if (!json_text) co_return failed({}, json_text.error().message());
  if (json_text->size() > kMaxConfigJsonBytes) co_return failed({}, "Configuration size exceeds maximum allowed size");
  const bool large = json_text->size() >= kFreeAsideBytes;
  const auto written = clock().steady_now();

  auto op = start_run(std::move(*json_text), std::move(script), profile_name, limits);
  auto outcome = co_await runtime::timeout(kScriptTimeout, std::move(op));
  if (!outcome) {
    if (outcome.error().is(ErrorKind::Timeout)) co_return failed({}, "script execution timed out after 5s");
    co_return failed({}, "script task panicked: " + outcome.error().message());
  }
  if (!outcome->result) co_return failed(std::move(outcome->logs), outcome->result.error().message());
  auto changed = changed_script_keys(*outcome->result, config);
  if (large) free_aside(std::move(config));
  // The wait for the pool and the comparison count as taking the answer out.
  EngineTimes times = outcome->times;
  times.in += written - started;
  times.out = clock().steady_now() - started - times.in - times.run;
  co_return ScriptAnswer{std::move(*outcome->result), std::move(changed), std::move(outcome->logs), times};
}

}  // namespace tolvane::enhance
