// The plugin's commands in the process, against the scripted controller: the router's table and
// argument refusals, the answers to each kind of reply, and every command's time limit on the
// replaceable clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core-controller/client/mihomo-commands.h"
#include "core-controller/client/mihomo.h"
#include "core-controller/client/tests/client-fixture.h"
#include "core-controller/client/tests/scripted-controller.h"
#include "libs/runtime/manual-clock.h"
#include "platform/shell/recording/recording-shell.h"

namespace tolvane::core_controller {
namespace {

using namespace std::chrono_literals;
using platform::shell::CommandCall;
using platform::shell::CommandResult;
using platform::shell::Json;
using testing::ScriptedController;
using testing::ScriptedReply;
using testing::SeenRequest;

// A pipe name in the Windows spelling. The fixture turns it into socket_path_, where the scripted
// controller listens, and over_socket gives the client the same name, so both ends meet at one
// Unix socket.
constexpr const char* kCommandsPipe = "\\\\.\\pipe\\tvn-commands-test";

// "ok " and the answer's JSON, or the refusal's text.
std::string shown(const CommandResult& r) {
  // A command without a result shows as "ok null". A string refusal comes out bare, without its
  // JSON quotes; a refusal of another kind is marked and dumped, so that a comparison fails with
  // the value in view.
  if (r) return "ok " + platform::shell::answer_text(*r);
  return r.error().is_string() ? r.error().get<std::string>() : "not a string: " + r.error().dump();
}

// Drives commands through the router without a page: call_of packs the name and arguments, start
// looks the command up and gets its task, run blocks on that task in the fixture's runtime, and
// joined reduces the result to the command's own answer.
class ControllerCommandsTest : public testing::ControllerClientTest {
 protected:
  ControllerCommandsTest() : ControllerClientTest(kCommandsPipe, "tvn-commands") {}

  // The channel lookup ignores the id it is asked for and hands out channel_, so one recording
  // channel stands for whatever id a command names. The lambda holds this, so a call must end
  // before the fixture goes.
  CommandCall call_of(std::string name, Json args) {
    return CommandCall{std::move(name), std::move(args), "main",
                       [this](const std::string&) -> std::shared_ptr<platform::shell::ProgressChannel> {
                         return channel_;
                       }};
  }
  // Starts the command; the test fails when the router does not know it.
  runtime::Task<CommandResult> start(const std::shared_ptr<Mihomo>& m, std::string name, Json args = Json::object()) {
    // start is no coroutine itself: the router's lookup happens here, on the calling thread, and
    // only the returned task needs the runtime. That lets a test either block on the task or spawn
    // it.
    auto run = mihomo_invoke_handler(m, call_of(std::move(name), std::move(args)));
    EXPECT_TRUE(run.has_value());
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is only
    // recorded above, and a task that refuses at once goes back in place of the empty result,
    // which must not be dereferenced.
    if (!run) return ready_refusal();
    return std::move(*run);
  }
  CommandResult invoke(const std::shared_ptr<Mihomo>& m, std::string name, Json args = Json::object()) {
    return joined(run(start(m, std::move(name), std::move(args))));
  }
  // The answer as a tree: a record's answer comes as its writer's text (read back here).
  static CommandResult joined(Result<CommandResult> r) {
    // There are two results, one inside the other: the outer says whether the task ran to its end,
    // the inner is the command's own answer or refusal. A refusal is a normal outcome; only a
    // failed outer result fails the test. The streamed text is evaluated only on failure, so
    // error() is not read from a good result.
    EXPECT_TRUE(r.has_value()) << r.error().full();
    if (r && *r) return platform::shell::answer_tree(std::move(**r));
    return r ? std::move(*r) : CommandResult(std::unexpected(Json("join failed")));
  }
  // A coroutine, so that the caller of start gets a real task to run or spawn even for a name the
  // router does not know.
  static runtime::Task<CommandResult> ready_refusal() { co_return std::unexpected(Json("unknown to the router")); }

