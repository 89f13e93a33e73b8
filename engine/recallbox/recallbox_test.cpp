/*
 * Exercises the two memory tools at two levels: by direct calls inside the test process, and
 * through the built tarnix binary run as a child process. Both levels meet the same sync service
 * double, which lives in the test process and logs its requests, and the same home folder, which
 * children find through TARNIX_HOME. A typical test builds a context, calls a tool, then compares
 * the four places an effect can show: the returned record, the service's log, the files under home
 * and the context itself. The home folder is wiped before each test, so a test may also assert
 * that nothing was created.
 */
#include "engine/recallbox/recallbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/testing/run_command.h"
#include "engine/registry/registry.h"
#include "engine/sync/testing/sync_service.h"

namespace tarnix::engine::recallbox {
namespace {

namespace fs = std::filesystem;
using tarnix::testing::SyncService;

// Tests search printed output and kept session files for this text to prove that the service key
// does not leak, so it must not occur there for another reason.
constexpr const char* kKey = "sync-key-0451";

// The process id keeps two test processes running at the same time from deleting each other's
// folders.
fs::path test_root() { return fs::temp_directory_path() / ("tarnix_recallbox_" + std::to_string(::getpid())); }
fs::path home() { return test_root() / "home"; }
// Takes the name as it stands on disk, not the session id: the id "s/1" is stored as "s_1", so a
// caller must pass the mapped name.
fs::path memory_file(const std::string& name) { return home() / "recallbox" / (name + ".json"); }

// The local store fixes its folder on first use: TARNIX_HOME is set before any test runs.
class TemporaryHome : public ::testing::Environment {
 public:
  // The last argument 1 replaces a value inherited from the caller's environment, which keeps the
  // tests out of a real home. setenv copies the text, so the temporary path may end with the
  // statement.
  void SetUp() override { ::setenv("TARNIX_HOME", home().c_str(), 1); }
  void TearDown() override { fs::remove_all(test_root()); }
};
// Initialising a namespace-scope variable registers the environment before main runs the tests.
// GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

class RecallboxTest : public ::testing::Test {
 protected:
  // Removes home but does not make it again: tests of "nothing is written" rely on its absence.
  // Siblings under the test root, such as a copied bin folder, stay until the environment is torn
  // down.
  void SetUp() override { fs::remove_all(home()); }

  // Gives all three values that a push needs, so a write with this context reaches the service.
  // The state is present even when null is passed; a test of an absent state has to erase the
  // member.
  Record full_context(const std::string& session_id, Record state = Record::object()) {
    return {{"session_id", session_id}, {"api_key", kKey}, {"base_url", service_.url()}, {"state", std::move(state)}};
  }
  // Keeps the pushes alone, so other logged requests do not disturb their count. Tests that must
  // show no request at all look at seen() instead.
  std::vector<SyncService::Seen> posts() {
    std::vector<SyncService::Seen> out;
    for (auto& s : service_.seen())
      if (s.method == "POST") out.push_back(s);
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so the log, the stored memories and a
  // failure set with fail_with do not carry over.
  SyncService service_;
};

// Builds the same event shape that a write pushes, so memory planted with store() reads back as if
// a tool had sent it.
Record meta(const Record& memory) {
  return Record{{"type", "session.meta"}, {"payload", {{"patch", {{"memory", memory}}}}}};
}

TEST(RecallboxTools, AreRegisteredWriteFirstWithTheirSchemas) {
  auto names = registry::tool_names();
  auto write = std::find(names.begin(), names.end(), "write_recallbox");
  ASSERT_NE(write, names.end());
  // Checked before the next line dereferences write + 1, which would be undefined if the write
  // tool were the last name.
  ASSERT_NE(write + 1, names.end());
  EXPECT_EQ(*(write + 1), "read_recallbox");
  Record schemas = registry::list_tools();
  // The position among the names is reused as an index into the schemas, which holds only while
  // both lists have the same order.
  auto at = write - names.begin();
  // Compared as text, so the order of members and the spacing count too: dumps puts a space after
  // commas and colons, while the dump() used elsewhere is compact.
  EXPECT_EQ(dumps(schemas[at]),
            R"({"type": "function", "function": {"name": "write_recallbox", "description": "Persist a key/value )"
            R"(pair to the recallbox. Use to remember facts across turns (e.g. which features were interesting, )"
            R"(user preferences, last findings).", "parameters": {"type": "object", "properties": {"key": )"
            R"({"type": "string"}, "value": {}}, "required": ["key", "value"]}}})");
  EXPECT_EQ(dumps(schemas[at + 1]),
            R"({"type": "function", "function": {"name": "read_recallbox", "description": "Read a previously )"
            R"(stored key from recallbox.", "parameters": {"type": "object", "properties": {"key": {"type": )"
            R"("string"}}, "required": ["key"]}}})");
}

TEST_F(RecallboxTest, WriteGoesToTheServiceTheFileAndTheState) {
  // The slash shows that the service gets the id unchanged while the file name is mapped. "old"
  // and "activeModelId" are there to show what the write must leave alone.
  Record ctx = full_context("s/1", {{"memory", {{"old", 1}}}, {"activeModelId", "m"}});
  // Both bounds are cut to whole seconds like written_at, so the comparison holds even when the
  // clock ticks during the call.
  auto before = static_cast<std::int64_t>(now_seconds());
  Record result = write_recallbox({{"key", "topic"}, {"value", {{"layer", 12}, {"name", "Zoë"}}}}, ctx);
  auto after = static_cast<std::int64_t>(now_seconds());

  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result.begin().key(), "ok");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["key"], "topic");
  ASSERT_TRUE(result["written_at"].is_number_integer());
  EXPECT_GE(result["written_at"].get<std::int64_t>(), before);
  EXPECT_LE(result["written_at"].get<std::int64_t>(), after);

  auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].session, "s/1");
  EXPECT_EQ(sent[0].authorization, std::string("Bearer ") + kKey);
  // Parsing and dumping again removes differences in spacing but keeps the member order. The patch
  // carries the new key alone: "old" from the state is not pushed, nor does it reach the file
  // below.
  EXPECT_EQ(Record::parse(sent[0].body).dump(),
            R"({"events":[{"type":"session.meta","payload":{"patch":{"memory":{"topic":{"layer":12,"name":"Zoë"}}}}}]})");
  EXPECT_EQ(read_file(memory_file("s_1")), R"({"topic": {"layer": 12, "name": "Zoë"}})");
  EXPECT_EQ(ctx["state"].dump(), R"({"memory":{"old":1,"topic":{"layer":12,"name":"Zoë"}},"activeModelId":"m"})");
}

TEST_F(RecallboxTest, WritePushesOnlyWithAllThreeValues) {
  struct Case {
    const char* what;
    // The file depends on the session id alone, the push on all three values: cases b, c and d
    // have an id but lack a key or an address, so they store without pushing.
    Record link;  // session_id, api_key, base_url; the state is added
    bool pushed, file;
  };
  const std::string url = service_.url();
  const Case cases[] = {
      {"all three", {{"session_id", "a"}, {"api_key", kKey}, {"base_url", url}}, true, true},
      {"no key", {{"session_id", "b"}, {"base_url", url}}, false, true},
      {"null key", {{"session_id", "c"}, {"api_key", nullptr}, {"base_url", url}}, false, true},
      {"no address", {{"session_id", "d"}, {"api_key", kKey}, {"base_url", ""}}, false, true},
      {"no session", {{"api_key", kKey}, {"base_url", url}}, false, false},
      {"nothing", {{"session_id", ""}, {"api_key", false}}, false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(home());
    // The service's log grows over the whole loop, so each round compares the count with its own
    // start: the first case goes from 0 to 1, later ones stay at 1.
    std::size_t posts_before = posts().size();
    Record ctx = c.link;
    ctx["state"] = Record::object();
    Record result = write_recallbox({{"key", "k"}, {"value", 7}}, ctx);
    EXPECT_EQ(result["ok"], true) << c.what;
    EXPECT_EQ(posts().size() - posts_before, c.pushed ? 1u : 0u) << c.what;
    std::string id = c.link.value("session_id", "");
    EXPECT_EQ(fs::exists(memory_file(id)), c.file) << c.what;
    // Looks at the whole home folder, because without an id there is no particular file name to
    // check.
    if (!c.file) EXPECT_FALSE(fs::exists(home())) << c.what << ": nothing is written";
    EXPECT_EQ(ctx["state"], (Record{{"memory", {{"k", 7}}}})) << c.what;
  }
}

TEST_F(RecallboxTest, WriteWithoutValueStoresNullEverywhere) {
  // A null memory counts as empty and is replaced by a new map, unlike a null state, which is an
  // error.
  Record ctx = full_context("s", {{"memory", nullptr}});
  write_recallbox({{"key", "k"}}, ctx);
  EXPECT_EQ(Record::parse(posts().at(0).body)["events"][0]["payload"]["patch"]["memory"], (Record{{"k", nullptr}}));
  EXPECT_EQ(read_file(memory_file("s")), R"({"k": null})");
  EXPECT_EQ(ctx["state"], (Record{{"memory", {{"k", nullptr}}}}));
}

TEST_F(RecallboxTest, WriteWithoutStateStillStoresButChangesNoContext) {
  Record ctx = full_context("s");
  // The helper always adds a state, so it has to be erased to get the absent case.
  ctx.erase("state");
  Record before = ctx;
  EXPECT_EQ(write_recallbox({{"key", "k"}, {"value", 1}}, ctx)["ok"], true);
  EXPECT_EQ(ctx, before);
  EXPECT_EQ(read_file(memory_file("s")), R"({"k": 1})");
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(RecallboxTest, FailedPushChangesNothingLocally) {
  Record ctx = full_context("s");
  // A first successful write gives the file and the state some content, so that "unchanged" below
  // differs from "never written". The snapshot is taken after it and before the service starts to
  // fail.
  write_recallbox({{"key", "a"}, {"value", 1}}, ctx);
  Record state_before = ctx;
  service_.fail_with(503);
  EXPECT_THROW(write_recallbox({{"key", "b"}, {"value", 2}}, ctx), RuntimeError);
  EXPECT_EQ(read_file(memory_file("s")), R"({"a": 1})");
  EXPECT_EQ(ctx, state_before);
}

TEST_F(RecallboxTest, FailedLocalStoreLeavesTheStateButThePushHappened) {
  fs::create_directories(memory_file("s"));  // a folder where the file would go
  Record ctx = full_context("s");
  Record before = ctx;
  EXPECT_THROW(write_recallbox({{"key", "a"}, {"value", 1}}, ctx), RuntimeError);
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(ctx, before);
}

TEST_F(RecallboxTest, StateThatIsNoMapFailsAfterThePushAndTheStore) {
  // A non-empty list is used because the read accepts an empty state of another kind as no local
  // part, and would then not throw.
  Record ctx = full_context("s", Record::array({1}));
  EXPECT_THROW(write_recallbox({{"key", "a"}, {"value", 1}}, ctx), TypeError);
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(read_file(memory_file("s")), R"({"a": 1})");
  EXPECT_THROW(read_recallbox({{"key", "a"}}, ctx), TypeError);
  // Counts all requests, not just pushes: the single one belongs to the write above.
  EXPECT_EQ(service_.seen().size(), 1u) << "the read fails before asking the service";
}

// Only an absent state is replaced by one of the write's own; a state that is present, null
// or empty included, must be a map. The read takes an empty state as no local part.
TEST_F(RecallboxTest, WriteFailsOnAnyPresentStateThatIsNoMapWhileReadTakesEmptyAsNone) {
  const Record states[] = {Record(), Record(false), Record(0), Record(""), Record("x")};
  for (const Record& state : states) {
    // Without this the file left by the previous round would satisfy the check below even if this
    // round stored nothing.
    fs::remove_all(home());
    std::size_t posts_before = posts().size();
    Record ctx = full_context("s", state);
    Record before = ctx;
    EXPECT_THROW(write_recallbox({{"key", "a"}, {"value", 1}}, ctx), TypeError) << state;
    EXPECT_EQ(posts().size() - posts_before, 1u) << state;
    EXPECT_EQ(read_file(memory_file("s")), R"({"a": 1})") << state;
    EXPECT_EQ(ctx, before) << state;
  }
  // "a" can only come from the service here: these states hold no memory and the read opens no
  // file. The pushes of the loop above, whose writes threw afterwards, are what it finds.
  for (const Record& state : {Record(), Record(false), Record("")})
    EXPECT_EQ(read_recallbox({{"key", "a"}}, full_context("s", state))["found"], true) << state;
}

TEST_F(RecallboxTest, EmptyKeysGiveTheErrorRecordAndDoNothing) {
  // Zero counts as empty in both its integer and floating forms, so it is refused rather than
  // stored under "0", while 5 is stored under "5".
  const Record keys[] = {Record(""), Record(), Record(false), Record(0), Record(0.0)};
  for (const Record& key : keys) {
    Record args = {{"key", key}, {"value", 1}};
    Record ctx = full_context("s");
    Record before = ctx;
    EXPECT_EQ(write_recallbox(args, ctx), (Record{{"error", "key is required"}})) << key;
    EXPECT_EQ(read_recallbox(args, ctx), (Record{{"error", "key is required"}})) << key;
    EXPECT_EQ(ctx, before);
  }
  Record ctx = full_context("s");
  EXPECT_EQ(write_recallbox({{"value", 1}}, ctx), (Record{{"error", "key is required"}}));
  EXPECT_TRUE(service_.seen().empty());
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(RecallboxTest, ReadMergesTheServiceOverTheStateMemory) {
  service_.store("s", meta({{"remote", "r"}, {"both", "service"}}));
  // "both" exists on each side to show which one wins. "nothing" holds null to show that a stored
  // null is found, so a caller must look at "found" and not at the value to tell it from an absent
  // key.
  Record ctx = full_context("s", {{"memory", {{"local", 1}, {"both", "state"}, {"nothing", nullptr}}}});
  Record before = ctx;
  struct Case {
    const char* key;
    bool found;
    Record value;
  };
  const Case cases[] = {
      {"local", true, 1}, {"remote", true, "r"}, {"both", true, "service"}, {"nothing", true, nullptr}, {"absent", false, nullptr},
  };
  for (const auto& c : cases) {
    Record result = read_recallbox({{"key", c.key}}, ctx);
    EXPECT_EQ(result.dump(), (Record{{"found", c.found}, {"key", c.key}, {"value", c.value}}).dump());
  }
  EXPECT_EQ(ctx, before);
  // One request for each read, five for the five cases: an answer is not kept from one call to the
  // next.
  EXPECT_EQ(service_.seen().size(), std::size(cases));
  EXPECT_EQ(service_.seen()[0].authorization, std::string("Bearer ") + kKey);
}

TEST_F(RecallboxTest, ReadWithoutTheServiceUsesTheStateMemoryAndNoFile) {
  Record ctx = {{"session_id", "s"}, {"state", {{"memory", {{"k", "from state"}}}}}};
  EXPECT_EQ(read_recallbox({{"key", "k"}}, ctx)["value"], "from state");
  // The write also puts the key into the state of ctx, so the next read uses a second context with
  // the same session id and no state. Only the file could supply the value there, and it is not
  // found.
  write_recallbox({{"key", "only_file"}, {"value", 1}}, ctx);
  Record no_state = {{"session_id", "s"}};
  EXPECT_EQ(read_recallbox({{"key", "only_file"}}, no_state)["found"], false) << "the read reads no file";
  EXPECT_TRUE(service_.seen().empty());
}

TEST_F(RecallboxTest, NumberKeysAreStoredByTheirTextAndListKeysRejected) {
  Record ctx = full_context("s");
  EXPECT_EQ(write_recallbox({{"key", 5}, {"value", "five"}}, ctx)["key"], 5);
  EXPECT_EQ(read_file(memory_file("s")), R"({"5": "five"})");
  EXPECT_EQ(read_recallbox({{"key", 5}}, ctx), (Record{{"found", true}, {"key", 5}, {"value", "five"}}));
  // The list key is rejected before the push, so the count below still shows only the first write.
  EXPECT_THROW(write_recallbox({{"key", Record::array({"a"})}, {"value", 1}}, ctx), TypeError);
  EXPECT_EQ(posts().size(), 1u);
}

// --- the command line ---

using tarnix::testing::CommandResult;
using tarnix::testing::run_command;

// The result is a shell command line, so callers put JSON in single quotes, and the text inside
// must not contain a single quote itself.
std::string tarnix(const std::string& arguments) { return std::string(TARNIX_BIN_DIR) + "/tarnix " + arguments; }

TEST_F(RecallboxTest, CommandLineListsTheToolsAndRunsOne) {
  CommandResult tools = run_command(tarnix("tools"));
  ASSERT_EQ(tools.exit_code, 0) << tools.err;
  Record schemas = Record::parse(tools.out);
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0]["function"]["name"], "write_recallbox");
  EXPECT_EQ(schemas[1]["function"]["name"], "read_recallbox");

  std::string ctx = R"({"session_id":"cli","api_key":")" + std::string(kKey) + R"(","base_url":")" + service_.url() +
                    R"(","state":{"memory":{"a":1}}})";
  CommandResult write = run_command(tarnix("tool write_recallbox --args '{\"key\":\"k\",\"value\":\"Zoë\"}' --ctx '" + ctx + "'"));
  ASSERT_EQ(write.exit_code, 0) << write.err;
  // With a context the command prints two lines, the tool's result and then the context after the
  // call, so the first newline separates two JSON texts.
  auto newline = write.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  Record result = Record::parse(write.out.substr(0, newline));
  EXPECT_EQ(result["ok"], true);
  EXPECT_TRUE(result["written_at"].is_number_integer());
  Record ctx_after = Record::parse(write.out.substr(newline + 1));
  EXPECT_EQ(ctx_after["state"]["memory"].dump(), R"({"a":1,"k":"Zoë"})");
  EXPECT_EQ(write.out.substr(newline + 1).back(), '\n');
  EXPECT_EQ(std::count(write.out.begin(), write.out.end(), '\n'), 2);
  EXPECT_EQ(write.out.find(kKey), std::string::npos) << "the service key is never printed";
  EXPECT_EQ(ctx_after["api_key"], "***");
  EXPECT_EQ(ctx_after.begin().key(), "session_id") << "the context keeps its order";
  EXPECT_EQ(read_file(memory_file("cli")), R"({"k": "Zoë"})");

  // The host keeps the session's state for its next call; the file and the service keep the value.
  CommandResult local = run_command(tarnix(R"(tool read_recallbox --args '{"key":"k"}' --ctx '{"session_id":"cli"}')"));
  // This call passes only the session id, without a service key, so "k" must come from the state
  // the host kept after the write.
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_EQ(local.out, "{\"found\":true,\"key\":\"k\",\"value\":\"Zoë\"}\n"
                       "{\"session_id\":\"cli\",\"state\":{\"memory\":{\"a\":1,\"k\":\"Zoë\"}}}\n");
  // Here the context brings its own state with only "a", which overrides the kept one, so "k" must
  // come from the service.
  CommandResult synced = run_command(tarnix("tool read_recallbox --args '{\"key\":\"k\"}' --ctx '" + ctx + "'"));
  EXPECT_EQ(synced.out.substr(0, synced.out.find('\n')), R"({"found":true,"key":"k","value":"Zoë"})");

  CommandResult no_ctx = run_command(tarnix(R"(tool write_recallbox --args '{"key":"k"}')"));
  EXPECT_EQ(no_ctx.exit_code, 0) << no_ctx.err;
  EXPECT_EQ(std::count(no_ctx.out.begin(), no_ctx.out.end(), '\n'), 1) << "no context, no second line";

  // The usual exit codes below: 1 when the call itself fails, as for an unknown tool, and 2 when
  // the command line is wrong, as for a context that is no map.
  EXPECT_EQ(run_command(tarnix(R"(tool write_recallbox --args '{}')")).out, "{\"error\":\"key is required\"}\n");
  CommandResult unknown = run_command(tarnix("tool nope"));
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err.rfind("KeyError: ", 0), 0u) << unknown.err;
  CommandResult bad_ctx = run_command(tarnix(R"(tool read_recallbox --args '{"key":"k"}' --ctx '[1]')"));
  EXPECT_EQ(bad_ctx.exit_code, 2);
  EXPECT_EQ(bad_ctx.err.rfind("tarnix: --ctx must be a JSON object", 0), 0u) << bad_ctx.err;
}

