/*
 * Tests the session store on real files below a temporary directory. The fixture points
 * TARNIX_HOME at a folder that does not exist yet, so each of its tests starts with no state and
 * makes the files it needs, by keeping a state or by writing, linking or copying by hand. The
 * cases cover file naming, round trips, reads of absent, malformed or oversized files, and states
 * that are refused. The id limits are tested without the fixture, since check_session_id needs no
 * folder.
 */
#include "host/session_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "core/errors.h"
#include "core/files.h"
#include "core/testing/temp_dir.h"

namespace tarnix::host {
namespace {

namespace fs = std::filesystem;

class SessionStateTest : public ::testing::Test {
 protected:
  // The last argument makes setenv replace a value inherited from the shell, so a test never works
  // in the user's own home.
  void SetUp() override { ::setenv("TARNIX_HOME", home_.c_str(), 1); }
  void TearDown() override { ::unsetenv("TARNIX_HOME"); }

  fs::path sessions() const { return home_ / "sessions"; }

  // Must be declared before home_, whose initializer uses it: members are initialized in
  // declaration order.
  tarnix::testing::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
};

// Ids the memory tools take; each must keep its own state in a file inside the sessions folder.
const std::vector<std::string>& awkward_ids() {
  // Several ids would collide under a lossy naming: "team/alice:1" and "team_alice_1" if odd bytes
  // became '_', the two long ones if names were cut short. The explicit length 6 keeps the NUL and
  // the "id" after it, which a plain literal would lose.
  static const std::vector<std::string> ids = {
      "demo", "team/alice:1", "team_alice_1", "a\\b", std::string("nul\0id", 6), "w2/ü", "..", ".",
      "/etc/passwd", "../../outside", "%2F", "a b\n", std::string(300, 'x'), std::string(300, 'x') + "y",
      std::string(84, '/'),  // 252 bytes once encoded: just past what fits a file name
  };
  return ids;
}

TEST_F(SessionStateTest, EveryIdRoundTripsInItsOwnFileInsideTheSessionsFolder) {
  // A set drops duplicates, so its size equals the number of ids only if every path is different.
  std::set<fs::path> files;
  for (const auto& id : awkward_ids()) {
    Record state = {{"memory", {{"id", id}}}};
    keep_session_state(id, state);
    EXPECT_EQ(load_session_state(id), state) << id;
    fs::path file = session_state_file(id);
    EXPECT_TRUE(file.parent_path() == sessions() || file.parent_path() == sessions() / "long") << file;
    EXPECT_LE(file.filename().string().size(), 255u);
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
    files.insert(file);
  }
  EXPECT_EQ(files.size(), awkward_ids().size()) << "two ids never share a file";
  for (const auto& id : awkward_ids())  // none was overwritten by a later one
    EXPECT_EQ(load_session_state(id)["memory"]["id"], id);
  int entries = 0;
  // Each regular file adds 1 and each folder 0, so sessions and sessions/long do not count.
  for (const auto& e : fs::recursive_directory_iterator(home_)) entries += e.is_regular_file();
  EXPECT_EQ(entries, static_cast<int>(awkward_ids().size())) << "nothing written anywhere else";
}

TEST_F(SessionStateTest, PlainIdsKeepTheirFileNamesAndLongIdsAreNamedByDigest) {
  EXPECT_EQ(session_state_file("demo"), sessions() / "demo.json");
  EXPECT_EQ(session_state_file("s-1.2_x"), sessions() / "s-1.2_x.json");
  EXPECT_EQ(session_state_file("team/alice:1"), sessions() / "team%2Falice%3A1.json");
  EXPECT_EQ(session_state_file(std::string(250, 'a')), sessions() / (std::string(250, 'a') + ".json"));
  // One letter more makes 256 bytes with ".json". Only the folder is compared, as the file's name
  // is a digest.
  EXPECT_EQ(session_state_file(std::string(251, 'a')).parent_path(), sessions() / "long");

  // A file written before ids were escaped reads as it was.
  tmp_.write("home/sessions/demo.json", R"({"state": {"memory": {"colour": "blue"}}})" "\n");
  EXPECT_EQ(load_session_state("demo"), (Record{{"memory", {{"colour", "blue"}}}}));
  keep_session_state("demo", Record{{"activeModelId", "m"}});
  // Compares the exact bytes: a plainly named file has no "session_id" key and ends in a newline.
  EXPECT_EQ(read_file(sessions() / "demo.json"), "{\"state\": {\"activeModelId\": \"m\"}}\n");

  std::string long_id(400, 'q');
  keep_session_state(long_id, Record{{"k", 1}});
  Record kept = read_json_file(session_state_file(long_id));
  EXPECT_EQ(kept, (Record{{"session_id", long_id}, {"state", {{"k", 1}}}})) << "the digest's file holds its id";
}

TEST_F(SessionStateTest, ADigestFileOfAnotherIdIsAnErrorNotItsState) {
  std::string id(300, 'a'), other(300, 'b');
  keep_session_state(other, Record{{"secret", 1}});
  fs::create_directories(session_state_file(id).parent_path());
  // Copying the other id's file to this id's path imitates two ids with one digest. Only the id
  // stored inside can then tell them apart.
  fs::copy_file(session_state_file(other), session_state_file(id));
  try {
    load_session_state(id);
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("another session id"), std::string::npos) << e.what();
  }
}

TEST_F(SessionStateTest, AReadOnAnAbsentHomeCreatesNothing) {
  for (const auto& id : awkward_ids()) EXPECT_EQ(load_session_state(id), Record::object()) << id;
  // Not even the home folder may appear as a side effect of reading.
  EXPECT_FALSE(fs::exists(home_));
  fs::create_directories(sessions());
  fs::create_symlink(tmp_ / "gone", session_state_file("dangling"));
  EXPECT_EQ(load_session_state("dangling"), Record::object());
  // Clears the real sessions folder away, so that a plain file can take its name below.
  fs::remove_all(home_);
  // A file where the sessions folder should be: no state to read, and a clean error to write.
  tmp_.write("home/sessions", "");
  EXPECT_EQ(load_session_state("s1"), Record::object());
  try {
    keep_session_state("s1", Record{{"k", 1}});
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot make folder " + sessions().string() + ": not a directory");
  }
}

TEST_F(SessionStateTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  fs::create_directories(sessions());
  // Endless input from /dev/zero, or a fifo that has no writer, could hang a reader that simply
  // opened the path. These must be refused by file type.
  fs::create_symlink("/dev/zero", session_state_file("zero"));
  ASSERT_EQ(::mkfifo(session_state_file("fifo").c_str(), 0600), 0);
  fs::create_directories(session_state_file("folder"));
  // The text value alone is as long as the limit, so the JSON around it goes past. The content is
  // otherwise valid, which leaves size as the only ground for refusal.
  std::string big = R"({"state": {"k": ")" + std::string(kMaxSessionFileBytes, 'x') + "\"}}";
  tmp_.write("home/sessions/big.json", big);
  tmp_.write("home/sessions/broken.json", R"({"state": )");
  // Valid JSON, but not an object, so it gets past the parser and fails the check for a "state"
  // map.
  tmp_.write("home/sessions/list.json", "[1]");
  for (const char* id : {"zero", "fifo", "folder", "big", "broken", "list"})
    EXPECT_THROW(load_session_state(id), ValueError) << id;
}