  std::shared_ptr<platform::shell::RecordingChannel> channel_ = std::make_shared<platform::shell::RecordingChannel>();
};

TEST_F(ControllerCommandsTest, TheTableHoldsThirtyNineExactNamesThreeInline) {
  std::set<std::string_view> names, inline_names;
  for (const auto& row : mihomo_command_table()) {
    // insert reports a name that is already in the set. Without this check, 40 rows with one name
    // doubled would still give 39 names and satisfy the count below.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    if (row.mode == CommandMode::Inline) inline_names.insert(row.name);
  }
  EXPECT_EQ(names.size(), 39u);
  EXPECT_EQ(inline_names, (std::set<std::string_view>{"update_controller", "update_secret", "clear_all_ws_connections"}));

  // Names match whole and by case; an unmatched one touches nothing, not even a missing client.
  for (const char* name : {"Get_version", "get_versions", "get_version ", "", "plugin:mihomo|get_version"})
    EXPECT_FALSE(mihomo_invoke_handler(nullptr, call_of(name, Json::object())).has_value()) << name;
  // With a known name and no client the lookup still succeeds, and the refusal comes as the task's
  // answer. An unknown name, by contrast, yields no task at all.
  auto unmanaged = mihomo_invoke_handler(nullptr, call_of("get_version", Json::object()));
  ASSERT_TRUE(unmanaged);
  EXPECT_EQ(shown(joined(run(std::move(*unmanaged)))),
            "invalid args `state` for command `get_version`: the core controller client is not registered");
}

// The front end's wrappers of the plugin name only commands of the table, in their exact spelling.
TEST(ControllerCommandsWrappers, NameRouterCommands) {
  std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/frontend/src/services/mihomo.ts");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  // The regex iterators point into this string, so it must outlive the loop. Calling text.str()
  // separately for begin and end would give iterators of two different temporaries.
  const std::string source = text.str();
  // Finds call or stream, an optional type argument and a first argument in double quotes, which
  // is group 1: call<Version>("get_version") yields get_version. A type argument with an opening
  // parenthesis, or a name passed as a variable, is not found. The raw string needs its own
  // delimiter because the pattern contains a closing parenthesis followed by a quote.
  static const std::regex wrapped(R"re(\b(?:call|stream)\s*(?:<[^(]*>)?\(\s*"([^"]+)")re");
  std::set<std::string_view> known;
  for (const auto& row : mihomo_command_table()) known.insert(row.name);
  std::size_t found = 0;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), wrapped); it != std::sregex_iterator(); ++it, ++found)
    EXPECT_TRUE(known.contains((*it)[1].str())) << (*it)[1].str();
  // Guards the scan itself: if the front end's style changed so that the pattern found nothing,
  // the loop above would pass without having checked a single name.
  EXPECT_GT(found, 20u) << "the wrappers were found";
}

// A refused argument ends the call before anything is sent or changed.
TEST_F(ControllerCommandsTest, ArgumentRefusalsSendNothing) {
  auto server = ScriptedController::on_socket(socket_path_, [](const SeenRequest&) { return testing::reply(204, ""); });
  auto m = over_socket();
  const std::string ch = "__CHANNEL__:7";
  struct Case {
    std::string command;
    Json args;
    std::string refusal;
  };
  // The number rows tell value from type: 70000 is over the u16 maximum of 65535 and 4294967296 is
  // one over the u32 maximum, so both are invalid values, while 1.5 and the string "5000" are
  // invalid types and are not converted. The refusals are compared whole, so their wording and
  // quoting are fixed here too.
  const std::vector<Case> cases = {
      {"update_controller", {{"host", "10.0.0.9"}, {"port", 70000}},
       "invalid args `port` for command `update_controller`: invalid value: integer `70000`, expected u16"},
      {"update_controller", {{"host", "10.0.0.9"}, {"port", -1}},
       "invalid args `port` for command `update_controller`: invalid value: integer `-1`, expected u16"},
      {"update_secret", {{"secret", 5}},
       "invalid args `secret` for command `update_secret`: invalid type: integer `5`, expected a string"},
      {"delay_proxy_by_name", {{"proxyName", "p"}, {"testUrl", "u"}, {"timeout", 4294967296ull}},
       "invalid args `timeout` for command `delay_proxy_by_name`: invalid value: integer `4294967296`, expected u32"},
      {"delay_proxy_by_name", {{"proxyName", "p"}, {"testUrl", "u"}, {"timeout", -1}},
       "invalid args `timeout` for command `delay_proxy_by_name`: invalid value: integer `-1`, expected u32"},
      {"delay_proxy_by_name", {{"proxyName", "p"}, {"testUrl", "u"}, {"timeout", 1.5}},
       "invalid args `timeout` for command `delay_proxy_by_name`: invalid type: floating point `1.5`, expected u32"},
      {"delay_proxy_by_name", {{"proxyName", "p"}, {"testUrl", "u"}, {"timeout", "5000"}},
       "invalid args `timeout` for command `delay_proxy_by_name`: invalid type: string \"5000\", expected u32"},
      // The first bad argument in reading order is the one named.
      {"delay_group", {{"groupName", 1}, {"testUrl", "u"}, {"timeout", -1}},
       "invalid args `groupName` for command `delay_group`: invalid type: integer `1`, expected a string"},
      {"delay_group", {{"groupName", "g"}, {"testUrl", "u"}, {"timeout", 5}, {"keepFixed", "true"}},
       "invalid args `keepFixed` for command `delay_group`: invalid type: string \"true\", expected a boolean"},
      {"delay_group", {{"groupName", "g"}, {"testUrl", "u"}, {"timeout", 5}},
       "invalid args `keepFixed` for command `delay_group`: command delay_group missing required key keepFixed"},
      {"get_group_by_name", {{"groupName", nullptr}},
       "invalid args `groupName` for command `get_group_by_name`: invalid type: null, expected a string"},
      {"get_proxy_by_name", Json::binary({1, 2}),
       "invalid args `proxyName` for command `get_proxy_by_name`: command get_proxy_by_name expected a value for key "
       "proxyName but the IPC call used a bytes payload"},
      {"upgrade_core", {{"channel", "beta"}, {"force", true}},
       "invalid args `channel` for command `upgrade_core`: unknown variant `beta`, expected one of `release`, "
       "`alpha`, `auto`"},
      {"upgrade_core", {{"channel", "Alpha"}, {"force", true}},
       "invalid args `channel` for command `upgrade_core`: unknown variant `Alpha`, expected one of `release`, "
       "`alpha`, `auto`"},
      {"ws_disconnect", {{"id", "not-a-uuid"}},
       "invalid args `id` for command `ws_disconnect`: invalid value: string \"not-a-uuid\", expected a UUID"},
      {"ws_disconnect", {{"id", "6f1c2a9e-0b7d-4e8a-9c3f-2d5e8a1b4c70"}, {"forceTimeout", 2.5}},
       "invalid args `forceTimeout` for command `ws_disconnect`: invalid type: floating point `2.5`, expected u64"},
      {"patch_base_config", Json::object(),
       "invalid args `data` for command `patch_base_config`: command patch_base_config missing required key data"},
      {"ws_traffic", {{"onMessage", "7"}},
       "invalid args `onMessage` for command `ws_traffic`: invalid channel value `7`, expected a string in the "
       "`__CHANNEL__:ID` format"},
      {"reload_config", {{"force", true}},
       "invalid args `configPath` for command `reload_config`: command reload_config missing required key configPath"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(invoke(m, c.command, c.args)), c.refusal) << c.command << " " << c.args.dump();

  // ws_logs takes only the level texts of the core's stream.
  auto logs = shown(invoke(m, "ws_logs", {{"level", "Warning"}, {"onMessage", ch}}));
  EXPECT_TRUE(logs.starts_with("invalid args `level` for command `ws_logs`: unknown variant `Warning`")) << logs;

  EXPECT_EQ(m->settings()->external_host, "127.0.0.1") << "a refused port leaves the host too";
  EXPECT_TRUE(server->seen().empty());
}

// The mended connection id: what would break the request line or change its path is refused by name.
TEST_F(ControllerCommandsTest, ConnectionIdsThatWouldChangeThePathAreRefused) {
  auto server = ScriptedController::on_socket(socket_path_, [](const SeenRequest&) { return testing::reply(204, ""); });
  auto m = over_socket();
  const std::string prefix = "invalid args `connectionId` for command `close_connection`: ";
  // A slash would add a path segment, a question mark would start the query, a hash would start a
  // fragment, and a space or line feed would break the request line. The bytes C2 85 are the UTF-8
  // form of U+0085, so the check has to work on code points and not on single bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "a connection id may not hold the character \"/\" (U+002F)"},
      {"a b", "a connection id may not hold the character \" \" (U+0020)"},
      {"a?b", "a connection id may not hold the character \"?\" (U+003F)"},
      {"a#b", "a connection id may not hold the character \"#\" (U+0023)"},
      {"a\nb", "a connection id may not hold the control character U+000A"},
      {"a\x7f", "a connection id may not hold the control character U+007F"},
      {"a\xc2\x85", "a connection id may not hold the control character U+0085"},
  };
  for (const auto& [id, why] : cases) EXPECT_EQ(shown(invoke(m, "close_connection", {{"connectionId", id}})), prefix + why);
  EXPECT_TRUE(server->seen().empty());

  // Everything else goes into the path as it came.
  for (std::string id : {"a.b_c~", "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f", "-_.!$&'()*+,;=:@"})
    EXPECT_EQ(shown(invoke(m, "close_connection", {{"connectionId", id}})), "ok null") << id;
  ASSERT_EQ(server->seen().size(), 3u);
  EXPECT_EQ(server->seen()[0].target, "/connections/a.b_c~");
  // The dashes stay as they are: a connection id does not go through the escaping that turns the
  // dash of a proxy name into %2D.
  EXPECT_EQ(server->seen()[1].target, "/connections/6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f");
  EXPECT_EQ(server->seen()[2].target, "/connections/-_.!$&'()*+,;=:@");
}

// Ids that would reach the collection or, once a router decodes or normalises the path, another
// resource: the empty id, dot segments and every percent escape. Nothing reaches the core.
TEST_F(ControllerCommandsTest, AuditConnectionIdsThatAddressAnotherPathAreRefused) {
  auto server = ScriptedController::on_socket(socket_path_, [](const SeenRequest&) { return testing::reply(204, ""); });
  auto m = over_socket();
  const std::string prefix = "invalid args `connectionId` for command `close_connection`: ";
  const std::string percent = "a connection id may not hold the character \"%\" (U+0025)";
  // The percent sign is refused as a character, wherever it stands and whether or not two hex
  // digits follow, so nothing has to be decoded: "%" alone and "%2e%2e" get the same text. The ids
  // "." and ".." are refused only as whole segments.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "a connection id may not be empty"},
      {".", "a connection id may not be the path segment \".\""},
      {"..", "a connection id may not be the path segment \"..\""},
      {"%2F", percent},
      {"%2f", percent},
      {"a%2F..%2F", percent},
      {"%2e%2e", percent},
      {"%2E", percent},
      {"%", percent},
      {"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f%00", percent},
  };
  for (const auto& [id, why] : cases)
    EXPECT_EQ(shown(invoke(m, "close_connection", {{"connectionId", id}})), prefix + why) << "id \"" << id << "\"";
  EXPECT_TRUE(server->seen().empty());

