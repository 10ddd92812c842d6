/*
 * Drives subscription imports against loopback fixture servers and checks the entry built, the
 * companion entries handed to the append hook, and what errors and log lines reveal when an import
 * fails. The fixture installs its own runtime as the shared one; import() then blocks the test
 * thread until prf_from_url has finished, so a test can read `appended` as soon as it returns.
 * Tests that need another route or certificate authority change context.network before they
 * import. The closing tests call the parsers and companion makers directly, with no runtime or
 * server.
 */
#include "libs/runtime/task.h"
#include "src/config/remote-import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "libs/base/panic.h"
#include "libs/logging/capture.h"
#include "libs/logging/log.h"
#include "libs/runtime/runtime.h"
#include "libs/test-support/temp-dir.h"
#include "src/utils/network/download.h"
#include "src/utils/network/tests/loopback-server.h"

namespace tolvane::config {
namespace {

using testing_support::ServerProcess;

class RemoteImport : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = std::make_shared<runtime::Runtime>(runtime::sizing_for(2));
    // The runtime that was shared before is kept so that TearDown can put it back for later tests.
    previous = runtime::install_shared(rt);
    // The coroutine reads `this` through its closure, so the closure stored in the context has to
    // outlive each task it returns. The hook reports success each time and keeps the entries in
    // the order of the calls.
    context.append = [this](PrfItem item) -> runtime::Task<Status> {
      appended.push_back(std::move(item));
      co_return Status{};
    };
  }
  // The earlier runtime is shared again before this one shuts down, so the shared slot does not
  // hold a stopped runtime.
  void TearDown() override {
    runtime::install_shared(previous);
    rt->shutdown();
  }
  // The order of the optional arguments differs from prf_from_url, which takes the name right
  // after the URL and the option last.
  Result<PrfItem> import(const std::string& url, std::optional<PrfOption> option = std::nullopt,
                         std::optional<std::string> name = std::nullopt) {
    return runtime::block_on(*rt, prf_from_url(context, url, std::move(name), std::nullopt, std::move(option)));
  }
  std::shared_ptr<runtime::Runtime> rt, previous;
  ImportContext context;
  std::vector<PrfItem> appended;
};

std::vector<std::string> fixture_server_args() {
  return {"--root", std::string(TOLVANE_SOURCE_DIR) + "/src/config/tests/fixtures/import"};
}