// The memory round trip of an agent session through two runs of the command line.
TEST_F(RecallboxTest, CommandLineKeepsEachSessionsStateBetweenRuns) {
  auto tool = [](const std::string& arguments) { return run_command(tarnix("tool " + arguments)); };
  // No service key is given and the read opens no memory file, so the second run can find the
  // value only through the state kept by the host.
  CommandResult write = tool(R"(write_recallbox --session s1 --args '{"key":"colour","value":"blue"}')");
  ASSERT_EQ(write.exit_code, 0) << write.err;
  CommandResult read = tool(R"(read_recallbox --session s1 --args '{"key":"colour"}')");
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "{\"found\":true,\"key\":\"colour\",\"value\":\"blue\"}\n"
                      "{\"session_id\":\"s1\",\"state\":{\"memory\":{\"colour\":\"blue\"}}}\n");
  EXPECT_EQ(tool(R"(read_recallbox --session s2 --args '{"key":"colour"}')").out.rfind("{\"found\":false", 0), 0u)
      << "another session has its own state";

  // The context's session id names the session too; its members override what was kept, and
  // only the state is kept: never the service key.
  std::string ctx = R"({"session_id":"s1","api_key":")" + std::string(kKey) + R"(","state":{"memory":{"x":2}}})";
  // The given state replaces the kept one as a whole and is not merged: "colour" disappears, and
  // the write adds "y" to "x", which leaves {"x":2,"y":3}.
  CommandResult overridden = tool(R"(write_recallbox --args '{"key":"y","value":3}' --ctx ')" + ctx + "'");
  ASSERT_EQ(overridden.exit_code, 0) << overridden.err;
  std::string kept = read_file(home() / "sessions" / "s1.json");
  EXPECT_EQ(Record::parse(kept).dump(), R"({"state":{"memory":{"x":2,"y":3}}})");
  EXPECT_EQ(kept.find(kKey), std::string::npos);
  EXPECT_EQ(tool(R"(read_recallbox --args '{"key":"y"}' --ctx '{"session_id":"s1"}')").out.rfind("{\"found\":true", 0),
            0u);

  // Naming two different sessions is a usage error; neither source takes precedence.
  CommandResult differ = tool(R"(read_recallbox --session s1 --ctx '{"session_id":"s2"}' --args '{"key":"y"}')");
  EXPECT_EQ(differ.exit_code, 2);
  // Valid JSON but no map, so the failure comes from the kind of the content and not from parsing.
  atomic_write(home() / "sessions" / "broken.json", "[1]");
  CommandResult broken = tool(R"(read_recallbox --session broken --args '{"key":"y"}')");
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.err.find("broken.json"), std::string::npos) << broken.err;
  EXPECT_EQ(read_file(home() / "sessions" / "broken.json"), "[1]") << "a file it cannot read is left as it was";
}