  // Dots inside an id are no segment of their own and pass.
  for (std::string id : {"...", ".a", "a.."})
    EXPECT_EQ(shown(invoke(m, "close_connection", {{"connectionId", id}})), "ok null") << id;
  ASSERT_EQ(server->seen().size(), 3u);
  EXPECT_EQ(server->seen()[0].target, "/connections/...");
}

// Values at the edge of their types pass, and the settings commands answer null.
TEST_F(ControllerCommandsTest, EdgeValuesPass) {
  auto server = ScriptedController::on_socket(socket_path_, [](const SeenRequest& r) {
    if (r.target.starts_with("/proxies/")) return testing::reply(200, R"({"delay":0})");
    return testing::reply(204, "");
  });
  auto m = over_socket();
  EXPECT_EQ(shown(invoke(m, "delay_proxy_by_name", {{"proxyName", "p"}, {"testUrl", "u"}, {"timeout", 0}})),
            R"(ok {"delay":0})");
  // A variant may also come as an object whose one key is its name, with a null value; it means
  // the same as the string "alpha".
  EXPECT_EQ(shown(invoke(m, "upgrade_core", {{"channel", {{"alpha", nullptr}}}, {"force", true}})), "ok null");
  // The data need not be an object: null here and the array below go out as the request's body
  // just as they came.
  EXPECT_EQ(shown(invoke(m, "patch_base_config", {{"data", nullptr}})), "ok null");
  // The inner braces make a JSON array, because the library reads a brace list as an object only
  // when its elements are pairs that start with a string.
  EXPECT_EQ(shown(invoke(m, "patch_base_config", {{"data", {1, "two"}}})), "ok null");
  auto seen = server->seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/proxies/p/delay?timeout=0&url=u");
  EXPECT_EQ(seen[1].target, "/upgrade?channel=alpha&force=true");
  EXPECT_EQ(seen[2].body, "null");
  EXPECT_EQ(seen[3].body, R"([1,"two"])");

  // The stream id is matched in its lower-case form; no force time means no wait.
  for (bool null_force : {false, true}) {
    // A well-formed id that names no stream gets past the argument check and is refused by the
    // lookup instead, with the id in lower case. A missing forceTimeout and a null one lead to the
    // same answer.
    Json args{{"id", "6F1C2A9E-0B7D-4E8A-9C3F-2D5E8A1B4C70"}};
    if (null_force) args["forceTimeout"] = nullptr;
    EXPECT_EQ(shown(invoke(m, "ws_disconnect", args)),
              "Connection not found for the given id: 6f1c2a9e-0b7d-4e8a-9c3f-2d5e8a1b4c70");
  }

  EXPECT_EQ(shown(invoke(m, "update_controller", {{"host", "127.0.0.1"}, {"port", 9097}})), "ok null");
  EXPECT_EQ(m->settings()->external_port, 9097);
  EXPECT_EQ(shown(invoke(m, "update_secret", {{"secret", "s"}})), "ok null");
  EXPECT_EQ(shown(invoke(m, "update_secret", {{"secret", nullptr}})), "ok null");
  EXPECT_EQ(m->settings()->secret, std::nullopt);
  EXPECT_EQ(shown(invoke(m, "update_controller", Json::object())), "ok null");
  EXPECT_EQ(m->settings()->external_host, std::nullopt);
  EXPECT_EQ(m->settings()->external_port, std::nullopt);
  EXPECT_EQ(shown(invoke(m, "clear_all_ws_connections")), "ok null");
}

