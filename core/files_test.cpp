#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <fstream>

#include "core/errors.h"
#include "core/paths.h"
#include "core/testing/temp_dir.h"

namespace tarnix {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  tarnix::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(FilesTest, AtomicWriteCreatesFoldersAndReplacesWholly) {
  fs::path target = dir_ / "a" / "b" / "out.json";
  atomic_write(target, "first");
  EXPECT_EQ(read_file(target), "first");
  atomic_write(target, "second, longer content");
  EXPECT_EQ(read_file(target), "second, longer content");
  int files = 0;
  for (auto& e : fs::directory_iterator(target.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1) << "no temporary file is left beside the target";
}

TEST_F(FilesTest, AtomicWriteFailureKeepsTheOldFile) {
  fs::path target = dir_ / "keep.txt";
  atomic_write(target, "old");
  // A file-size limit makes the write itself fail, even for root.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(atomic_write(target, std::string(4096, 'n')), RuntimeError);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(read_file(target), "old");
  int files = 0;
  for (auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1) << "the temporary file is removed";
}

TEST_F(FilesTest, AtomicWriteStreamJoinsPiecesAndKeepsTheOldFileWhenProducingFails) {
  fs::path target = dir_ / "streamed.bin";
  atomic_write_stream(target, [](const ByteSink& write) {
    write("ab");
    write("");
    write("cd");
  });
  EXPECT_EQ(read_file(target), "abcd");
  EXPECT_THROW(atomic_write_stream(target,
                                   [](const ByteSink& write) {
                                     write("partial");
                                     throw ValueError("bad content");
                                   }),
               ValueError);
  EXPECT_EQ(read_file(target), "abcd");
  int files = 0;
  for (auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1) << "the temporary file is removed";
}

TEST_F(FilesTest, AtomicWriteOntoAFolderFailsCleanly) {
  fs::create_directories(dir_ / "taken");
  EXPECT_THROW(atomic_write(dir_ / "taken", "x"), RuntimeError);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) entries += 1, (void)e;
  EXPECT_EQ(entries, 1) << "the temporary file is removed";
}

TEST_F(FilesTest, ReadJsonIsStrictUtf8) {
  EXPECT_THROW(read_file(dir_ / "missing.json"), FileNotFoundError);
  atomic_write(dir_ / "ok.json", "{\"k\": \"caf\xc3\xa9\", \"z\": 1, \"a\": 2}");
  Record r = read_json_file(dir_ / "ok.json");
  EXPECT_EQ(r["k"], "caf\xc3\xa9");
  EXPECT_EQ(r.begin().key(), "k") << "keys keep their order";
  atomic_write(dir_ / "bad.json", "{\"k\": \"caf\xe9\"}");
  EXPECT_THROW(read_json_file(dir_ / "bad.json"), ValueError);
  atomic_write(dir_ / "broken.json", "{\"k\": ");
  EXPECT_THROW(read_json_file(dir_ / "broken.json"), nlohmann::json::parse_error);
}

TEST(Dumps, PythonSeparatorsAndCharactersAsThemselves) {
  Record r = Record::parse(R"({"b": 1, "a": [1.0, 0.5, 1e-05, true, null], "t": "café ✓\n\"", "e": {}, "l": []})");
  EXPECT_EQ(dumps(r), "{\"b\": 1, \"a\": [1.0, 0.5, 1e-05, true, null], \"t\": \"café ✓\\n\\\"\", \"e\": {}, \"l\": []}");
  EXPECT_EQ(dumps(Record::parse(R"({"a": [1, {"b": 2}], "c": {}})"), 2),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ],\n  \"c\": {}\n}");
}

TEST(Paths, ExpandAndResolve) {
  std::string home = home_dir().string();
  EXPECT_EQ(expand_user("~"), fs::path(home));
  EXPECT_EQ(expand_user("~/x/y"), fs::path(home) / "x/y");
  EXPECT_EQ(expand_user("a~/b"), fs::path("a~/b"));
  fs::path cwd = fs::current_path();
  EXPECT_EQ(resolve_path("a/./b/../c"), fs::weakly_canonical(cwd) / "a/c");
  EXPECT_TRUE(resolve_path("rel").is_absolute());
  ::setenv("TARNIX_HOME", "/tmp/th", 1);
  EXPECT_EQ(tarnix_home(), fs::path("/tmp/th"));
  ::unsetenv("TARNIX_HOME");
  EXPECT_EQ(tarnix_home(), fs::path(home) / ".tarnix");
}

}  // namespace
}  // namespace tarnix
