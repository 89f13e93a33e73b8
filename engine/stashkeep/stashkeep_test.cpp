#include "engine/stashkeep/stashkeep.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "core/errors.h"
#include "core/files.h"

namespace tarnix::engine::stashkeep {
namespace {

namespace fs = std::filesystem;

// The process id keeps simultaneous test runs apart. A forked child would compute another root
// here, but it inherits TARNIX_HOME from its parent and so shares the parent's memory folder.
fs::path test_root() {
  return fs::temp_directory_path() / ("tarnix_stashkeep_" + std::to_string(::getpid()));
}

// The memory folder is fixed by its first use: TARNIX_HOME must point into a temporary
// folder (with parents that do not exist yet) before any test runs.
class TemporaryHome : public ::testing::Environment {
 public:
  // The last argument, 1, replaces a TARNIX_HOME that is already set, so the tests stay out of the
  // user's own memory folder.
  void SetUp() override { ::setenv("TARNIX_HOME", (test_root() / "home" / "nested").c_str(), 1); }
  void TearDown() override { fs::remove_all(test_root()); }
};
// googletest takes ownership of the environment and deletes it, so nothing here may delete it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

class StashkeepTest : public ::testing::Test {
 protected:
  // The path that _MEMORY_DIR() gives stays the same; only the folders vanish, and the first write
  // of a test has to make them again.
  void SetUp() override { fs::remove_all(test_root() / "home"); }

  // Makes the folder itself, since a test may plant a file before any save. The temporary stream
  // closes at the end of its statement, so the content is on file before the next call.
  static void write_raw(const std::string& session_id, const std::string& content) {
    fs::create_directories(_MEMORY_DIR());
    std::ofstream(_memory_path(session_id), std::ios::binary) << content;
  }
  static std::string raw(const std::string& session_id) { return read_file(_memory_path(session_id)); }
  // Directory iteration has no fixed order, so the names are sorted for comparison. Lock files are
  // listed too.
  static std::vector<std::string> folder_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(_MEMORY_DIR())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StashkeepTest, MemoryFolderIsRecallboxInTarnixHome) {
  EXPECT_EQ(_MEMORY_DIR(), test_root() / "home" / "nested" / "recallbox");
}

TEST_F(StashkeepTest, FileNameRuleKeepsEveryFileDirectlyInTheFolder) {
  struct Case {
    std::string id, name;
  };
  // The NUL case passes its length, 4, because the bare literal would end at the NUL and give "n".
  // The id ".." gains ".json" and so has three dots in a row.
  const Case cases[] = {
      {"plain", "plain.json"},
      {"a/b", "a_b.json"},
      {"a\\b", "a_b.json"},
      {"c:d", "c_d.json"},
      {std::string("n\0ul", 4), "n_ul.json"},
      {"../../etc/passwd", ".._.._etc_passwd.json"},
      {".", "..json"},
      {"..", "...json"},
      {"Zoë/日本", "Zoë_日本.json"},
  };
  for (const auto& c : cases) {
    fs::path path = _memory_path(c.id);
    EXPECT_EQ(path.filename().string(), c.name) << c.id;
    EXPECT_EQ(path.parent_path(), _MEMORY_DIR()) << c.id;
  }
  EXPECT_FALSE(fs::exists(_MEMORY_DIR())) << "the rule touches no file";
}

TEST_F(StashkeepTest, IdsThatDifferOnlyInMappedCharactersShareOneFile) {
  patch_local_memory("team/alpha", "k", 1);
  EXPECT_EQ(load_local_memory("team_alpha"), (Record{{"k", 1}}));
  patch_local_memory("team:alpha", "j", 2);
  patch_local_memory("team\\alpha", "k", 3);
  // Setting k again keeps its first place, so j comes second although k was written last.
  EXPECT_EQ(raw("team/alpha"), R"({"k": 3, "j": 2})");
  // The lock's name comes from the mapped path, so the different spellings of the id also wait for
  // one another.
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"team_alpha.json", "team_alpha.json.lock"}));
}