// Over TCP, a controller without a host fails every request at once, before anything is sent.
TEST_F(ControllerCommandsTest, NoHostOverTcp) {
  auto server = ScriptedController::on_tcp([](const SeenRequest&) { return testing::reply(204, ""); });
  MihomoSettings s;
  s.protocol = Protocol::Http;
  s.external_host = "127.0.0.1";
  s.external_port = server->port();
  s.client = *build_controller_client(Protocol::Http, std::nullopt);
  auto m = Mihomo::create(std::move(s));
  // One request that works shows that the endpoint answers before the host is taken away, so the
  // failures below come from the missing host. It is also the one request counted at the end.
  EXPECT_EQ(shown(invoke(m, "flush_dns")), "ok null");
  EXPECT_EQ(shown(invoke(m, "update_controller", Json::object())), "ok null");
  for (const char* command : {"get_version", "restart", "upgrade_ui", "get_rules"})
    EXPECT_EQ(shown(invoke(m, command)), "Missing external_host parameter") << command;
  EXPECT_EQ(server->seen().size(), 1u);
}

// A record answers its writer's text, which the bridge splices into its reply as it stands (the
// writer's key order); read back, it is the same record.
TEST_F(ControllerCommandsTest, ARecordAnswersItsWritersText) {
  // The reply has another key order than the writer and leaves connections out, so the core's own
  // bytes passed on would not match the text expected below.
  auto server = ScriptedController::on_socket(socket_path_, [](const SeenRequest&) {
    return testing::reply(200, R"({"uploadTotal":2,"memory":3,"downloadTotal":1})");
  });
  // Uses start and not invoke, whose joined would turn the encoded answer into a tree and lose the
  // text this test is about.
  auto r = run(start(over_socket(), "get_connections"));
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(platform::shell::is_encoded_answer(**r));
  EXPECT_EQ(platform::shell::answer_text(**r), R"({"downloadTotal":1,"uploadTotal":2,"connections":null,"memory":3})");
  // Trees compare by key and value, so the key order that matters for the text above makes no
  // difference here.
  EXPECT_EQ(platform::shell::answer_tree(**r), Json::parse(R"({"connections":null,"downloadTotal":1,"memory":3,"uploadTotal":2})"));
}