// Session ids are any text the memory tools take, given by --session or by the context.
TEST_F(RecallboxTest, CommandLineTakesEverySessionIdTheToolsTake) {
  auto tool = [](const std::string& arguments) { return run_command(tarnix("tool " + arguments)); };
  auto found = [](const CommandResult& r) { return r.out.rfind("{\"found\":true", 0) == 0; };
  // Covers separators, parent folders, an absolute path, a backslash and non-ASCII text. The last
  // id makes a name of 250 bytes with ".json", just under the 255 that common file systems allow.
  const std::string ids[] = {"team/alice:1", "w2/ü", "..", "/etc/passwd", "a\\b", "../../up", std::string(245, 'x')};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    CommandResult write = tool("write_recallbox --session '" + id + "' --args '{\"key\":\"k\",\"value\":\"v\"}'");
    ASSERT_EQ(write.exit_code, 0) << write.err;
    EXPECT_TRUE(found(tool("read_recallbox --session '" + id + "' --args '{\"key\":\"k\"}'")));
    // Building the JSON with dump escapes the backslash of a\b, which plain concatenation would
    // turn into another character.
    std::string ctx = Record{{"session_id", id}}.dump();
    EXPECT_TRUE(found(tool("read_recallbox --ctx '" + ctx + "' --args '{\"key\":\"k\"}'")));
  }
  // NUL reaches an id only through JSON.
  std::string nul_ctx = R"({"session_id":"nul\u0000id"})";
  ASSERT_EQ(tool(R"(write_recallbox --args '{"key":"k","value":1}' --ctx ')" + nul_ctx + "'").exit_code, 0);
  EXPECT_TRUE(found(tool(R"(read_recallbox --args '{"key":"k"}' --ctx ')" + nul_ctx + "'")));
  EXPECT_TRUE(fs::exists(memory_file("nul_id")));

  // The memory rule maps these two to one file; the host's states stay apart.
  EXPECT_FALSE(found(tool(R"(read_recallbox --session team_alice_1 --args '{"key":"k"}')")));

  // An id too long for any file name: the state is still kept (here from --ctx), and long ids
  // no longer crash the process; past the documented bound they are a usage error.
  std::string long_id(50000, 'L');
  std::string state_ctx = R"({"session_id":")" + long_id + R"(","state":{"memory":{"k":1}}})";
  // A read is used because it needs no memory file, so only the keeping of the state is tested.
  // The next run names the session by --session alone and finds what this one kept.
  ASSERT_EQ(tool(R"(read_recallbox --args '{"key":"k"}' --ctx ')" + state_ctx + "'").exit_code, 0);
  EXPECT_TRUE(found(tool("read_recallbox --session " + long_id + R"( --args '{"key":"k"}')")));
  CommandResult too_long = tool("read_recallbox --session " + std::string(70000, 'L') + R"( --args '{"key":"k"}')");
  EXPECT_EQ(too_long.exit_code, 2);
  EXPECT_EQ(too_long.err.rfind("tarnix: --session: the session id is 70000 bytes", 0), 0u) << too_long.err;
  // Unlike the reads, a write needs a memory file named after the id, so the same 50000-byte id
  // now fails in the call, with 1 and not the usage code 2.
  CommandResult no_memory_file = tool("write_recallbox --session " + long_id + R"( --args '{"key":"k","value":1}')");
  EXPECT_EQ(no_memory_file.exit_code, 1);
  EXPECT_EQ(no_memory_file.err.rfind("RuntimeError: Cannot write a memory file in ", 0), 0u) << no_memory_file.err;

  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    // The first part of the path relative to home is its top folder, "sessions" for
    // home/sessions/x.json, so an id that made a folder of its own in home would show here.
    fs::path relative = fs::relative(entry.path(), home());
    EXPECT_TRUE(*relative.begin() == "sessions" || *relative.begin() == "recallbox") << entry.path();
  }
}