TEST_F(StashkeepTest, LoadGivesAnEmptyMapForAnythingButAStoredObject) {
  // The first five texts parse but are no object, and the empty file is never parsed. The others
  // must make reading or parsing throw: 1e999, for one, lies beyond the largest double, about
  // 1.8e308.
  const std::pair<const char*, std::string> cases[] = {
      {"list", "[1, 2]"},     {"text", "\"memo\""},       {"null", "null"},
      {"number", "42"},       {"true", "true"},           {"empty file", ""},
      {"invalid JSON", "{\"a\": "}, {"invalid UTF-8", "{\"a\": \"\xff\xfe\"}"},
      {"trailing garbage", "{\"a\": 1} x"},
      // Hostile files: a record this deep could not be copied or printed without overflowing the stack.
      {"100,000 nested arrays", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
      {"a number beyond a double", "{\"a\": 1e999}"},
  };
  for (const auto& [what, content] : cases) {
    write_raw("s", content);
    Record memory = load_local_memory("s");
    EXPECT_TRUE(memory.is_object() && memory.empty()) << what << ": " << memory.dump();
  }
  // The file left by the loop has to go, or no folder could take its name.
  fs::remove(_memory_path("s"));
  fs::create_directory(_memory_path("s"));
  EXPECT_EQ(load_local_memory("s"), Record::object()) << "a folder at the path";
}

TEST_F(StashkeepTest, LoadAndEmptyIdsCreateNothing) {
  EXPECT_EQ(load_local_memory("nobody"), Record::object());
  EXPECT_EQ(load_local_memory(""), Record::object());
  save_local_memory("", Record{{"a", 1}});
  EXPECT_EQ(patch_local_memory("", "k", "v"), (Record{{"k", "v"}}));
  // The fixture removed the whole home, so a folder or lock file made by one of these calls would
  // bring it back and show here.
  EXPECT_FALSE(fs::exists(test_root() / "home"));
}

TEST_F(StashkeepTest, FirstPatchMakesTheFolderAndAOneMemberFile) {
  Record written = patch_local_memory("s1", "answer", 42);
  EXPECT_EQ(written, (Record{{"answer", 42}}));
  EXPECT_EQ(raw("s1"), R"({"answer": 42})");
}

TEST_F(StashkeepTest, RepatchKeepsTheKeyInPlaceAndNewKeysGoLast) {
  patch_local_memory("s", "b", 1);
  patch_local_memory("s", "a", 2);
  patch_local_memory("s", "c", nullptr);
  // In a Record initialiser, pairs that start with text become members of an object; {true, 2.5}
  // does not start with text and becomes a list.
  Record written = patch_local_memory("s", "b", Record{{"z", 1}, {"y", {true, 2.5}}});
  EXPECT_EQ(raw("s"), R"({"b": {"z": 1, "y": [true, 2.5]}, "a": 2, "c": null})");
  EXPECT_EQ(written.dump(), load_local_memory("s").dump()) << "the result is what was written";
}

TEST_F(StashkeepTest, NonAsciiIsWrittenAsItselfAndReadsBack) {
  Record value = "Zoë — 日本語 🙂 \"q\" \\ \n";
  patch_local_memory("s", "ключ", value);
  // Only the quotes, the backslash and the newline are escaped.
  EXPECT_EQ(raw("s"), "{\"ключ\": \"Zoë — 日本語 🙂 \\\"q\\\" \\\\ \\n\"}");
  EXPECT_EQ(load_local_memory("s").at("ключ"), value);
}

TEST_F(StashkeepTest, SaveReplacesTheWholeFile) {
  save_local_memory("s", Record{{"x", 1}, {"y", 2}});
  save_local_memory("s", Record{{"y", 3}});
  // The key x is gone, because a save does not merge with the earlier content.
  EXPECT_EQ(raw("s"), R"({"y": 3})");
  EXPECT_THROW(save_local_memory("s", Record::array()), TypeError);
  // The type check runs before anything is written, so the refused save leaves the text alone.
  EXPECT_EQ(raw("s"), R"({"y": 3})");
}

TEST_F(StashkeepTest, ValuesWithoutJsonFormAreStoredAsTheirText) {
  patch_local_memory("s", "nan", std::nan(""));
  // Only the infinite element is turned into text; 1.5 stays a number.
  Record written = patch_local_memory("s", "list", Record{1.5, -HUGE_VAL});
  EXPECT_EQ(raw("s"), R"({"nan": "nan", "list": [1.5, "-inf"]})");
  // A NaN left in the result would fail this comparison, since NaN does not equal even itself.
  EXPECT_EQ(written, load_local_memory("s")) << "the result is what was written";
}

TEST_F(StashkeepTest, MemoryThatCannotBeSerialisedLeavesTheFileAsItWas) {
  patch_local_memory("s", "a", 1);
  // The byte ff occurs nowhere in UTF-8, and c3 in the next check opens a sequence whose second
  // byte is absent.
  EXPECT_THROW(patch_local_memory("s", "b", std::string("\xff")), ValueError);
  EXPECT_THROW(save_local_memory("s", Record{{"b", std::string("\xc3")}}), ValueError);
  EXPECT_EQ(raw("s"), R"({"a": 1})");
}

TEST_F(StashkeepTest, PatchMovesUnusableContentAsideBeforeWriting) {
  const std::pair<const char*, std::string> cases[] = {
      {"invalid JSON", "{\"kept\": "},
      {"a list", "[1, 2]"},
      {"invalid UTF-8", "\xff\xfe"},
  };
  for (const auto& [what, content] : cases) {
    // Starting each case without a folder makes the three names below belong to this case alone.
    fs::remove_all(_MEMORY_DIR());
    write_raw("s", content);
    patch_local_memory("s", "k", 1);
    EXPECT_EQ(raw("s"), R"({"k": 1})") << what;
    auto names = folder_names();
    ASSERT_EQ(names.size(), 3u) << what;
    // In sorted order the plain name comes first, being the start of the others, and "corrupt"
    // comes before "lock".
    EXPECT_EQ(names[0], "s.json");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(names[1].rfind("s.json.corrupt-", 0), 0u) << names[1];
    EXPECT_EQ(read_file(_MEMORY_DIR() / names[1]), content) << what;
    EXPECT_EQ(names[2], "s.json.lock");
  }
  // A second bad file within the same second gets its own name.
  write_raw("s", "{oops");
  patch_local_memory("s", "k", 2);
  // Three names were left by the last case and the second moved file makes four. The count holds
  // even if the clock has passed into the next second.
  EXPECT_EQ(folder_names().size(), 4u);
}

// The atomic replace makes a new file: it must not undo permissions the user set on the old one.
TEST_F(StashkeepTest, SavesAndPatchesKeepTheFilePermissions) {
  patch_local_memory("s", "a", 1);
  // The mode can be set only once the file exists, hence the patch before it. A patch and a save
  // follow, as each replaces the file on its own path through the code.
  fs::permissions(_memory_path("s"), fs::perms::owner_read | fs::perms::owner_write);
  patch_local_memory("s", "b", 2);
  save_local_memory("s", Record{{"c", 3}});
  EXPECT_EQ(fs::status(_memory_path("s")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(raw("s"), R"({"c": 3})");
}

TEST_F(StashkeepTest, PatchReplacesAnEmptyFileWithoutKeepingIt) {
  write_raw("s", "");
  patch_local_memory("s", "k", 1);
  // No "corrupt" name appears, because empty text is read as no content.
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"s.json", "s.json.lock"}));
}