// The proxies' answer is written from the reply one proxy at a time; whatever the reply, it says
// what the record read from the same reply says: the same proxies (a name met twice holding the
// later one), or the same error.
TEST_F(ControllerCommandsTest, TheProxiesAnswerIsTheRecordsWhateverTheReply) {
  const std::string a = R"({"name":"a","type":"Direct","history":[{"time":"t","delay":5}],"x-extra":[1,{"k":null}]})";
  const std::string b = R"({"name":"b","type":"Selector","all":["a"],"now":"a"})";
  // Shapes that a writer working proxy by proxy could treat differently from a whole decode, such
  // as an escaped quote in a name, a repeated name, a repeated "proxies", an array in place of the
  // object, text after the end, a cut-off body and a lone surrogate. No outcome stands beside
  // them, because the record's own reading decides it.
  const std::string bodies[] = {
      R"({"proxies":{"a":)" + a + R"(,"b \"quoted\"":)" + b + "}}",
      R"({"before":{"deep":[1,2]},"proxies":{"a":)" + a + R"(},"after":7})",
      R"({"proxies":{"a":)" + a + R"(,"a":)" + b + "}}",
      R"({"proxies":{}})",
      R"({})",
      R"([{"a":)" + a + "}]",
      R"({"proxies":{"a":)" + a + R"(},"proxies":{}})",
      R"({"proxies":{"a":{"name":7}}})",
      R"({"proxies":{"a":)" + a + "}} trailing",
      R"({"proxies":{"a":)",
      R"({"proxies":{"\ud800":)" + b + "}}",
      R"(["no object"])",
  };
  std::string served;
  auto server = ScriptedController::on_socket(socket_path_, [&](const SeenRequest&) { return testing::reply(200, served); });
  auto m = over_socket();
  for (const auto& body : bodies) {
    served = body;
    // The same body is served twice, first to the client's own method and then to the command, so
    // the record is the measure for the command's answer.
    auto record = run(m->get_proxies());
    auto answer = invoke(m, "get_proxies");
    if (record) {
      ASSERT_TRUE(answer) << body << ": " << shown(answer);
      EXPECT_EQ(*answer, Json::parse(record->to_json())) << body;
    } else {
      // The answer keeps the decoder's cause, not only the client's own text.
      EXPECT_EQ(shown(answer), record.error().full()) << body;
    }
  }
}