TEST_F(RecallboxTest, CommandLineReadsCreateNothing) {
  fs::path absent = test_root() / "absent-home";
  // The assignment in front of the command overrides TARNIX_HOME for this child only; the test
  // process keeps its own value.
  CommandResult read = run_command("TARNIX_HOME=" + absent.string() + " " +
                                   tarnix(R"(tool read_recallbox --session s1 --args '{"key":"k"}')"));
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "{\"found\":false,\"key\":\"k\",\"value\":null}\n{\"session_id\":\"s1\",\"state\":{}}\n");
  EXPECT_FALSE(fs::exists(absent));

  // A home that is a file: the read still works, the write says which folder it cannot make.
  fs::path file_home = test_root() / "file-home";
  atomic_write(file_home, "");
  std::string env = "TARNIX_HOME=" + file_home.string() + " ";
  EXPECT_EQ(run_command(env + tarnix(R"(tool read_recallbox --session s1 --args '{"key":"k"}')")).exit_code, 0);
  CommandResult write = run_command(env + tarnix(R"(tool write_recallbox --session s1 --args '{"key":"k","value":1}')"));
  EXPECT_EQ(write.exit_code, 1);
  // The whole message is compared, so it must name the folder that could not be made and the
  // reason, with nothing before or after it.
  EXPECT_EQ(write.err, "RuntimeError: Cannot make folder " + (file_home / "recallbox").string() + ": not a directory\n");
}