// The naming rule has no length limit, but a file name has 255 bytes: an id just within it
// works (its lock and set-aside copy are named to fit), one past it fails before touching
// anything.
TEST_F(StashkeepTest, IdsNearTheFileNameLimitWorkAndLongerOnesFailCleanly) {
  const std::string longest(250, 'l');  // 255 bytes with ".json"
  write_raw(longest, "{broken");
  EXPECT_EQ(patch_local_memory(longest, "k", 1), (Record{{"k", 1}}));
  EXPECT_EQ(load_local_memory(longest), (Record{{"k", 1}}));
  save_local_memory(longest, Record{{"k", 2}});
  EXPECT_EQ(raw(longest), R"({"k": 2})");
  EXPECT_EQ(folder_names().size(), 3u) << "the file, its lock and the broken content set aside";

  fs::remove_all(test_root() / "home");
  std::string accents;
  for (int i = 0; i < 126; ++i) accents += "é";  // 126 characters, 252 bytes
  for (const std::string& id : {std::string(251, 'l'), std::string(50000, 'l'), accents}) {
    try {
      patch_local_memory(id, "k", 1);
      ADD_FAILURE() << id.size() << ": no error";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("file name too long"), std::string::npos) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 400u) << "the message does not repeat the id";
    }
    EXPECT_THROW(save_local_memory(id, Record{{"k", 1}}), RuntimeError);
    EXPECT_EQ(load_local_memory(id), Record::object());
  }
  EXPECT_FALSE(fs::exists(test_root() / "home")) << "nothing was made";
}

TEST_F(StashkeepTest, AFolderThatCannotBeMadeIsTheEnginesOwnError) {
  fs::create_directories(_MEMORY_DIR().parent_path());
  std::ofstream(_MEMORY_DIR()) << "a file in the way";
  try {
    patch_local_memory("s", "k", 1);
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot make folder " + _MEMORY_DIR().string() + ": not a directory");
  }
  EXPECT_EQ(load_local_memory("s"), Record::object());
}