// Each row follows one reply through one command to the text the page gets. A failed status with a
// readable error object gives that object's message; one whose body does not decode gives the
// operation's own text and the cause. A good status with an undecodable record is a decode error
// without the "Failed Response" prefix.
TEST_F(ControllerCommandsTest, AnswersToEachKindOfReply) {
  struct Case {
    std::string command;
    Json args;
    ScriptedReply reply;
    std::string answer;  // exact, or a prefix when it ends in "…"
  };
  const Json provider{{"providerName", "sub"}};
  // Some rows mark a border: 300 already counts as failure; a command with nothing to answer
  // accepts a 200 whose body is no JSON; a probe's 503 with a readable message is a delay of 0,
  // but with "no" it is an error; upgrade_core finds the latest-version message whatever its case
  // and answers a fixed text; one delay of -1 refuses the whole group.
  const std::vector<Case> cases = {
      {"flush_dns", Json::object(), testing::reply(204, ""), "ok null"},
      {"update_proxy_provider", provider, testing::reply(200, "not read"), "ok null"},
      {"flush_fakeip", Json::object(), testing::reply(300, R"({"message":"moved"})"), "Failed Response, moved"},
      {"get_proxy_by_name", {{"proxyName", "p"}}, testing::reply(404, R"({"message":"bad"})"), "Failed Response, bad"},
      {"get_version", Json::object(), testing::reply(500, R"({"message":"down"})"), "Failed Response, down"},
      // An error object without a message reads as an empty message.
      {"restart", Json::object(), testing::reply(500, R"({"error":"x"})"), "Failed Response, "},
      {"update_proxy_provider", provider, testing::reply(500, "plain text"),
       "Failed Response, update proxy provider[sub] failed, error decoding response body…"},
      {"upgrade_geo", Json::object(), testing::reply(500, ""),
       "Failed Response, upgrade geo database failed, error decoding response body…"},
      {"get_connections", Json::object(), testing::reply(200, "{"), "error decoding response body…"},
      {"get_connections", Json::object(), testing::reply(200, R"({"downloadTotal":1,"uploadTotal":2} x)"),
       "error decoding response body…"},
      {"get_connections", Json::object(), testing::reply(200, R"({"downloadTotal":1,"uploadTotal":2,"memory":3})"),
       R"(ok {"connections":null,"downloadTotal":1,"memory":3,"uploadTotal":2})"},
      {"get_rules", Json::object(), testing::reply(200, R"({"rules":[]})"), R"(ok {"rules":[]})"},
      {"delay_proxy_by_name", {{"proxyName", "p"}, {"testUrl", "u"}, {"timeout", 5}},
       testing::reply(503, R"({"message":"timeout"})"), R"(ok {"delay":0})"},
      {"healthcheck_node_in_provider", {{"providerName", "sub"}, {"proxyName", "p"}, {"testUrl", "u"}, {"timeout", 5}},
       testing::reply(503, R"({"message":"timeout"})"), R"(ok {"delay":0})"},
      {"delay_proxy_by_name", {{"proxyName", "p"}, {"testUrl", "u"}, {"timeout", 5}}, testing::reply(503, "no"),
       "Failed Response, delay proxy[p] failed, error decoding response body…"},
      {"upgrade_core", {{"channel", "release"}, {"force", false}},
       testing::reply(500, R"({"message":"Update error: ALREADY using Latest Version v9, nothing to do"})"),
       "Failed Response, already using latest version"},
      {"upgrade_core", {{"channel", "release"}, {"force", false}}, testing::reply(500, R"({"message":"No Network"})"),
       "Failed Response, No Network"},
      {"delay_group", {{"groupName", "g"}, {"testUrl", "u"}, {"timeout", 5}, {"keepFixed", false}},
       testing::reply(200, R"({"a":1,"b":-1})"), "error decoding response body…"},
      {"delay_group", {{"groupName", "g"}, {"testUrl", "u"}, {"timeout", 5}, {"keepFixed", false}},
       testing::reply(500, "oops"), "Failed Response, delay group[g] failed, error decoding response body…"},
  };
  for (const auto& c : cases) {
    // Each row gets a controller and a client of its own. The controller goes at the end of its
    // round, before the next one takes the same socket path.
    auto server = ScriptedController::on_socket(socket_path_, [&](const SeenRequest&) { return c.reply; });
    auto answer = shown(invoke(over_socket(), c.command, c.args));
    // The mark "…" takes three bytes in UTF-8, which is why three are cut off before the start is
    // compared.
    if (c.answer.ends_with("…"))
      EXPECT_TRUE(answer.starts_with(c.answer.substr(0, c.answer.size() - 3))) << c.command << ": " << answer;
    else
      EXPECT_EQ(answer, c.answer) << c.command;
  }
}