TEST_F(SessionStateTest, AStateTooLargeToReadBackIsNotKept) {
  keep_session_state("s", Record{{"k", "small"}});
  // As above, the value alone fills the limit and the surrounding JSON exceeds it.
  Record huge = {{"k", std::string(kMaxSessionFileBytes, 'x')}};
  EXPECT_THROW(keep_session_state("s", huge), ValueError);
  EXPECT_EQ(load_session_state("s"), (Record{{"k", "small"}})) << "the state it had stays";
  EXPECT_THROW(keep_session_state("s", Record::array()), TypeError);
}

TEST(SessionId, IsRefusedOnlyPastTheBoundOrWhenNotUtf8) {
  EXPECT_NO_THROW(check_session_id(""));
  EXPECT_NO_THROW(check_session_id("team/alice:1"));
  // The bound is inclusive: 64 << 10 is 65536 bytes, which pass, while 65537 are refused.
  EXPECT_NO_THROW(check_session_id(std::string(kMaxSessionIdBytes, 'a')));
  EXPECT_THROW(check_session_id(std::string(kMaxSessionIdBytes + 1, 'a')), ValueError);
  // The byte e9 opens a three-byte UTF-8 sequence, and nothing follows it here.
  EXPECT_THROW(check_session_id("caf\xe9"), ValueError);
}

}  // namespace
}  // namespace tarnix::host
