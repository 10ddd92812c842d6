#include "src/enhance/script-in-process.h"

#include <JavaScriptCore/JavaScript.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "platform/process/resident-size.h"

// Exported by the library but missing from its installed headers: the watchdog that ends an
// evaluation after a time limit. A null callback means "always terminate".
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                    JSShouldTerminateCallback callback, void* context);
}
// Exported as well, from the engine's allocator: hands the memory that released contexts left free
// back to the system.
namespace WTF {
void releaseFastMallocFreeMemory();
}

namespace tolvane::enhance {
namespace {

// Owning wrappers for the engine's reference-counted handles.
struct StringRef {
  JSStringRef ref = nullptr;
  explicit StringRef(std::string_view text) {
    std::string z(text);
    ref = JSStringCreateWithUTF8CString(z.c_str());
  }
  explicit StringRef(const char* text) : ref(JSStringCreateWithUTF8CString(text)) {}
  explicit StringRef(JSStringRef adopted) : ref(adopted) {}
  ~StringRef() {
    if (ref) JSStringRelease(ref);
  }
  StringRef(const StringRef&) = delete;
  StringRef& operator=(const StringRef&) = delete;
};

// JavaScriptCore strings are UTF-16; a lone surrogate has no UTF-8 form, and such a string counts as
// having no text form. The engine converts (from its 8-bit form when the text has one) and stops at
// a lone surrogate, which shows as fewer UTF-16 units in the bytes than the string has. A buffer
// one byte per unit is tried first: the whole text when it is ASCII, the usual case for megabytes
// of configuration; otherwise the worst-case size.
std::optional<std::string> to_utf8(JSStringRef s) {
  const std::size_t units = JSStringGetLength(s);
  auto convert = [&](std::size_t capacity, std::string& out) {
    out.resize_and_overwrite(capacity, [&](char* p, std::size_t n) {
      std::size_t written = JSStringGetUTF8CString(s, p, n + 1);  // with the closing NUL
      return written ? written - 1 : 0;
    });
    // An ASCII stretch counts a unit a byte, eight bytes at a time; past it lead bytes count one
    // unit, four-byte leads two.
    std::size_t counted = 0;
    for (std::uint64_t w; counted + 8 <= out.size(); counted += 8) {
      std::memcpy(&w, out.data() + counted, 8);
      if (w & 0x8080808080808080ull) break;
    }
    for (std::size_t i = counted; i < out.size(); ++i) {
      auto b = static_cast<unsigned char>(out[i]);
      counted += static_cast<std::size_t>((b & 0xC0) != 0x80) + static_cast<std::size_t>(b >= 0xF0);
    }
    return counted == units;
  };
  std::string out;
  if (convert(units, out)) return out;
  // Short of room, or a lone surrogate: the worst case tells which.
  if (!convert(JSStringGetMaximumUTF8CStringSize(s) - 1, out)) return std::nullopt;
  return out;
}

// The text of any value through the language's own string conversion; the engine's exception goes
// to `exception` and nullopt comes back.
std::optional<std::string> value_text(JSContextRef ctx, JSValueRef v, JSValueRef* exception, bool* no_text) {
  JSValueRef local = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, v, &local);
  if (local || !s) {
    if (exception) *exception = local;
    return std::nullopt;
  }
  StringRef owned(s);
  auto text = to_utf8(s);
  if (!text && no_text) *no_text = true;
  return text;
}

std::string error_text(JSContextRef ctx, JSValueRef exception) {
  if (!exception) return "unknown engine error";
  bool no_text = false;
  auto t = value_text(ctx, exception, nullptr, &no_text);
  return t ? *t : std::string("unknown engine error");
}

// One run's log state, shared with the bridge. The two locks are never held together.
struct LogState {
  std::mutex lines_mu;
  std::vector<ScriptLogLine> lines;
  std::mutex bytes_mu;
  std::size_t bytes = 0;
};

JSValueRef throw_text(JSContextRef ctx, JSValueRef* exception, std::string_view text) {
  StringRef s(text);
  *exception = JSValueMakeString(ctx, s.ref);
  return nullptr;
}

JSValueRef console_bridge(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t argc,
                          const JSValueRef argv[], JSValueRef* exception) {
  auto* state = static_cast<LogState*>(JSObjectGetPrivate(function));
  if (!state) return JSValueMakeUndefined(ctx);
  if (argc < 1) return throw_text(ctx, exception, "Missing level argument");
  bool no_text = false;
  auto level = value_text(ctx, argv[0], exception, &no_text);
  if (!level) {
    if (no_text) return throw_text(ctx, exception, "Failed to convert level to string");
    return nullptr;  // the conversion's own exception is thrown on unchanged
  }
  if (argc < 2) return throw_text(ctx, exception, "Missing data argument");
  auto data = value_text(ctx, argv[1], exception, &no_text);
  if (!data) {
    if (no_text) return throw_text(ctx, exception, "Failed to convert data to string");
    return nullptr;
  }
  {
    std::lock_guard lock(state->lines_mu);
    if (state->lines.size() >= kMaxLogLines)
      return throw_text(ctx, exception, "Maximum number of log outputs exceeded");
  }
  {
    std::lock_guard lock(state->bytes_mu);
    std::size_t sum = state->bytes + level->size() + data->size();
    if (sum > kMaxLogBytes) return throw_text(ctx, exception, "Maximum output size exceeded");
    state->bytes = sum;
  }
  {
    std::lock_guard lock(state->lines_mu);
    state->lines.push_back(ScriptLogLine{std::move(*level), std::move(*data)});
  }
  return JSValueMakeUndefined(ctx);
}

// How often the watchdog looks, in processor time of the script's thread.
constexpr double kWatchIntervalSeconds = 0.02;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The process's resident memory in bytes (0 when it cannot be read: the check then never fires).
std::size_t resident_bytes() { return platform::process::resident_bytes_of(::getpid()); }

std::atomic<std::size_t> g_lean_resident{0};

// Where a run's memory watch counts from: the lean size when there is one, since memory an earlier
// run left free is resident already and a run reusing it would not show as growth.
std::size_t watch_start() {
  const std::size_t now = resident_bytes();
  const std::size_t lean = g_lean_resident.load();
  return lean ? std::min(lean, now) : now;
}

// What the watchdog of one context compares against; it runs on the evaluating thread.
struct Watch {
  JSContextGroupRef group = nullptr;
  double time_limit = 0;
  std::size_t memory_limit = 0;
  double cpu_start = 0;
  std::size_t resident_start = 0;
  bool over_memory = false;
};

// The engine calls this each interval; returning false lets the script go on, and the interval is
// set again (the engine does not restart it by itself).
bool watch_callback(JSContextRef, void* data) {
  auto* w = static_cast<Watch*>(data);
  const double spent = thread_cpu_seconds() - w->cpu_start;
  if (spent >= w->time_limit) return true;
  const std::size_t now = resident_bytes();
  if (now > w->resident_start && now - w->resident_start > w->memory_limit) {
    w->over_memory = true;
    return true;
  }
  JSContextGroupSetExecutionTimeLimit(w->group, std::min(kWatchIntervalSeconds, w->time_limit - spent), watch_callback, w);
  return false;
}

// A context in its own group with the watchdog set; released with the group.
class Context {
 public:
  explicit Context(const EngineLimits& limits) {
    group_ = JSContextGroupCreate();
    watch_ = std::make_unique<Watch>();
    watch_->group = group_;
    watch_->time_limit = limits.time_limit_seconds;
    watch_->memory_limit = limits.memory_limit_bytes;
    watch_->cpu_start = thread_cpu_seconds();
    watch_->resident_start = watch_start();
    JSContextGroupSetExecutionTimeLimit(group_, std::min(kWatchIntervalSeconds, limits.time_limit_seconds),
                                        watch_callback, watch_.get());
    ctx_ = JSGlobalContextCreateInGroup(group_, nullptr);
  }
  ~Context() {
    if (ctx_) JSGlobalContextRelease(ctx_);
    if (group_) JSContextGroupRelease(group_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  [[nodiscard]] JSGlobalContextRef get() const { return ctx_; }
  [[nodiscard]] JSObjectRef global() const { return JSContextGetGlobalObject(ctx_); }
  // Whether the watchdog ended the evaluation for the memory it made the program hold.
  [[nodiscard]] bool over_memory() const { return watch_->over_memory; }

  // Evaluates text; the completion value, or nullptr with the exception in `exception`.
  JSValueRef eval(std::string_view text, JSValueRef* exception) {
    StringRef src(text);
    StringRef url(std::string_view("script.js"));
    return JSEvaluateScript(ctx_, src.ref, nullptr, url.ref, 1, exception);
  }

 private:
  JSContextGroupRef group_ = nullptr;
  JSGlobalContextRef ctx_ = nullptr;
  std::unique_ptr<Watch> watch_;
};

}  // namespace

namespace {
constexpr std::string_view kMemoryStopPrefix = "script stopped: it made the program hold more than ";
}

std::string script_memory_limit_text(std::size_t limit_bytes) {
  return fmt::format("{}{} MiB of memory", kMemoryStopPrefix, limit_bytes >> 20);
}

bool is_script_memory_stop(const Error& error) { return error.message().starts_with(kMemoryStopPrefix); }

std::string script_console_text() {
  static constexpr std::string_view methods[] = {"log", "info", "error", "debug", "warn", "table"};
  std::string out = "var console = Object.freeze({\n";
  for (auto m : methods) {
    out += "        ";
    out += m;
    out += "(data){__zelto_log__(\"";
    out += m;
    out += "\",JSON.stringify(data, null, 2))},\n";
  }
  out += "      });";
  return out;
}

std::string escape_profile_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string script_wrapper_text(std::string_view script, std::string_view escaped_name) {
  std::string out = "try{\n        ";
  out += script;
  out += ";\n        JSON.stringify(";
  // A Promise (an async main), a Map or a Set would stringify as "{}" and silently empty the
  // configuration; such a result counts as no result, which fails the run.
  out += "(r=>{var t=Object.prototype.toString.call(r);"
         "return t==='[object Promise]'||t==='[object Map]'||t==='[object Set]'?undefined:r})(";
  out += "main(JSON.parse(globalThis.__zelto_config__),'";
  out += escaped_name;
  out += "'))||'')\n      } catch(err) {\n        `__error_flag__ ${err.toString()}`\n      }";
  return out;
}

void give_back_engine_memory() {
  WTF::releaseFastMallocFreeMemory();
  ::malloc_trim(0);
  g_lean_resident.store(resident_bytes());
}

std::size_t lean_resident_bytes() { return g_lean_resident.load(); }

EngineRun evaluate_script_in_process(std::string_view script, std::string config_json, std::string_view profile_name,
                                     const EngineLimits& limits, std::shared_ptr<void>* keep) {
  const auto started = clock().steady_now();
  auto bound = started, evaluated = started;
  // The run's log state and its context (released first: its bridge points at the state), freed as
  // the run returns or, with `keep`, when the caller lets them go.
  struct Held {
    explicit Held(const EngineLimits& limits) : context(limits) {}
    LogState log;
    Context context;
  };
  auto held = std::make_shared<Held>(limits);
  struct HandOver {
    std::shared_ptr<Held>& held;
    std::shared_ptr<void>* keep;
    ~HandOver() {
      if (keep) *keep = std::move(held);
    }
  } hand_over{held, keep};
  Context& context = held->context;
  LogState* state = &held->log;
  JSContextRef ctx = context.get();
  auto finish = [&](Result<std::string> completion) {
    EngineRun run{std::move(completion), {}, {}};
    {
      std::lock_guard lock(state->lines_mu);
      run.logs = state->lines;
    }
    const auto now = clock().steady_now();
    if (bound == started) bound = now;
    if (evaluated == started) evaluated = now;
    run.times = EngineTimes{bound - started, evaluated - bound, now - evaluated};
    return run;
  };

  // The bridge carries this run's log state; a failure to register it is ignored.
  {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "ZeltoLog";
    def.callAsFunction = console_bridge;
    JSClassRef cls = JSClassCreate(&def);
    JSObjectRef fn = JSObjectMake(ctx, cls, state);
    JSClassRelease(cls);
    StringRef length_name(std::string_view("length"));
    JSObjectSetProperty(ctx, fn, length_name.ref, JSValueMakeNumber(ctx, 2),
                        kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum, nullptr);
    StringRef name(std::string_view("__zelto_log__"));
    JSObjectSetProperty(ctx, context.global(), name.ref, fn, kJSPropertyAttributeNone, nullptr);
  }
  {
    JSValueRef ignored = nullptr;
    context.eval(script_console_text(), &ignored);
  }
  {
    StringRef name(std::string_view("__zelto_config__"));
    StringRef text(config_json.c_str());
    config_json = std::string();  // the engine holds its own copy
    JSValueRef exception = nullptr;
    JSObjectSetProperty(ctx, context.global(), name.ref, JSValueMakeString(ctx, text.ref),
                        kJSPropertyAttributeNone, &exception);
    if (exception)
      return finish(fail("failed to bind config for script: " + error_text(ctx, exception)));
  }
  bound = clock().steady_now();
  auto escaped = escape_profile_name(profile_name);
  if (escaped.size() > kMaxEscapedNameBytes) return finish(fail("Name parameter too long"));

  JSValueRef exception = nullptr;
  JSValueRef completion = context.eval(script_wrapper_text(script, escaped), &exception);
  evaluated = clock().steady_now();
  if (context.over_memory()) return finish(fail(script_memory_limit_text(limits.memory_limit_bytes)));
  if (exception || !completion || !JSValueIsString(ctx, completion))
    return finish(fail("main function should return object"));
  JSValueRef conv = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, completion, &conv);
  if (conv || !s)
    return finish(fail("Failed to convert JS result to string: " + error_text(ctx, conv)));
  StringRef owned(s);
  auto text = to_utf8(s);
  if (!text) return finish(fail("Failed to convert JS string to std string"));
  if (text->size() > kMaxResultBytes) return finish(fail("Script result exceeds maximum allowed size"));
  return finish(std::move(*text));
}

Status check_script_syntax_in_process(std::string script, const EngineLimits& limits) {
  Context context(limits);
  {
    JSValueRef ignored = nullptr;
    context.eval(kSyntaxCheckConsoleText, &ignored);
  }
  JSValueRef exception = nullptr;
  context.eval(script, &exception);
  if (context.over_memory()) return fail(script_memory_limit_text(limits.memory_limit_bytes));
  if (exception) return fail(error_text(context.get(), exception));
  return {};
}

}  // namespace tolvane::enhance