// A group delay that keeps the fixed member puts it back; when that fails, the delays are not answered.
TEST_F(ControllerCommandsTest, GroupDelayPutBackFailure) {
  // The order of the checks matters: the delay path has to be recognised before the last line,
  // which answers a read of the group itself and names HK as its fixed member.
  auto server = ScriptedController::on_socket(socket_path_, [](const SeenRequest& r) {
    if (r.method == "PUT") return testing::reply(500, R"({"message":"locked"})");
    if (r.target.starts_with("/group/g/delay")) return testing::reply(200, R"({"HK":10})");
    return testing::reply(200, R"({"name":"g","type":"URLTest","fixed":"HK"})");
  });
  auto answer = invoke(over_socket(), "delay_group", {{"groupName", "g"}, {"testUrl", "u"}, {"timeout", 5}, {"keepFixed", true}});
  EXPECT_EQ(shown(answer), "Failed Response, locked");
  auto seen = server->seen();
  // The put-back is the third and last request, and it names the member that was fixed before the
  // test.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].target, "/proxies/g");
  EXPECT_EQ(seen[2].body, R"({"name":"HK"})");
}

// Forty calls at once: each its own task, all answered, none waiting for another.
TEST_F(ControllerCommandsTest, FortyCallsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;
  auto server = ScriptedController::on_socket(socket_path_, [&](const SeenRequest& r) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Every request is held until all forty have arrived: a call that waited for another would never come.
    cv.wait_for(lock, 20s, [&] { return arrived >= 40; });
    // substr(9) drops "/proxies/", so /proxies/12 is answered with the name 12 and a reply given
    // to the wrong call would show.
    return testing::reply(200, R"({"name":")" + r.target.substr(9) + R"(","type":"Direct"})");
  });
  auto m = over_socket();
  std::vector<runtime::JoinHandle<CommandResult>> calls;
  // spawn starts the calls without waiting for them. invoke would block on the first one, which
  // the controller holds back for the other thirty-nine.
  for (int i = 0; i < 40; ++i)
    calls.push_back(runtime::spawn(*rt_, start(m, "get_proxy_by_name", {{"proxyName", std::to_string(i)}})));
  for (int i = 0; i < 40; ++i) {
    auto finished = run(calls[i].join());
    ASSERT_TRUE(finished) << i;
    auto answer = joined(std::move(*finished));
    ASSERT_TRUE(answer) << shown(answer);
    EXPECT_EQ(platform::shell::answer_tree(*answer)["name"], std::to_string(i));
  }
  EXPECT_EQ(arrived, 40u);
}