TEST_F(RemoteImport, HeadersBecomeTheEntry) {
  ServerProcess srv(fixture_server_args());
  auto item = import(srv.url("/files/sub.yaml?token=abc"));
  ASSERT_TRUE(item) << item.error().full();
  EXPECT_EQ(item->type, "remote");
  // Twelve characters are the kind letter, here R for a remote entry, followed by eleven drawn
  // ones.
  EXPECT_EQ(item->uid->size(), 12u);
  EXPECT_EQ(item->uid->front(), 'R');
  EXPECT_EQ(item->file, *item->uid + ".yaml");
  EXPECT_EQ(item->name, "sub.yaml");
  EXPECT_EQ(item->extra, (PrfExtra{1, 2, 3, 4}));
  EXPECT_EQ(item->home, "https://example.com/");
  EXPECT_EQ(item->url, srv.url("/files/sub.yaml?token=abc"));
  ASSERT_TRUE(item->option);
  EXPECT_EQ(item->option->update_interval, 1440u);
  EXPECT_EQ(item->option->allow_auto_update, true);
  // An import without an option leaves these three unset instead of filling in defaults.
  EXPECT_FALSE(item->option->user_agent || item->option->timeout_seconds || item->option->with_proxy);
  EXPECT_TRUE(item->file_data->starts_with("proxies:"));
  // Five companions, in order, and the option names them.
  ASSERT_EQ(appended.size(), 5u);
  const char* types[] = {"merge", "script", "rules", "proxies", "groups"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(appended[i].type, types[i]);
  // The option links to a companion by its uid; the first and the last link are checked here.
  EXPECT_EQ(item->option->merge, appended[0].uid);
  EXPECT_EQ(item->option->groups, appended[4].uid);
  EXPECT_EQ(appended[0].file_data, std::string(kMergeTemplate));
  EXPECT_EQ(appended[1].file, *appended[1].uid + ".js");
}

TEST_F(RemoteImport, HttpsWithATestCa) {
  testing_support::TestPki pki;
  auto args = pki.server_args();
  auto root = fixture_server_args();
  // The root arguments follow the TLS ones, so this server offers the same fixture files over
  // https.
  args.insert(args.end(), root.begin(), root.end());
  ServerProcess srv(args);
  // The server's certificate is signed by the test CA, so the import has to be told to trust it
  // before the first request.
  context.network.platform_ca_file = pki.ca();
  auto item = import(srv.url("/files/sub.yaml?token=abc", "https"));
  auto star = import(srv.url("/files/star.yaml", "https"));
  ASSERT_TRUE(item) << item.error().full();
  EXPECT_EQ(item->url, srv.url("/files/sub.yaml?token=abc", "https"));
  EXPECT_EQ(item->name, "sub.yaml");
  EXPECT_EQ(item->extra, (PrfExtra{1, 2, 3, 4}));
  EXPECT_EQ(item->option->update_interval, 1440u);
  EXPECT_EQ(item->home, "https://example.com/");
  EXPECT_TRUE(item->file_data->starts_with("proxies:"));
  ASSERT_TRUE(star) << star.error().full();
  // The three bytes are the UTF-8 form of one Chinese character, so the name has to arrive decoded
  // and not percent-encoded.
  EXPECT_EQ(star->name, "\xE4\xB8\xAD.yaml");
}

TEST_F(RemoteImport, HeaderRulesTable) {
  ServerProcess srv(fixture_server_args());
  auto star = import(srv.url("/files/star.yaml"));
  ASSERT_TRUE(star) << star.error().full();
  EXPECT_EQ(star->name, "\xE4\xB8\xAD.yaml");
  // The last two figures are 0, which is also what the parser gives for keys it does not find or
  // cannot read.
  EXPECT_EQ(star->extra, (PrfExtra{10, 20, 0, 0}));
  EXPECT_FALSE(star->option->update_interval);
  EXPECT_FALSE(star->home);

  auto bad = import(srv.url("/files/badstar.yaml"));
  ASSERT_TRUE(bad);
  // The name is present but empty: this case falls back neither to "Remote File" nor to the last
  // part of the URL, as the cases below do.
  EXPECT_EQ(bad->name, "");
  EXPECT_FALSE(bad->extra);  // "subscription-userinfo-x" is not the traffic header

  auto info = import(srv.url("/files/userinfo.yaml"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Remote File");  // "inline" names nothing
  // A value with a byte outside printable ASCII is no text: all four figures 0.
  EXPECT_EQ(info->extra, (PrfExtra{0, 0, 0, 0}));

  // The same file is imported twice: a name given by the caller wins, and without one the last
  // path segment of the URL is used.
  auto plain = import(srv.url("/files/plain.yaml"), std::nullopt, std::string("Mine"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "Mine");
  auto from_url = import(srv.url("/files/plain.yaml"));
  EXPECT_EQ(from_url->name, "plain.yaml");
}

TEST_F(RemoteImport, BodyChecks) {
  ServerProcess srv(fixture_server_args());
  auto bom = import(srv.url("/files/bom.yaml"));
  ASSERT_TRUE(bom) << bom.error().full();
  // The stored text starts directly at the first key, so a byte order mark before it must be gone.
  EXPECT_EQ(bom->file_data, "proxies: []\n");
  struct Row {
    const char* file;
    const char* error;
  } rows[] = {
      {"groups-only.yaml", "profile does not contain `proxies` or `proxy-providers`"},
      {"list.yaml", "the remote profile data is invalid yaml"},
      {"two.yaml", "the remote profile data is invalid yaml"},
      {"empty.yaml", "the remote profile data is invalid yaml"},
      {"missing.yaml", "failed to fetch remote profile with status 404 Not Found"},
  };
  for (const auto& r : rows) {
    // Companions of the successful import above would otherwise still be in the list. That it
    // stays empty shows that a refused profile leaves no companions behind.
    appended.clear();
    auto item = import(srv.url(std::string("/files/") + r.file));
    ASSERT_FALSE(item) << r.file;
    EXPECT_EQ(item.error().message(), r.error) << r.file;
    EXPECT_TRUE(appended.empty()) << r.file;
  }
}

// A multi-megabyte subscription is parsed on the blocking pool: the line the check logs comes from a
// pool thread, never from one of the runtime's workers.
class ReviewImportParse : public RemoteImport {};

// Stores each log message with the name of the thread that ran write(). This tells who logged a
// line only because the backend is called on the logging thread itself. Lines may come from
// several threads at once, hence the mutex.
class ThreadRecorder final : public logging::Backend {
 public:
  // Each level is accepted, so the line looked for cannot be filtered out here.
  bool enabled(logging::Level, std::string_view) const override { return true; }
  void write(const logging::Record& r) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(r.message, std::string(current_thread_name()));
  }
  // The thread of the first line holding `text`.
  std::optional<std::string> thread_of(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& [message, thread] : lines_)
      if (message.find(text) != std::string::npos) return thread;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

TEST_F(ReviewImportParse, AMultiMegabyteSubscriptionIsParsedOffTheWorkers) {
  test_support::TempDir root("tvn-import-parse");
  std::string body = "proxies:\n";
  // Each entry is at least 97 bytes long, so 40000 of them make about 4 MB, well over the
  // 3,000,000 bytes asserted below.
  for (int i = 0; i < 40000; ++i)
    body += "  - {name: \"node-" + std::to_string(i) +
            "\", type: ss, server: 10.0.0.1, port: 443, cipher: aes-128-gcm, password: \"pw\"}\n";
  ASSERT_GT(body.size(), 3'000'000u);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the server can be asked for it.
  std::ofstream(root.path / "big.yaml") << body;
  ServerProcess srv({"--root", root.path.string()});

  auto recorder = std::make_shared<ThreadRecorder>();
  auto previous_backend = logging::install_backend(recorder);
  auto item = import(srv.url("/files/big.yaml"));
  // The earlier backend returns before the first assertion, since a failed ASSERT leaves the test
  // at once and would keep the recorder installed.
  logging::install_backend(previous_backend);
  ASSERT_TRUE(item) << item.error().full();
  EXPECT_EQ(item->file_data->size(), body.size());
  // The byte count ties the line to this body, and the one top-level key is `proxies`.
  auto thread = recorder->thread_of("remote profile read: " + std::to_string(body.size()) + " bytes, 1 top-level keys");
  ASSERT_TRUE(thread);
  const auto& workers = rt->worker_names();
  // Not being a worker could also mean a thread outside the runtime, so the name's prefix is
  // checked as well.
  EXPECT_EQ(std::find(workers.begin(), workers.end(), *thread), workers.end()) << *thread;
  EXPECT_TRUE(thread->starts_with("clash-zelto-runtime-")) << *thread;
}

TEST_F(RemoteImport, OptionChoosesRouteAndCompanions) {
  // The "core" is a second fixture server: it answers absolute-URI requests from the same files.
  ServerProcess srv(fixture_server_args()), proxy(fixture_server_args());
  utils::network::NetworkEnvironment env;
  bool asked = false;
  // The callback holds references to `asked` and `proxy`, so the environment may be used only
  // while these locals live.
  env.mixed_port = [&]() -> runtime::Task<std::uint16_t> {
    asked = true;
    co_return proxy.port();
  };
  context.network = env;
  PrfOption o;
  // Both proxy switches are on; `asked` then proves that the import looked up the core's port.
  o.self_proxy = true;
  o.with_proxy = true;
  // A companion already named in the option is not made again: of the usual five, four are
  // appended and the script comes first.
  o.merge = "mGiven";
  o.update_interval = 60;
  o.allow_auto_update = false;
  o.user_agent = "agent";
  auto item = import(srv.url("/files/sub.yaml"), o);
  ASSERT_TRUE(item) << item.error().full();
  EXPECT_TRUE(asked);
  EXPECT_EQ(item->option->merge, "mGiven");
  // Without an option the first test gets 1440 and true from this file, so 60 and false show that
  // the caller's values win over the served ones.
  EXPECT_EQ(item->option->update_interval, 60u);
  EXPECT_EQ(item->option->allow_auto_update, false);
  // The user agent given for the import is not carried over into the stored entry.
  EXPECT_FALSE(item->option->user_agent);
  EXPECT_EQ(appended.size(), 4u);
  EXPECT_EQ(appended[0].type, "script");
}

TEST_F(RemoteImport, FailedDownloadWaitsAndNeverShowsTheToken) {
  // A steady clock cannot jump when the system time is set, so the measured wait is reliable.
  auto start = std::chrono::steady_clock::now();
  auto item = import("http://127.0.0.1:9/api/v1/client/abcdefghijklmnopqrstuvwxyz?token=secret");
  ASSERT_FALSE(item);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(item.error().message(), "failed to fetch remote profile");
  EXPECT_EQ(item.error().full().find("secret"), std::string::npos) << item.error().full();
  EXPECT_EQ(item.error().full().find("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  // Without a scheme the text is no absolute URL. The parse error still quotes the input, but with
  // the query value masked.
  auto bad = import("example.com/sub?token=secret");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to parse subscription URL: relative URL without a base, input: example.com/sub?token=***");
}

// Whatever way an import fails, neither its error nor any log line around it shows the token
// (a long path segment and a query value).
TEST_F(RemoteImport, NoLogLineOfAFailedImportShowsTheAddress) {
  testing_support::TestPki pki;
  ServerProcess srv(fixture_server_args());
  auto root = fixture_server_args();
  auto tls_args = pki.server_args();
  tls_args.insert(tls_args.end(), root.begin(), root.end());
  ServerProcess tls(tls_args);  // its CA is not trusted here
  const std::string token = "abcdefghijklmnopqrstuvwxyz0123";
  // The token stands both in the path and in the query, so hiding just one of them fails the test.
  const std::string tail = "/" + token + "?token=" + token;
  const std::string urls[] = {
      "http://127.0.0.1:9/api" + tail,             // nothing listens
      srv.url("/files/missing.yaml" + tail),       // 404
      srv.url("/redirect/11" + tail),              // too many redirects
      tls.url("/files/sub.yaml" + tail, "https"),  // certificate refused, then its fallback too
      "127.0.0.1/sub" + tail,                      // not a URL
  };
  logging::ScopedCapture cap;
  for (const auto& url : urls) {
    auto item = import(url);
    ASSERT_FALSE(item) << url;
    EXPECT_EQ(item.error().full().find(token), std::string::npos) << item.error().full();
    // The error is logged in both ways the program offers here, so the capture also checks how
    // each of them renders it.
    LOG_ERROR(LogType::Config, "import failed: {}", item.error().full());
    LOG_FAILURE(LogType::Config, item.error());
  }
  // Five addresses with two lines each make ten, which keeps the scan below from passing on an
  // empty capture.
  EXPECT_GE(cap->lines().size(), 10u);
  for (const auto& l : cap->lines()) EXPECT_EQ(l.message.find(token), std::string::npos) << l.message;
}

TEST(SubscriptionUrl, Rules) {
  // Without a question mark, the first ampersand starts the query. The pairs are then written
  // anew: %20 becomes a plus sign and the bare `flag` gains an equals sign, while scheme and host
  // turn to lower case.
  EXPECT_EQ(parse_subscription_url("HTTPS://Sub.Example.com/api/sub&token=a%20b&flag")->serialize(),
            "https://sub.example.com/api/sub?token=a+b&flag=");
  // The trailing question mark already starts a query, though an empty one, so the ampersand stays
  // part of the path.
  EXPECT_EQ(parse_subscription_url("https://h/p&x=1?")->serialize(), "https://h/p&x=1?");
  EXPECT_EQ(parse_subscription_url("https://h")->serialize(), "https://h/");
}

TEST(SubscriptionUserinfo, KeyRule) {
  EXPECT_EQ(parse_subscription_userinfo("upload=1; download=2; total=3; expire=4"), (PrfExtra{1, 2, 3, 4}));
  // An unreadable value does not use up its key: `abc` is passed over and the later 5 counts.
  EXPECT_EQ(parse_subscription_userinfo("upload=1; download=abc; download=5"), (PrfExtra{1, 5, 0, 0}));
  // The space before the equals sign keeps the key from matching, so the figure stays 0.
  EXPECT_EQ(parse_subscription_userinfo("upload = 1"), (PrfExtra{0, 0, 0, 0}));
  // A minus sign is refused and a plus sign accepted. The last number is 2 to the power of 64, one
  // more than 64 unsigned bits hold, and gives 0 instead of wrapping.
  EXPECT_EQ(parse_subscription_userinfo("upload=-1;total=+7;expire=18446744073709551616"), (PrfExtra{0, 0, 7, 0}));
}

TEST(Companions, Makers) {
  auto merge = prf_from_merge("Merge");
  // A given uid also names the file and selects the global template; without one, a uid starting
  // with m is generated and the ordinary template used.
  EXPECT_EQ(merge.file, "Merge.yaml");
  EXPECT_EQ(merge.file_data, std::string(kMergeTemplateGlobal));
  auto gen = prf_from_merge();
  EXPECT_EQ(gen.uid->front(), 'm');
  EXPECT_EQ(gen.file_data, std::string(kMergeTemplate));
  EXPECT_EQ(prf_from_script("Script").file, "Script.js");
  EXPECT_EQ(prf_from_script().file_data, prf_from_script("Script").file_data);
  EXPECT_EQ(prf_from_rules().type, "rules");
  EXPECT_FALSE(prf_from_groups().name);
}

TEST(ContentDisposition, NameRule) {
  EXPECT_EQ(content_disposition_name("attachment; filename=\"sub.yaml\""), "sub.yaml");
  EXPECT_EQ(content_disposition_name("attachment; filename=sub.yaml"), "sub.yaml");
  // The extended parameter wins over the plain one and is percent-decoded as UTF-8.
  EXPECT_EQ(content_disposition_name("filename*=UTF-8''%E4%B8%AD.yaml; filename=x"), "\xE4\xB8\xAD.yaml");
  EXPECT_EQ(content_disposition_name("inline"), std::nullopt);
  // A lone E4 byte is not valid UTF-8, so it appears as the four visible characters of its escape.
  EXPECT_EQ(content_disposition_name("attachment; filename=\xE4.yaml"), "\\xe4.yaml");
}

}  // namespace
}  // namespace tolvane::config