TEST_F(RecallboxTest, CommandLineReadsOnlyRegularFilesOfBoundedSize) {
  // Also creates the test root, which mkfifo below needs because it makes no parent folders.
  fs::create_directories(home() / "sessions");
  // Reading this device never reaches an end, so the kind of file has to be checked on the link's
  // target before the content is read.
  fs::create_symlink("/dev/zero", home() / "sessions" / "zero.json");
  CommandResult zero = run_command(tarnix(R"(tool read_recallbox --session zero --args '{"key":"k"}')"));
  EXPECT_EQ(zero.exit_code, 1);
  EXPECT_NE(zero.err.find("is not a regular file"), std::string::npos) << zero.err;

  fs::path fifo = test_root() / "args.fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // command that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path big = test_root() / "big.json";
  // 17 << 20 is 17825792 bytes, or 17 MiB, of otherwise valid JSON, so only its size can be the
  // reason for the refusal.
  atomic_write(big, R"({"key": ")" + std::string(17 << 20, 'x') + "\"}");
  for (const fs::path& file : {fifo, big}) {
    // A bad arguments file is a usage error, code 2, while the kept session file above failed
    // inside the call with code 1.
    CommandResult r = run_command(tarnix("tool read_recallbox --args-file " + file.string()));
    EXPECT_EQ(r.exit_code, 2) << file;
    EXPECT_EQ(r.err.rfind("tarnix: --args-file " + file.string() + " is ", 0), 0u) << r.err;
  }
}