struct TimeCase {
  std::string command;
  Json args;
  std::chrono::milliseconds limit;
};

// Each command's own time limit, or the settings' 5 seconds, on the manual clock.
TEST_F(ControllerCommandsTest, TimeLimitsOnTheManualClock) {
  // Installed before the first call, so that the client's time limits are set on this clock and
  // pass only when the test advances it.
  runtime::ScopedManualClock clock;
  const Json provider{{"providerName", "sub"}};
  // The two commands with a test time-out among their arguments add 5 seconds to it, so 1500 ms
  // gives 6500 ms.
  const std::vector<TimeCase> cases = {
      {"update_rule_provider", provider, 30s},
      {"update_proxy_provider", provider, 30s},
      {"healthcheck_proxy_provider", provider, 60s},
      {"update_geo", Json::object(), 60s},
      {"upgrade_core", {{"channel", "auto"}, {"force", false}}, 90s},
      {"upgrade_ui", Json::object(), 90s},
      {"upgrade_geo", Json::object(), 90s},
      {"delay_group", {{"groupName", "g"}, {"testUrl", "u"}, {"timeout", 1500}, {"keepFixed", false}}, 6500ms},
      {"healthcheck_node_in_provider", {{"providerName", "s"}, {"proxyName", "p"}, {"testUrl", "u"}, {"timeout", 1500}}, 6500ms},
      {"restart", Json::object(), 5s},
      {"get_connections", Json::object(), 5s},
      {"close_connection", {{"connectionId", "c1"}}, 5s},
  };
  // The controller takes the request and holds it without a reply, so that only the time limit can
  // end the call.
  auto server = ScriptedController::on_socket(socket_path_, [](const SeenRequest&) { return ScriptedReply{"", true}; });
  auto m = over_socket();
  std::size_t requests = 0;
  for (const auto& c : cases) {
    auto call = runtime::spawn(*rt_, start(m, c.command, c.args));
    // The request must have arrived and its timer must be set before the clock moves. A timer set
    // after the advance would count from the later time, and the call would still be pending when
    // it should end. The request count runs on over the rows, as they share one controller.
    ASSERT_TRUE(server->wait_for(++requests)) << c.command;
    ASSERT_TRUE(clock->wait_for_timers(1)) << c.command;
    // Stopping one millisecond short and then taking the last step pins the limit exactly: with 30
    // s, the call is pending at 29,999 ms and over at 30,000 ms.
    clock->advance(c.limit - 1ms);
    EXPECT_FALSE(call.is_finished()) << c.command;
    clock->advance(1ms);
    auto finished = run(call.join());
    ASSERT_TRUE(finished) << c.command;
    auto answer = shown(joined(std::move(*finished)));
    EXPECT_TRUE(answer.starts_with("error sending request for url")) << c.command << ": " << answer;
  }
}

// What the page is told when the core's reply cannot be used says why: the limit and the size the
// reply announced, or the system's reason for a connection that failed.
class SurvivesControllerAnswers : public ControllerCommandsTest {};

TEST_F(SurvivesControllerAnswers, AnHttpFailureKeepsItsCause) {
  // The name alone fills the limit, so the JSON around it takes the body just over. The body is
  // well-formed, which leaves its size as the only reason to refuse it.
  const std::string big = R"({"proxies":{"a":{"name":")" + std::string(kProxiesReplyBytes, 'x') + R"("}}})";
  auto server = ScriptedController::on_socket(socket_path_, [&](const SeenRequest&) { return testing::reply(200, big); });
  auto m = over_socket();
  EXPECT_EQ(shown(invoke(m, "get_proxies")),
            fmt::format("error sending request for url (http://localhost/proxies): the reply is larger than 16 MiB, the "
                        "most read of it: the body announces {} bytes, over the limit of {}",
                        big.size(), kProxiesReplyBytes));
  // Nobody listens on the socket from here on, so the next call fails while connecting and not
  // while reading a reply.
  server.reset();
  const auto gone = shown(invoke(m, "get_version"));
  EXPECT_TRUE(gone.starts_with("error sending request for url (http://localhost/version): failed to connect to the "
                               "controller pipe "))
      << gone;
}

}  // namespace
}  // namespace tolvane::core_controller
