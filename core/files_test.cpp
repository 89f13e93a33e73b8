/*
 * Tests the file and JSON functions against a real temporary folder, and the path helpers beside
 * them. Failures are provoked for real: a file-size limit stops a write part way, a folder sits
 * where a file should go, and a forked child is killed in the middle of a write. After such a
 * failure the tests look at both the target and the folder's entries, since a leftover temporary
 * counts as a fault too. The JSON tests work mostly from tables that place inputs at a limit and
 * just beyond it.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
};

TEST_F(FilesTest, AtomicWriteCreatesFoldersAndReplacesWholly) {
  fs::path target = dir_ / "a" / "b" / "out.json";
  atomic_write(target, "first");
  EXPECT_EQ(read_file(target), "first");
  atomic_write(target, "second, longer content");
  EXPECT_EQ(read_file(target), "second, longer content");
  int files = 0;
  // Each entry adds 1 when it is a regular file and 0 otherwise, so a leftover temporary would
  // make the count 2.
  for (auto& e : fs::directory_iterator(target.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1) << "no temporary file is left beside the target";
}

TEST_F(FilesTest, AtomicWriteFailureKeepsTheOldFile) {
  fs::path target = dir_ / "keep.txt";
  atomic_write(target, "old");
  // A file-size limit makes the write itself fail, even for root.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // The limit and the signal action belong to the whole process, so both are saved here and put
  // back before the checks; otherwise later tests would fail to write.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Lowering the soft limit alone lets the process raise it again without privilege. With 16 bytes
  // allowed, the first write can store 16 of the 4096 and the next one fails; SIGXFSZ must be
  // ignored for that failure to come back as an error instead of ending the process.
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
    // An empty piece never enters the write loop, so it neither fails nor ends the stream.
    write("");
    write("cd");
  });
  EXPECT_EQ(read_file(target), "abcd");
  EXPECT_THROW(atomic_write_stream(target,
                                   [](const ByteSink& write) {
                                     write("partial");
                                     // Thrown after a piece has already gone into the temporary.
                                     // The ValueError must come out as itself, not turned into a
                                     // RuntimeError.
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
  // The temporary is written in full here; the failing step is the rename, since a file cannot
  // replace a folder. The one entry left is the folder itself.
  EXPECT_THROW(atomic_write(dir_ / "taken", "x"), RuntimeError);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) entries += 1, (void)e;
  EXPECT_EQ(entries, 1) << "the temporary file is removed";
}

TEST_F(FilesTest, StaleTemporariesOfAWriteKilledPartWayAreRemovedForTheirTargetsOnly) {
  // A child killed by the file-size limit (SIGXFSZ's default action) mid-write leaves its temporary.
  const pid_t child = ::fork();
  if (child == 0) {
    // The hard limit is lowered too, which does no harm because the child never needs it back. The
    // signal ends the child without unwinding, so the catch block that would unlink the temporary
    // never runs.
    rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    atomic_write(dir_ / "chunk_1.pt", std::string(1 << 20, 'x'));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Had the child finished its write, it would have exited normally and left no temporary, and the
  // rest of the test would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u);
  // Each name misses one condition: another target, seven digits instead of eight, a "g" that is
  // no hexadecimal digit, the target itself, and a mark with no target name before it.
  const std::vector<std::string> kept = {"chunk_2.pt.tmp-0a1b2c3d", "chunk_1.pt.tmp-0a1b2c3", "chunk_1.pt.tmp-0a1b2c3g",
                                         "chunk_1.pt", ".tmp-0a1b2c3d"};
  for (const std::string& name : kept) atomic_write(dir_ / name, "kept");
  // This name matches in full, so the folder is spared by its type alone.
  fs::create_directories(dir_ / "chunk_1.pt.tmp-00000000");
  remove_stale_temporaries(dir_, [](std::string_view target) { return target == "chunk_1.pt"; });
  EXPECT_FALSE(fs::exists(dir_ / left[0])) << left[0];
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir_ / "chunk_1.pt.tmp-00000000"));
  // The predicate accepts anything, so what is tested is that a folder that does not exist raises
  // no error.
  remove_stale_temporaries(dir_ / "missing", [](std::string_view) { return true; });
}

TEST_F(FilesTest, ReadJsonIsStrictUtf8) {
  EXPECT_THROW(read_file(dir_ / "missing.json"), FileNotFoundError);
  atomic_write(dir_ / "ok.json", "{\"k\": \"caf\xc3\xa9\", \"z\": 1, \"a\": 2}");
  Record r = read_json_file(dir_ / "ok.json");
  EXPECT_EQ(r["k"], "caf\xc3\xa9");
  EXPECT_EQ(r.begin().key(), "k") << "keys keep their order";
  // A lone byte e9 is "é" in Latin-1 but an unfinished sequence in UTF-8, whereas c3 a9 above is
  // the valid form. The UTF-8 check comes before the parse, hence a ValueError and not the
  // parser's error.
  atomic_write(dir_ / "bad.json", "{\"k\": \"caf\xe9\"}");
  EXPECT_THROW(read_json_file(dir_ / "bad.json"), ValueError);
  atomic_write(dir_ / "broken.json", "{\"k\": ");
  EXPECT_THROW(read_json_file(dir_ / "broken.json"), nlohmann::json::parse_error);
}

TEST_F(FilesTest, ReadRegularFileTakesOnlyARegularFileWithinItsBound) {
  fs::path ok = tmp_.write("ok.json", "12345678");
  // The bound is inclusive: 8 bytes pass with a bound of 8, and the table below refuses the same
  // file at 7.
  EXPECT_EQ(read_regular_file(ok, 8, "test file"), "12345678");
  EXPECT_EQ(read_regular_file(tmp_.write("empty", ""), 8, "test file"), "");
  fs::create_symlink(ok, dir_ / "link");
  EXPECT_EQ(read_regular_file(dir_ / "link", 8, "test file"), "12345678") << "a link to a regular file is read";

  fs::create_symlink("/dev/zero", dir_ / "zero");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // no writer: opening it to read would wait
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  // `message` need only occur within the error's text, so some cases give the whole message and
  // others just its end.
  struct Case {
    fs::path path;
    std::uintmax_t max_bytes;
    const char* kind;
    std::string message;
  };
  // The dangling link counts as missing because stat follows links and reports ENOENT. A path
  // below a regular file gives ENOTDIR instead, which is why it ends as a RuntimeError with the
  // system's reason.
  const Case cases[] = {
      {ok, 7, "ValueError", "test file " + ok.string() + " is larger than 7 bytes"},
      {tmp_.write("big", std::string(3 << 20, 'x')), 2 << 20, "ValueError", "is larger than 2 MiB"},
      {dir_ / "zero", 1 << 20, "ValueError", "test file " + (dir_ / "zero").string() + " is not a regular file"},
      {dir_ / "fifo", 1 << 20, "ValueError", "is not a regular file"},
      {dir_ / "folder", 1 << 20, "ValueError", "is not a regular file"},
      {dir_ / "missing", 1 << 20, "FileNotFoundError", "test file " + (dir_ / "missing").string() + " does not exist"},
      {dir_ / "dangling", 1 << 20, "FileNotFoundError", "does not exist"},
      {ok / "below", 1 << 20, "RuntimeError", "Cannot read test file " + (ok / "below").string() + ": not a directory"},
  };
  for (const auto& c : cases) {
    try {
      read_regular_file(c.path, c.max_bytes, "test file");
      ADD_FAILURE() << c.path << ": no error";
    } catch (const Error& e) {
      // Comparing the kind by name lets one handler for the base class check three error types.
      EXPECT_STREQ(error_kind(e), c.kind) << c.path;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // The eight digits are also a JSON document, so the same file serves for the bounded JSON
  // reader.
  EXPECT_EQ(read_json_file(ok, 8, "test file"), Record(12345678));
  EXPECT_THROW(read_json_file(ok, 7, "test file"), ValueError);
}

TEST_F(FilesTest, MakeFoldersSaysWhyInItsOwnWords) {
  make_folders(dir_ / "a" / "b");
  // The repeated call finds the folders in place and must not throw.
  make_folders(dir_ / "a" / "b");
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  fs::path file = tmp_.write("file", "x");
  // In both cases a regular file is in the way, first as the folder itself and then as its parent.
  for (const fs::path& folder : {file, file / "below"}) {
    try {
      make_folders(folder);
      ADD_FAILURE() << folder << ": no error";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot make folder " + folder.string() + ": not a directory");
    }
  }
  try {
    atomic_write(file / "below" / "out.json", "x");
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    // The message names the missing parent folder, not out.json, because the write stops at
    // make_folders before it opens a temporary.
    EXPECT_EQ(std::string(e.what()), "Cannot make folder " + (file / "below").string() + ": not a directory");
  }
}

TEST_F(FilesTest, FilesBesideALongNameStillFit) {
  EXPECT_EQ(beside(dir_ / "s.json", ".lock"), dir_ / "s.json.lock");
  std::string longest(255, 'n');
  fs::path lock = beside(dir_ / longest, ".lock");
  EXPECT_EQ(lock, dir_ / (std::string(250, 'n') + ".lock"));
  // The temporary copy beside a 255-byte name fits too, so such a file can be written.
  atomic_write(dir_ / longest, "content");
  // The temporary of that write kept 255 - 13 = 242 bytes of the name, and its 13-byte suffix
  // brought it back to 255.
  EXPECT_EQ(read_file(dir_ / longest), "content");
}

// nested(3) gives "[[[]]]"; the depth equals the number of containers open at once.
std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

// The innermost "{}" is itself a level, so nested_objects(3) gives {"a": {"a": {}}}. The depth
// must be at least 1, since depth - 1 becomes an unsigned length.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth - 1; ++i) text += "{\"a\": ";
  return text + "{}" + std::string(static_cast<std::size_t>(depth - 1), '}');
}

// With a count of 2 this is "[[[]], [[]], []]". The closing "[]" takes the place after the last
// comma. However large the count, no more than three arrays are open at once, so a limit on the
// total of brackets would wrongly refuse it.
std::string many_shallow_arrays(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += "[[]], ";
  return text + "[]]";
}

// Hostile documents: each fails with a ValueError before a record that the engine cannot copy,
// print or destroy exists; what is within the limits parses.
TEST(ParseJson, NestingAndNumbersBeyondTheLimitsAreValueErrors) {
  // The limit counts open containers: 512 pass and the 513th throws. The wide array holds 512
  // levels inside its own, which makes 513, while brackets within a text open nothing.
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"100,000 nested arrays", nested(100000), false},
      {"one level past the limit", nested(kMaxJsonDepth + 1), false},
      {"objects past the limit", nested_objects(kMaxJsonDepth + 1), false},
      {"deep inside a wide array", "[1, 2, " + nested(kMaxJsonDepth) + "]", false},
      {"a number beyond a double", "1e999", false},
      {"a nested number beyond a double", R"({"a": [-1e999]})", false},
      {"at the limit", nested(kMaxJsonDepth), true},
      {"objects at the limit", nested_objects(kMaxJsonDepth), true},
      {"brackets inside a text", "[\"" + nested(100000) + "\"]", true},
      {"many shallow arrays", many_shallow_arrays(20000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.parses) {
      // The parsed record is destroyed at the end of this statement, so the cases at the limit
      // also exercise its recursive destruction.
      EXPECT_NO_THROW(parse_json(c.text));
    } else {
      EXPECT_THROW(parse_json(c.text), ValueError);
    }
  }
}

// The members of a large map are found through an index: a map of 200,000 keys reads in linear
// time, and repeated keys end as the library's own parser leaves them (first place, last value).
TEST(ParseJson, WideMapsReadAsTheLibraryReadsThem) {
  std::string wide = "{";
  for (int i = 0; i < 200000; ++i) wide += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // The repeat comes after the index has long been built, so it must be found through the index;
  // the size therefore stays at 200000.
  wide += "\"k7\": \"again\"}";
  Record parsed = parse_json(wide);
  ASSERT_EQ(parsed.size(), 200000u);
  EXPECT_EQ(parsed.begin().key(), "k0");
  EXPECT_EQ(parsed["k7"], "again");
  EXPECT_EQ(std::next(parsed.begin(), 7).key(), "k7") << "a repeated key keeps its first place";
  EXPECT_EQ(parsed["k199999"], 199999);
  std::string repeated = R"({"z": [1, {"b": 1, "a": 2, "b": 3}], )";
  // Forty members over 25 keys: m0 to m14 come twice, and m0 ends as 25. With "z" in front,
  // sixteen members exist when m15 arrives, which is when the index is built, so the repeats go
  // through it. The small inner map repeats "b" below that size.
  for (int i = 0; i < 40; ++i) repeated += "\"m" + std::to_string(i % 25) + "\": " + std::to_string(i) + ", ";
  // The last "z" replaces a list by a map in the first place, and its members must then be added
  // to the new value.
  repeated += R"("z": {"y": [true, null, 1.5, -2, "t\u00e9"]}})";
  EXPECT_EQ(parse_json(repeated).dump(), Record::parse(repeated).dump());
  // This type keeps its members in a std::map, so the parse takes the branch without an index.
  EXPECT_EQ(parse_json_as<nlohmann::json>(repeated, "x").dump(), nlohmann::json::parse(repeated).dump());
}

// Every value counts against the bound, scalars, maps, lists and members alike, whatever the
// text's length: "[{},{},...]" is cheap text and costly records.
TEST(ParseJson, AValueBoundStopsTheParseAtItsLimit) {
  // The container counts as well as its items: [1, 2, 3] is 4 values, and the nested case is two
  // maps, one list and two scalars, 5 in all. Keys add nothing, and a long text is still one
  // value.
  struct Case {
    std::string text;
    std::size_t max_values;
    bool parses;
  } cases[] = {
      {"[1, 2, 3]", 4, true},
      {"[1, 2, 3]", 3, false},
      {R"({"a": {"b": [null, true]}})", 5, true},
      {R"({"a": {"b": [null, true]}})", 4, false},
      {"\"" + std::string(100000, 'x') + "\"", 1, true},
      {"[" + std::string(20000, ' ') + "{}" + "]", 1, false},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, because one of the texts is 100,000 long.
    SCOPED_TRACE(c.text.substr(0, 40));
    if (c.parses) {
      EXPECT_EQ(parse_json_as<Record>(c.text, "page", c.max_values), Record::parse(c.text));
      continue;
    }
    try {
      parse_json_as<Record>(c.text, "page", c.max_values);
      FAIL() << "parsed past the bound";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "page holds more than " + std::to_string(c.max_values) + " values");
    }
  }
}

TEST_F(FilesTest, ReadJsonFileNamesTheFileOfAHostileDocument) {
  atomic_write(dir_ / "deep.json", nested(100000));
  try {
    read_json_file(dir_ / "deep.json");
    FAIL() << "a 100,000-deep document was read";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("deep.json is nested deeper than 512 levels"), std::string::npos) << e.what();
  }
  atomic_write(dir_ / "huge.json", R"({"n": 1e999})");
  EXPECT_THROW(read_json_file(dir_ / "huge.json"), ValueError);
}

TEST(JsonInteger, KindAndRangeAreChecked) {
  enum Outcome { ok, type_error, value_error };
  // `expected` is read for the ok outcome alone; the other rows fill it with 0.
  struct Case {
    const char* text;
    std::int64_t min, max;
    Outcome outcome;
    std::int64_t expected;
  } cases[] = {
      {"7", 0, 10, ok, 7},
      {"-3", -5, 5, ok, -3},
      {"9223372036854775807", 0, INT64_MAX, ok, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, 0, ok, INT64_MIN},
      {"11", 0, 10, value_error, 0},
      {"-1", 0, 10, value_error, 0},
      {"18446744073709551615", 0, INT64_MAX, value_error, 0},
      {"9223372036854775808", INT64_MIN, -1, value_error, 0},
      {"2.0", 0, 10, type_error, 0},
      {"1e300", 0, INT64_MAX, type_error, 0},
      {"\"3\"", 0, 10, type_error, 0},
      {"true", 0, 10, type_error, 0},
      {"null", 0, 10, type_error, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The library stores a non-negative integer as unsigned, so 18446744073709551615 must be
    // compared before the cast to a signed type, which would turn it into -1. A negative max
    // likewise has to be caught before it is cast to unsigned.
    Record value = parse_json(c.text);
    switch (c.outcome) {
      case ok: EXPECT_EQ(json_integer(value, "n", c.min, c.max), c.expected); break;
      case type_error: EXPECT_THROW(json_integer(value, "n", c.min, c.max), TypeError); break;
      case value_error: EXPECT_THROW(json_integer(value, "n", c.min, c.max), ValueError); break;
    }
  }
  try {
    json_integer(parse_json("64"), "config.json: \"hidden_size\"", 1, 10);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "config.json: \"hidden_size\" must be between 1 and 10, not 64");
  }
  try {
    json_integer(parse_json("1e300"), "tokenizer.json: vocab entry \"a\"", 0, 10);
    FAIL();
  } catch (const TypeError& e) {
    // A float is shown by its value as the library prints it, hence 1e+300 for the 1e300 in the
    // text; other wrong kinds are shown by their type name.
    EXPECT_STREQ(e.what(), "tokenizer.json: vocab entry \"a\" must be an integer, not 1e+300");
  }
}

TEST(Dumps, PythonSeparatorsAndCharactersAsThemselves) {
  Record r = Record::parse(R"({"b": 1, "a": [1.0, 0.5, 1e-05, true, null], "t": "café ✓\n\"", "e": {}, "l": []})");
  // The keys stay in the order b, a, t, e, l, and 1.0 keeps its fraction. The newline and the
  // quote are escaped while é and ✓ are not.
  EXPECT_EQ(dumps(r), "{\"b\": 1, \"a\": [1.0, 0.5, 1e-05, true, null], \"t\": \"café ✓\\n\\\"\", \"e\": {}, \"l\": []}");
  // With an indent of 2, the items of "a" stand at level 2 and get 4 spaces, and "b" at level 3
  // gets 6. The empty map stays "{}" on its line.
  EXPECT_EQ(dumps(Record::parse(R"({"a": [1, {"b": 2}], "c": {}})"), 2),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ],\n  \"c\": {}\n}");
}

TEST(Paths, ExpandAndResolve) {
  std::string home = home_dir().string();
  EXPECT_EQ(expand_user("~"), fs::path(home));
  EXPECT_EQ(expand_user("~/x/y"), fs::path(home) / "x/y");
  // A tilde is expanded at the start of a path, not inside a name.
  EXPECT_EQ(expand_user("a~/b"), fs::path("a~/b"));
  fs::path cwd = fs::current_path();
  // "." goes away and ".." cancels "b", though none of these folders need exist.
  EXPECT_EQ(resolve_path("a/./b/../c"), fs::weakly_canonical(cwd) / "a/c");
  EXPECT_TRUE(resolve_path("rel").is_absolute());
  ::setenv("TARNIX_HOME", "/tmp/th", 1);
  EXPECT_EQ(tarnix_home(), fs::path("/tmp/th"));
  ::unsetenv("TARNIX_HOME");
  // The variable is unset first, since while it is set it takes precedence over the folder in the
  // home directory.
  EXPECT_EQ(tarnix_home(), fs::path(home) / ".tarnix");
}

}  // namespace
}  // namespace tarnix