TEST_F(RecallboxTest, CallOfTheRegistryListsTheToolsThatToolsLists) {
  CommandResult tools = run_command(tarnix("tools"));
  CommandResult listed = run_command(tarnix("call registry list_tools"));
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, tools.out);
  EXPECT_EQ(Record::parse(listed.out).size(), 2u);
}

// A plug-in folder without the sync client and the local store: listing works, an empty key
// still gives its record, and only the calls that need them fail, with ImportError.
TEST_F(RecallboxTest, MissingSyncOrStoreFailsOnlyTheCallsThatNeedThem) {
  fs::path bin = test_root() / "partial-bin";
  fs::create_directories(bin);
  // Copies the binary and just these libraries, leaving out the modules "sync" and "stashkeep".
  // Overwriting is allowed because the folder is not cleared between tests.
  for (const char* file : {"tarnix", "libtarnix_core.so", "libtarnix_host.so", "libtarnix_registry.so",
                           "libtarnix_recallbox.so"})
    fs::copy_file(fs::path(TARNIX_BIN_DIR) / file, bin / file, fs::copy_options::overwrite_existing);
  // Unsetting the plug-in path stops the child from finding the two modules in another folder.
  std::string partial = "env -u TARNIX_PLUGIN_PATH " + (bin / "tarnix").string() + " ";

  EXPECT_EQ(run_command(partial + "tools").exit_code, 0);
  // The key is checked before any module is looked up, so an empty key gives its record even here.
  EXPECT_EQ(run_command(partial + R"(tool read_recallbox --args '{"key":""}')").out, "{\"error\":\"key is required\"}\n");
  for (const char* tool : {"write_recallbox", "read_recallbox"}) {
    // The session id without a service key is enough to make the write need the local store; the
    // read needs the sync client even when there is no service to ask.
    CommandResult r = run_command(partial + "tool " + tool + R"( --args '{"key":"k"}' --ctx '{"session_id":"x","state":{}}')");
    EXPECT_EQ(r.exit_code, 1) << tool;
    EXPECT_EQ(r.err.rfind("ImportError: ", 0), 0u) << tool << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(memory_file("x")));
}

}  // namespace
}  // namespace tarnix::engine::recallbox