// Two processes, two threads each, patch distinct keys of one session at the same time:
// the lock around read-change-write must keep every key.
TEST_F(StashkeepTest, ConcurrentPatchesOfOneSessionLoseNoKey) {
  constexpr int kProcesses = 2, kThreads = 2, kKeys = 40;
  // A key such as p1t0k39 names process, thread and step, so no two writers share a key and 2 * 2
  // * 40 = 160 keys must remain.
  auto key = [](int p, int t, int i) { return "p" + std::to_string(p) + "t" + std::to_string(t) + "k" + std::to_string(i); };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // fork copies only the calling thread, so each child starts its own threads afterwards.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      std::vector<std::thread> threads;
      // Atomic, because both threads of the child may add to it.
      std::atomic<int> failed{0};
      // The lambda copies t, since the loop changes it while the threads already run.
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < kKeys; ++i) {
            // An exception that left the thread's function would end the process through
            // std::terminate; counting it gives an orderly exit code instead.
            try {
              patch_local_memory("shared", key(p, t, i), i);
            } catch (...) {
              ++failed;
            }
          }
        });
      for (auto& th : threads) th.join();
      // The child leaves by _exit, which skips exit handlers and the remaining tests; the parent
      // alone reports and removes the shared folder.
      failures = failed;
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Waiting for each child makes sure that the load below sees finished writes. A child killed by
  // a signal fails the WIFEXITED check.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Record memory = load_local_memory("shared");
  EXPECT_EQ(memory.size(), static_cast<std::size_t>(kProcesses * kThreads * kKeys));
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kKeys; ++i) EXPECT_EQ(memory.value(key(p, t, i), -1), i) << key(p, t, i);
}

// Puts the map at payload.patch.memory, where the fold looks for it.
Record meta(const Record& memory) {
  return Record{{"type", "session.meta"}, {"payload", {{"patch", {{"memory", memory}}}}}};
}

TEST(SyncFold, TakesSessionMetaEventsInOrder) {
  // The chat.message event carries a well-formed patch, so its type alone keeps x out. The later a
  // replaces 1 with 10 but stays in first place.
  Record events = {
      meta({{"a", 1}, {"b", 2}}),
      Record{{"type", "chat.message"}, {"payload", {{"patch", {{"memory", {{"x", 1}}}}}}}},
      meta({{"c", 3}, {"a", 10}}),
  };
  EXPECT_EQ(memory_from_sync_events(events).dump(), R"({"a":10,"b":2,"c":3})");
  EXPECT_EQ(memory_from_sync_events(Record::array()), Record::object());
  // A single event without a list around it is an object, and so is refused.
  EXPECT_THROW(memory_from_sync_events(Record{{"type", "session.meta"}}), TypeError);
}

TEST(SyncFold, EdgeCases) {
  // Takes the event by value, so set_k stays unchanged for the other cases.
  auto with = [](Record event, const char* name, Record value) {
    event[name] = std::move(value);
    return event;
  };
  Record set_k = meta({{"k", 1}});
  struct Case {
    const char* what;
    Record event;
    // True when the event has to add k.
    bool counts;
  };
  // The events made by with start from set_k, which counts as it stands, so the replaced fields
  // alone decide the outcome.
  const Case cases[] = {
      {"non-empty event_type wins over type", with(set_k, "event_type", "chat.message"), false},
      {"event_type session.meta with another type", with(with(set_k, "type", "x"), "event_type", "session.meta"), true},
      {"empty event_type falls back to type", with(set_k, "event_type", ""), true},
      {"null event_type falls back to type", with(set_k, "event_type", nullptr), true},
      {"false event_type falls back to type", with(set_k, "event_type", false), true},
      {"zero event_type falls back to type", with(set_k, "event_type", 0), true},
      {"type of another kind", with(set_k, "type", Record::array({"session.meta"})), false},
      {"type with another case", with(set_k, "type", "Session.Meta"), false},
      {"null payload", with(set_k, "payload", nullptr), false},
      {"payload text", with(set_k, "payload", "patch"), false},
      {"patch list", with(set_k, "payload", {{"patch", Record::array()}}), false},
      {"memory list", meta(Record::array({"k", 1})), false},
      {"memory text", meta("k"), false},
      {"no memory", with(set_k, "payload", {{"patch", Record::object()}}), false},
      {"not a map", Record::array({"session.meta"}), false},
      {"text", Record("session.meta"), false},
  };
  for (const auto& c : cases) {
    // The event in front shows that a skipped entry leaves the keys gathered before it in place.
    Record events = {meta({{"first", true}}), c.event};
    Record expected = c.counts ? Record{{"first", true}, {"k", 1}} : Record{{"first", true}};
    EXPECT_EQ(memory_from_sync_events(events), expected) << c.what;
  }
}

TEST(SyncFold, LaterEventKeepsTheKeysFirstPlace) {
  // Null is a value like others here: it replaces 1 and does not remove the key.
  Record events = {meta({{"a", 1}, {"b", 2}}), meta({{"a", nullptr}})};
  EXPECT_EQ(memory_from_sync_events(events).dump(), R"({"a":null,"b":2})");
}

}  // namespace
}  // namespace tarnix::engine::stashkeep
