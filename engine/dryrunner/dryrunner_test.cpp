/*
 * Runs the dataset loader, the row normaliser and the configuration reader against small files
 * written into a temporary folder that is both the working folder and the parent of HOME. Most
 * tests are tables: a case is written to disk, the function is called with a relative name, and
 * the result is compared with the expected JSON text or with a Failure holding an error's kind and
 * message. Messages quote expanded paths, so expectations are built with the fixture's path().
 * Comparing dump() texts checks the order of keys as well as their values. The last test repeats a
 * few calls through the host's operation table, to check argument names and results there.
 */
#include "engine/dryrunner/dryrunner.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>
#include <exception>

#include "core/errors.h"
#include "core/testing/temp_dir.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::dryrunner {
namespace {

// Gives each test a fresh folder, with relative names and "~" both leading into it. Tests change
// process-wide state (environment and working folder), so two of them must not run at once in the
// same process.
class Dryrunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, and a std::string must not be built from null, so
    // that case is saved as an empty text.
    const char* home = std::getenv("HOME");
    saved_home_ = home ? home : "";
    fs::create_directories(dir_ / "home");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("TARNIX_HOME", (dir_ / "home" / ".tarnix").c_str(), 1);
  }
  // HOME is process-wide and would otherwise still name this test's folder after dir_ is
  // destroyed.
  void TearDown() override { ::setenv("HOME", saved_home_.c_str(), 1); }

  // Builds the absolute form that messages show. Because _expand resolves links, the comparisons
  // hold only while the temporary folder's own path has no link in it.
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }

  tarnix::testing::TempDir dir_;
  // Must stay below dir_: members are built in order of declaration, and this one takes its path
  // from dir_. Destruction runs the other way, so cwd_ goes before the folder does.
  tarnix::testing::WorkingFolder cwd_{dir_.path()};
  std::string saved_home_;
};

// One value for both the type and the text of an error, so a single EXPECT_EQ checks the two
// together. Kind "none" with an empty message means that nothing was thrown.
struct Failure {
  std::string kind, message;
  bool operator==(const Failure&) const = default;
};

// Lets GoogleTest print a mismatch as "kind: message" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Failure& f) { return os << f.kind << ": " << f.message; }

// The kind and message of what f throws; "parse_error" for the JSON reader's own error.
template <class F>
Failure failure_of(F&& f) {
  // parse_error also derives from std::exception, so its handler has to come first; behind the
  // general one it would never be reached and the two kinds of failure could not be told apart.
  try {
    f();
  } catch (const Record::parse_error& e) {
    return {"parse_error", e.what()};
  } catch (const std::exception& e) {
    return {error_kind(e), e.what()};
  }
  // Reached only when f returned normally; whatever f returned is dropped, so tests that also
  // check the rows load the file again.
  return {"none", ""};
}

// Parses any JSON value, not just arrays of rows; a malformed literal throws and so fails the test
// that holds it.
Record rows(const char* json) { return Record::parse(json); }

// ---- suffixes and existence ----

TEST_F(Dryrunner, SuffixRules) {
  // The same loadable row goes into each file, so only the name can decide the outcome.
  const std::string row = R"({"instruction": "i", "response": "r"})";
  const std::string unsupported = " \u2014 use your pipeline's .json, .jsonl, or .csv export.";
  struct Case {
    std::string name;
    Failure expected;  // kind "none": loads
  };
  // The last dot decides: data.tar.jsonl loads, while x.jsonl.gz is a ".gz". A dot that starts or
  // ends the name gives no suffix, so ".jsonl" and "data." are both reported as ''. The message
  // shows the suffix in lower case but the path as written (x.TSV gives '.tsv'), and a suffix
  // holding a single quote is put in double quotes.
  const std::vector<Case> cases = {
      {"DATA.JSONL", {"none", ""}},
      {"data.tar.jsonl", {"none", ""}},
      {"notes.txt", {"ValueError", "Unsupported dataset format '.txt' at " + path("notes.txt") + unsupported}},
      {"data", {"ValueError", "Unsupported dataset format '' at " + path("data") + unsupported}},
      {".jsonl", {"ValueError", "Unsupported dataset format '' at " + path(".jsonl") + unsupported}},
      {"data.", {"ValueError", "Unsupported dataset format '' at " + path("data.") + unsupported}},
      {"x.ndjson", {"ValueError", "Unsupported dataset format '.ndjson' at " + path("x.ndjson") + unsupported}},
      {"x.TSV", {"ValueError", "Unsupported dataset format '.tsv' at " + path("x.TSV") + unsupported}},
      {"x.jsonl.gz", {"ValueError", "Unsupported dataset format '.gz' at " + path("x.jsonl.gz") + unsupported}},
      {"x.it's", {"ValueError", "Unsupported dataset format \".it's\" at " + path("x.it's") + unsupported}},
  };
  for (const auto& c : cases) {
    dir_.write(c.name, row);
    EXPECT_EQ(failure_of([&] { load_dataset_file(c.name); }), c.expected) << c.name;
  }
  // The upper-case suffix is read as JSON Lines, and the row comes back unchanged because both of
  // its fields are already filled.
  EXPECT_EQ(load_dataset_file("DATA.JSONL"), rows(R"([{"instruction": "i", "response": "r"}])"));
}

TEST_F(Dryrunner, MissingFilesAndFoldersAreNotFoundWithTheExpandedPath) {
  // A folder with a loadable suffix: the name alone is not enough, the path must lead to a regular
  // file.
  fs::create_directories(dir_ / "x.jsonl");
  dir_.write("home/d.csv", "a\n1\n");
  // The empty path expands to the working folder, which exists but is no regular file, so it too
  // is reported as not found.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x.jsonl", path("x.jsonl")},
      {"missing.txt", path("missing.txt")},  // existence is tested before the suffix
      {"./sub/../missing.json", path("missing.json")},
      {"~/nothing.jsonl", path("home/nothing.jsonl")},
      {"", dir_.path().string()},
  };
  for (const auto& [given, shown] : cases)
    EXPECT_EQ(failure_of([&] { load_dataset_file(given); }), (Failure{"FileNotFoundError", "Dataset not found: " + shown}))
        << given;
  // Column "a" is no instruction or response field, so the row passes through as read, and the
  // cell stays the text "1", not a number.
  EXPECT_EQ(load_dataset_file("~/d.csv"), rows(R"([{"a": "1"}])"));
  fs::create_symlink(dir_ / "removed.jsonl", dir_ / "link.jsonl");
  EXPECT_EQ(failure_of([&] { load_dataset_file("link.jsonl"); }),
            (Failure{"FileNotFoundError", "Dataset not found: " + path("removed.jsonl")}))
      << "a link whose target is gone shows the target";
}

TEST_F(Dryrunner, LinksToFilesAreFollowed) {
  dir_.write("real.jsonl", R"({"prompt": "p", "output": "o"})");
  fs::create_symlink(dir_ / "real.jsonl", dir_ / "link.data");
  // The suffix is the resolved file's: a link named .data to a .jsonl file reads as JSON Lines.
  EXPECT_EQ(load_dataset_file("link.data").size(), 1u);
}

TEST_F(Dryrunner, Expand) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  fs::create_symlink("gone/data.jsonl", dir_ / "dangling");  // its target does not exist
  // A link that names itself can never be resolved; the loop/x case below expects the path back
  // unresolved instead of an error.
  fs::create_symlink("loop", dir_ / "loop");
  // Links are resolved before ".." is applied: dangling leads to gone/data.jsonl, so dangling/../x
  // is gone/x and not x in the working folder. Parts that do not exist, such as a and b, are kept,
  // and a trailing slash is dropped.
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"~", dir_ / "home"},
      {"~/a/../b", dir_ / "home" / "b"},
      {"", dir_.path()},
      {"a/./b/", dir_ / "a" / "b"},
      {"link/x.json", dir_ / "real" / "x.json"},
      {"/abs/../p", "/p"},
      {"dangling", dir_ / "gone" / "data.jsonl"},
      {"dangling/../x", dir_ / "gone" / "x"},
      {"loop/x", dir_ / "loop" / "x"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(_expand(given), expected) << given;
}

// ---- JSON Lines ----

TEST_F(Dryrunner, JsonLinesLineNumbersCountEveryLine) {
  const std::string good = R"({"instruction": "i", "response": "r"})";
  struct Case {
    std::string text;
    std::size_t line;
  };
  const std::vector<Case> cases = {
      {good + "\n" + good + "\n\n{bad\n", 4},
      {good + "\r\n\r\n" + good + "\r\nnope", 4},
      {good + "\r\r" + good + "\r[1,\r", 4},
      {" \t \n" + good + "\n\t\n{\"a\": }", 4},
      {"\xEF\xBB\xBF" + good + "\n", 1},  // a byte-order mark stays part of line 1
  };
  for (const auto& c : cases) {
    dir_.write("d.jsonl", c.text);
    // Only this part of the message is fixed by the loader; what follows is the JSON library's
    // wording, so the test asks merely that something follows.
    std::string prefix = "Invalid JSON on line " + std::to_string(c.line) + " of " + path("d.jsonl") + ": ";
    try {
      load_dataset_file("d.jsonl");
      // Without this a load that wrongly succeeds would pass the test in silence, since the checks
      // sit in the handler.
      ADD_FAILURE() << "loaded " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
      EXPECT_GT(std::string(e.what()).size(), prefix.size()) << "the reader's description follows";
      try {
        // Throws the attached cause, which the inner handler takes. With no cause attached it
        // simply returns and the next line records the failure; a cause of another type escapes
        // and fails the test as well.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause attached";
      } catch (const Record::parse_error&) {
      }
    }
  }
}

TEST_F(Dryrunner, JsonLinesReadsEveryLineEndAndSkipsBlankLines) {
  dir_.write("d.jsonl",
             "{\"prompt\": \"a\", \"output\": \"1\"}\r\n"
             " \t\r"
             "{\"prompt\": \"b\", \"output\": \"2\"}\r"
             "\xE2\x80\x83\n"  // an em space alone is a blank line
             "  {\"prompt\": \"c\", \"output\": \"3\"}  ");
  Record loaded = load_dataset_file("d.jsonl");
  // An ASSERT, because the next line indexes the third row and must not run when there are fewer.
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[2], rows(R"({"prompt": "c", "output": "3", "instruction": "c", "response": "3"})"));
}

TEST_F(Dryrunner, JsonLinesFailures) {
  const std::string p = path("d.jsonl");
  struct Case {
    std::string text;
    Failure expected;
  };
  // One bad line fails the whole load, even after a good row as in the second case, and the row
  // error names no line. In the last case byte E9 announces a three-byte UTF-8 sequence, but a
  // quote follows it, so decoding fails before the line is taken as JSON.
  const std::vector<Case> cases = {
      {"null\n", {"ValueError", "Each dataset row must be an object, got null"}},
      {"{\"a\": 1}\n[1, 2]\n", {"ValueError", "Each dataset row must be an object, got array"}},
      {"", {"ValueError", "Dataset file is empty: " + p}},
      {"\n \n\t\r\n", {"ValueError", "Dataset file is empty: " + p}},
      {"{\"a\": \"caf\xE9\"}\n", {"ValueError", p + " is not valid UTF-8"}},
  };
  for (const auto& c : cases) {
    dir_.write("d.jsonl", c.text);
    EXPECT_EQ(failure_of([&] { load_dataset_file("d.jsonl"); }), c.expected) << c.text;
  }
}

// ---- JSON ----

TEST_F(Dryrunner, JsonLayouts) {
  const std::string p = path("d.json");
  struct Case {
    std::string text;
    Failure expected;
    // Stays empty for cases that fail; the loop compares rows only when it is filled.
    std::string loaded = "";
  };
  // The first array wins even when it is empty: with "rows": [] the filled "data" is not tried and
  // the dataset counts as empty. Values of another type are passed over, so a text under "rows"
  // and an object under "data" still let "train" be used. One element that is no object, like the
  // 1.5 after a good row, fails the whole file.
  const std::vector<Case> cases = {
      {R"([{"question": "q", "answer": 42}])", {"none", ""},
       R"([{"question":"q","answer":42,"instruction":"q","response":"42"}])"},
      {R"({"rows": [], "data": [{"a": 1}]})", {"ValueError", "Dataset file is empty: " + p}},
      {R"({"rows": "text", "data": {"a": 1}, "train": [{"a": 1}]})", {"none", ""}, R"([{"a":1}])"},
      {R"({"examples": [{"b": 2}], "train": [{"a": 1}]})", {"none", ""}, R"([{"b":2}])"},
      {R"({})", {"ValueError", "Unrecognized JSON dataset layout: " + p}},
      {R"({"items": [{"a": 1}]})", {"ValueError", "Unrecognized JSON dataset layout: " + p}},
      {"5", {"ValueError", "JSON dataset must be an array or object: " + p}},
      {R"("rows")", {"ValueError", "JSON dataset must be an array or object: " + p}},
      {"null", {"ValueError", "JSON dataset must be an array or object: " + p}},
      {"[]", {"ValueError", "Dataset file is empty: " + p}},
      {"[{\"a\": 1}, 1.5]", {"ValueError", "Each dataset row must be an object, got float"}},
      {"[\"x\"]", {"ValueError", "Each dataset row must be an object, got string"}},
      {"[true]", {"ValueError", "Each dataset row must be an object, got boolean"}},
      {"[7]", {"ValueError", "Each dataset row must be an object, got integer"}},
  };
  for (const auto& c : cases) {
    dir_.write("d.json", c.text);
    EXPECT_EQ(failure_of([&] { load_dataset_file("d.json"); }), c.expected) << c.text;
    if (!c.loaded.empty()) EXPECT_EQ(load_dataset_file("d.json").dump(), c.loaded) << c.text;
  }
}

TEST_F(Dryrunner, BrokenJsonDocumentsFailWithTheReadersOwnError) {
  // The kind alone is compared, as the wording belongs to the library. nlohmann's reader skips a
  // leading byte-order mark by itself, so the third text holds the loader to its own rule that the
  // mark is part of the document.
  for (std::string text : {"", "[{\"a\": 1},", "\xEF\xBB\xBF[{\"a\": 1}]", "{'a': 1}"}) {
    dir_.write("d.json", text);
    EXPECT_EQ(failure_of([&] { load_dataset_file("d.json"); }).kind, "parse_error") << text;
  }
  dir_.write("d.json", "[{\"a\": \"\xC0\xAF\"}]");  // an overlong form is no UTF-8
  // The bad bytes sit inside an otherwise well-formed document, so a ValueError here, not a
  // parse_error, shows that the encoding is checked on its own.
  EXPECT_EQ(failure_of([&] { load_dataset_file("d.json"); }).kind, "ValueError");
}

// ---- CSV ----

TEST_F(Dryrunner, CsvReader) {
  struct Case {
    std::string text;
    std::vector<CsvRecord> expected;
  };
  const std::vector<Case> cases = {
      {"a,b\n1,2\n", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"a,b\r\n1,2", {{1, {"a", "b"}}, {2, {"1", "2"}}}},
      {"a\r1\r", {{1, {"a"}}, {2, {"1"}}}},
      {"a,b\n\"x, y\",\"say \"\"hi\"\"\"\n", {{1, {"a", "b"}}, {2, {"x, y", "say \"hi\""}}}},
      {"a,b\n\"line 1\nline 2\",\"crlf\r\nkept\"\n3,4\n",
       {{1, {"a", "b"}}, {2, {"line 1\nline 2", "crlf\r\nkept"}}, {5, {"3", "4"}}}},
      {"\n\na\n\n\r\n1\n\n", {{3, {"a"}}, {6, {"1"}}}},  // blank records are skipped
      {"a,b,\n,\n\"\"\n", {{1, {"a", "b", ""}}, {2, {"", ""}}, {3, {""}}}},
      {"a\"b,\"c\"d, \"e\"\n", {{1, {"a\"b", "cd", " \"e\""}}}},  // quotes only open a cell at its start
      {"a\n\"open\nto the end", {{1, {"a"}}, {2, {"open\nto the end"}}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = _read_csv(c.text);
    // Stops the test on a wrong count, since the loop below indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.expected.size()) << c.text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // CsvRecord has no equality operator, so its two members are compared one by one.
      EXPECT_EQ(got[i].line, c.expected[i].line) << c.text << " record " << i;
      EXPECT_EQ(got[i].cells, c.expected[i].cells) << c.text << " record " << i;
    }
  }
}

TEST_F(Dryrunner, CsvDatasets) {
  const std::string p = path("d.csv");
  struct Case {
    std::string text;
    Failure expected;
    std::string loaded = "";
  };
  const std::vector<Case> cases = {
      {"prompt,completion\nhello,world\n", {"none", ""},
       R"([{"prompt":"hello","completion":"world","instruction":"hello","response":"world"}])"},
      {"instruction,response\n\"a,\nb\",\"c \"\"d\"\"\"\n\n", {"none", ""},
       R"([{"instruction":"a,\nb","response":"c \"d\""}])"},
      {"\xEF\xBB\xBFinstruction,output\ni,o\n", {"none", ""}, "[{\"\xEF\xBB\xBFinstruction\":\"i\",\"output\":\"o\"}]"},
      {"prompt,output,extra\np,o\n", {"none", ""}, R"([{"prompt":"p","output":"o","extra":null,"instruction":"p","response":"o"}])"},
      {"prompt,output\n", {"ValueError", "CSV dataset is empty: " + p}},
      {"prompt,output\n\n\r\n", {"ValueError", "CSV dataset is empty: " + p}},
      {"", {"ValueError", "CSV dataset is empty: " + p}},
      {"a,b,a\n1,2,3\n4\n", {"none", ""}, R"([{"a":"3","b":"2"},{"a":null,"b":null}])"},
      {"a,b\n1,2\n\"x\ny\",2,3\n",
       {"ValueError", "CSV record on line 3 of " + p + " has 3 cells, the header has 2"}},
  };
  for (const auto& c : cases) {
    dir_.write("d.csv", c.text);
    EXPECT_EQ(failure_of([&] { load_dataset_file("d.csv"); }), c.expected) << c.text;
    if (!c.loaded.empty()) EXPECT_EQ(load_dataset_file("d.csv").dump(), c.loaded) << c.text;
  }
}

// Files that crashed the loader (records too deep to copy) or took minutes (a key looked up in
// the ordered row for every cell).
TEST_F(Dryrunner, HostileDatasetsFailCleanlyOrLoadInLinearTime) {
  // Balanced brackets, so the text is valid JSON and only its depth of 100,000 can be the reason
  // for refusal.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::pair<std::string, Failure>> cases = {
      {"deep.jsonl", {"ValueError", "Invalid JSON on line 2 of " + path("deep.jsonl") +
                                        ": the line is nested deeper than 512 levels"}},
      {"deep.json", {"ValueError", path("deep.json") + " is nested deeper than 512 levels"}},
      {"huge.jsonl", {"ValueError", "Invalid JSON on line 1 of " + path("huge.jsonl") +
                                        ": the line: [json.exception.out_of_range.406] number overflow parsing '1e999'"}},
      {"huge.json", {"ValueError", path("huge.json") + ": [json.exception.out_of_range.406] number overflow parsing '1e999'"}},
  };
  dir_.write("deep.jsonl", "{\"instruction\": \"i\", \"response\": \"r\"}\n{\"a\": " + deep + "}\n");
  dir_.write("deep.json", "{\"rows\": [" + deep + "]}");
  // 1e999 is well-formed JSON but beyond a double. nlohmann reports that as out_of_range, which is
  // not a parse_error, so both loaders have to turn it into a ValueError separately.
  dir_.write("huge.jsonl", "{\"a\": 1e999}\n");
  dir_.write("huge.json", "[{\"a\": 1e999}]");
  for (const auto& [name, expected] : cases) {
    Failure got = failure_of([&] { load_dataset_file(name); });
    EXPECT_EQ(got.kind, expected.kind) << name;
    // rfind with position 0 can match only at the start, so this is a prefix test: the message may
    // go on after the expected text.
    EXPECT_EQ(got.message.rfind(expected.message, 0), 0u) << got.message;
  }
  // 3,000 columns and 3,000 rows of empty cells: 23 KB of text, nine million cells.
  std::string header, line(2999, ',');
  // The 2,999 commas in line separate 3,000 empty cells, one for each column c0 to c2999, so no
  // record is blank, short or too long.
  for (int c = 0; c < 3000; ++c) header += (c ? ",c" : "c") + std::to_string(c);
  std::string wide = header + "\n";
  for (int r = 0; r < 3000; ++r) wide += line + "\n";
  dir_.write("wide.csv", wide);
  Record loaded = load_dataset_file("wide.csv");
  ASSERT_EQ(loaded.size(), 3000u);
  EXPECT_EQ(loaded[2999].size(), 3000u);
  EXPECT_EQ(loaded[2999].begin().key(), "c0");
  // An empty cell is an empty text; null is kept for cells that a short record lacks.
  EXPECT_EQ(loaded[2999]["c2999"], "");
}

// ---- row normalisation ----

TEST_F(Dryrunner, NormalizeRow) {
  struct Case {
    const char* row;
    const char* expected;
  };
  // A field counts only when it is not empty, and 0, 0.0 and false are empty: {"text": "t",
  // "label": 0} has no response and stays unchanged, without even an "instruction". A key that
  // exists is never overwritten, so an empty "instruction" stays empty although "prompt" holds a
  // text, while the missing "response" is still added. An empty candidate gives way to the next,
  // as "completion": [] does to "target".
  const std::vector<Case> cases = {
      {R"({"instruction": "i", "input": "x", "output": "o"})",
       R"({"instruction":"i","input":"x","output":"o","response":"o"})"},
      {R"({"question": "q", "answer": 42})", R"({"question":"q","answer":42,"instruction":"q","response":"42"})"},
      {R"({"text": "t", "label": 0})", R"({"text":"t","label":0})"},
      {R"({"text": "t", "label": 0.0, "target": false})", R"({"text":"t","label":0.0,"target":false})"},
      {R"({"instruction": "i"})", R"({"instruction":"i"})"},
      {R"({"instruction": "", "prompt": "p", "output": "o"})",
       R"({"instruction":"","prompt":"p","output":"o","response":"o"})"},
      {R"({"instruction": "i", "response": "r", "prompt": "p"})", R"({"instruction":"i","response":"r","prompt":"p"})"},
      {R"({"response": null, "prompt": "p", "completion": [], "target": "t"})",
       R"({"response":null,"prompt":"p","completion":[],"target":"t","instruction":"p"})"},
      {R"({"query": {}, "input": 1.5, "label": [1, "a"]})",
       R"({"query":{},"input":1.5,"label":[1,"a"],"instruction":"1.5","response":"[1, 'a']"})"},
      {R"({"Prompt": "p", "Output": "o"})", R"({"Prompt":"p","Output":"o"})"},  // names match exactly
      {R"({})", R"({})"},
  };
  // Comparing the texts also shows that new fields go behind the row's own and that the source
  // fields keep their type, such as 42 beside "42".
  for (const auto& c : cases) EXPECT_EQ(_normalize_row(Record::parse(c.row)).dump(), c.expected) << c.row;
}

// ---- training hints ----

TEST_F(Dryrunner, YamlConfigurationGivesAliasedHints) {
  // Here the hints lie one level down, in cfg.yml at the top, and both files must give the same
  // result; one is also reached through "~".
  dir_.write("home/cfg/train.yaml", "training:\n  learning_rate: 0.0002\n  num_train_epochs: 3\n");
  dir_.write("cfg.yml", "learning_rate: 0.0002\nnum_train_epochs: 3\n");
  for (std::string algo : {"~/cfg/train.yaml", "cfg.yml"}) {
    Record out = prepare_simulation_args({{"model", "m"}, {"algo", algo}});
    EXPECT_FALSE(out.contains("algo"));
    EXPECT_TRUE(fs::path(out["algo_path"].get<std::string>()).is_absolute());
    // Hints carry their stored names, lr and epochs, in the order of the file, behind algo_path.
    EXPECT_EQ(out.dump(), Record({{"model", "m"},
                                  {"algo_path", _expand(algo).string()},
                                  {"lr", 0.0002},
                                  {"epochs", 3}})
                              .dump());
  }
}

TEST_F(Dryrunner, FirstValueMetWinsAcrossAHintsNames) {
  struct Case {
    const char* json;
    const char* hints;
  };
  // The walk goes into a nested map before it looks at later keys, so the inner lr 0.1 beats the
  // outer 0.2. The root is depth 0: under a, b, c, d the map with lr is at depth 4 and found, one
  // key deeper it is not, and lists use up levels in the same way. A hint whose value is a map is
  // taken whole, so the lr inside "optimizer" is not collected, though for "lr": {"lr": 1} the
  // outer key is.
  const std::vector<Case> cases = {
      {R"({"lr": 1, "x": {"learning_rate": 2}})", R"({"lr":1})"},
      {R"({"learning_rate": 2, "lr": 1})", R"({"lr":2})"},
      {R"({"training": {"params": {"lr": 0.1}}, "lr": 0.2})", R"({"lr":0.1})"},
      {R"({"optimizer": {"name": "adamw", "lr": 0.3}})", R"({"optimizer":{"name":"adamw","lr":0.3}})"},
      {R"({"lr": null, "learning_rate": 0.1})", R"({"lr":null})"},
      {R"({"a": {"b": {"c": {"d": {"lr": 4}}}}})", R"({"lr":4})"},
      {R"({"a": {"b": {"c": {"d": {"e": {"lr": 5}}}}}})", R"({})"},
      {R"([[[[{"lr": 4}]]]])", R"({"lr":4})"},
      {R"([[[[[{"lr": 5}]]]]])", R"({})"},
      {R"({"warmup_steps": 10, "warmupSteps": 20, "use_rlhf": true, "rlhf_beta": 0.1, "Lr": 9})",
       R"({"warmupSteps":10,"use_rlhf":true,"rlhf_beta":0.1})"},
      {R"({"target_modules": ["q", "v"], "lr": {"lr": 1}, "x": {"lr": 2}})",
       R"({"targetModules":["q","v"],"lr":{"lr":1}})"},
      {R"({"epochs": 1, "nested": {"num_train_epochs": 2, "maxSeqLen": 512}})", R"({"epochs":1,"maxSeqLen":512})"},
      {R"("lr")", R"({})"},
  };
  for (const auto& c : cases) {
    // A default Record would be null; starting from an empty object makes "no hints" come out as
    // {}.
    Record found = Record::object();
    _collect_hints(Record::parse(c.json), found);
    EXPECT_EQ(found.dump(), c.hints) << c.json;
  }
}

TEST_F(Dryrunner, OnlyTheFirstTwentyListItemsAreSearched) {
  for (int holder : {20, 21}) {
    Record list = Record::array();
    // The items are numbered from 1, so holder 20 is the last one searched and 21 the first one
    // left out. The double braces build an object with a single key.
    for (int i = 1; i <= 25; ++i) list.push_back(i == holder ? Record{{"lr", i}} : Record{{"other", i}});
    Record found = Record::object();
    // The list is at depth 1 and its items at depth 2, so the depth limit has no part in the
    // result.
    _collect_hints({{"runs", list}}, found);
    EXPECT_EQ(found.contains("lr"), holder == 20) << holder;
  }
}

TEST_F(Dryrunner, ConfigurationFilesBySuffix) {
  struct Case {
    std::string name, text;
    std::string hints;  // "error" when reading fails
  };
  // Byte FF occurs nowhere in valid UTF-8, so it shows whether a file was read: scripts give no
  // hints, while k.txt and l.json fail. Broken JSON gives no hints without an error, as the
  // trailing comma in d.json does, whereas broken YAML throws. In a.yaml the empty lr is null and
  // still wins over the later learning_rate.
  const std::vector<Case> cases = {
      {"a.yaml", "lr:\nlearning_rate: 0.1\n", R"({"lr":null})"},
      {"b.YML", "lr: ~\n", R"({"lr":null})"},
      {"c.json", R"({"lr": 0.5})", R"({"lr":0.5})"},
      {"d.json", R"({"lr": 0.5,})", R"({})"},
      {"e.json", "\xEF\xBB\xBF{\"lr\": 0.5}", R"({})"},
      {"f.py", "lr = \xFF 0.1\n", R"({})"},  // a script is never opened
      {"g.sh", "\xFF", R"({})"},
      {"h.bash", "\xFF", R"({})"},
      {"i.toml", "lr = 0.1\n", R"({})"},
      {"j", "lr: 0.1\n", R"({})"},
      {"k.txt", "\xFF", "error"},  // any other suffix is read first
      {"l.json", "\xFF", "error"},
      {"m.yaml", "lr: [1, 2\n", "error"},
      {"n.yaml", "", R"({})"},
      {"o.yaml", "- lr: 1\n- epochs: 2\n", R"({"lr":1,"epochs":2})"},
  };
  for (const auto& c : cases) {
    dir_.write(c.name, c.text);
    if (c.hints == "error")
      EXPECT_ANY_THROW(_try_training_hints(dir_ / c.name)) << c.name;
    else
      EXPECT_EQ(_try_training_hints(dir_ / c.name).dump(), c.hints) << c.name;
  }
  // m.yaml is still on disk from the loop, which only asked for some exception; here the type is
  // checked.
  EXPECT_THROW(_try_training_hints(dir_ / "m.yaml"), YAML::ParserException);
}

TEST_F(Dryrunner, YamlIsPlainDataOfTheCoreSchema) {
  dir_.write("t.yaml",
             "i: 12\nneg: -7\nhex: 0x1F\noct: 0o17\nf: 1.5e-3\ng: .5\ninf: -.inf\nt: true\nn: null\nq: \"12\"\n"
             "s: !!str 3\nyes: yes\nword: adamw\nlist: [1, two, {k: v}]\n3: numeric key\n"
             "tf: !!float 1\nti: !!int \"12\"\ntb: !!bool \"false\"\n");
  auto doc = _parse_structured_file(dir_ / "t.yaml");
  // An empty optional must not be dereferenced, so the test ends here if nothing was parsed.
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["i"], 12);
  EXPECT_EQ((*doc)["neg"], -7);
  EXPECT_EQ((*doc)["hex"], 31);
  EXPECT_EQ((*doc)["oct"], 15);
  EXPECT_EQ((*doc)["f"], 0.0015);
  EXPECT_EQ((*doc)["g"], 0.5);
  EXPECT_EQ((*doc)["inf"], -HUGE_VAL);
  EXPECT_EQ((*doc)["t"], true);
  EXPECT_TRUE((*doc)["n"].is_null());
  // Quotes keep a scalar a text, although the same digits without them give the number 12 for key
  // i.
  EXPECT_EQ((*doc)["q"], "12");
  EXPECT_EQ((*doc)["s"], "3");
  EXPECT_EQ((*doc)["yes"], "yes");
  EXPECT_EQ((*doc)["list"], Record::parse(R"([1, "two", {"k": "v"}])"));
  // Keys of a Record are texts, so the YAML key 3 is looked up as "3".
  EXPECT_EQ((*doc)["3"], "numeric key");
  // The type needs its own check, because nlohmann compares numbers by value and an integer 1
  // would pass the next line.
  EXPECT_TRUE((*doc)["tf"].is_number_float()) << "an explicit !!float makes 1 a real";
  EXPECT_EQ((*doc)["tf"], 1.0);
  EXPECT_EQ((*doc)["ti"], 12);
  EXPECT_EQ((*doc)["tb"], false);
  // In each of these the tag itself is known but the scalar does not fit it; even 0 is refused as
  // a null.
  for (std::string bad : {"x: !!int 1.5\n", "x: !!float adamw\n", "x: !!bool maybe\n", "x: !!null 0\n"}) {
    dir_.write("tagged.yaml", bad);
    EXPECT_EQ(failure_of([&] { _parse_structured_file(dir_ / "tagged.yaml"); }).kind, "ValueError") << bad;
  }

  // The value would read as a plain list with one text; the tag alone, being none of the standard
  // ones, makes it an error.
  dir_.write("unsafe.yaml", "x: !!python/object/apply:os.system [\"true\"]\n");
  EXPECT_EQ(failure_of([&] { _parse_structured_file(dir_ / "unsafe.yaml"); }).kind, "ValueError");
}

// Scalars as long as the file: read by plain scans (a backtracking matcher would recurse once
// per character), a number beyond 64 bits as the nearest double, one beyond a double's range a
// ValueError.
TEST_F(Dryrunner, LongAndHugeYamlScalarsReadAsNumbersOrFailCleanly) {
  // 60,000 digits are far past a double's largest value, about 1.8e308, yet a run of zeros in
  // front of a 7 must still give 7.
  const std::string many(60000, '1');
  // Integers stay integers up to 18446744073709551615, which is 2^64 - 1; 1 followed by 20 zeros
  // is above that and -9223372036854775809 is one below the signed minimum, so both become
  // doubles. An overflowing exponent gives infinity, while overflowing plain digits are an error.
  // Near misses such as 1e, 0o8 or the capital 0X1F stay texts.
  struct Case {
    std::string scalar;
    Record value;  // null: a ValueError
  } cases[] = {
      {many, nullptr},
      {"-" + many, nullptr},
      {"0x" + std::string(60000, 'f'), nullptr},
      {"0o" + std::string(60000, '7'), nullptr},
      {std::string(59999, '0') + "7", 7},
      {"1" + std::string(20, '0'), 1e20},
      {"18446744073709551615", std::uint64_t{18446744073709551615u}},
      {"-9223372036854775809", -9223372036854775809.0},
      {"0x" + std::string(20, 'F'), 1208925819614629174706176.0},  // 2^80 - 1, rounded
      {"0o" + std::string(30, '7'), 1237940039285380274899124224.0},  // 2^90 - 1, rounded
      {"1." + std::string(60000, '0'), 1.0},
      {"." + std::string(60000, '5'), 0.5555555555555556},
      {"1e" + std::string(60000, '9'), HUGE_VAL},
      {"-1e99999", -HUGE_VAL},
      {std::string(60000, 'a'), std::string(60000, 'a')},
      {many + "x", many + "x"},
      {"1e", "1e"},
      {"+.", "+."},
      {"0o8", "0o8"},
      {"0X1F", "0X1F"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure report, cut to 30 characters because a scalar may be 60,000
    // long.
    SCOPED_TRACE(c.scalar.substr(0, 30));
    dir_.write("long.yaml", "training:\n  lr: " + c.scalar + "\n");
    if (c.value.is_null()) {
      Failure got = failure_of([&] { prepare_simulation_args({{"algo", "long.yaml"}}); });
      EXPECT_EQ(got.kind, "ValueError") << got.message;
      EXPECT_NE(got.message.find("beyond the range of a number"), std::string::npos) << got.message;
      continue;
    }
    Record args = prepare_simulation_args({{"algo", "long.yaml"}});
    // Kinds are compared before values, since 7 and 7.0 are equal to nlohmann and a wrong type
    // would slip through.
    EXPECT_EQ(args["lr"].is_number_float(), c.value.is_number_float());
    EXPECT_EQ(args["lr"].is_string(), c.value.is_string());
    EXPECT_EQ(args["lr"], c.value);
  }
}

TEST_F(Dryrunner, YamlAliasesAreExpandedWithinBounds) {
  dir_.write("shared.yaml", "base: &b {lr: 0.1, epochs: 2}\nrun: *b\n");
  auto doc = _parse_structured_file(dir_ / "shared.yaml");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["run"], (*doc)["base"]);
  // Base is walked first and supplies both hints; the copy under run holds the same names and adds
  // nothing.
  EXPECT_EQ(_try_training_hints(dir_ / "shared.yaml").dump(), R"({"lr":0.1,"epochs":2})");

  // Aliases that refer to their own node, or that expand a small file into billions of values.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  // Each letter is a list of nine aliases to the letter before it. With 9 texts in a, b stands for
  // 81 and c for 729, up to 9^9 = 387,420,489 in i, all from nine short lines.
  for (char name = 'b'; name <= 'i'; ++name) {
    std::string previous(1, char(name - 1));
    bomb += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ", *" : "*") + previous;
    bomb += "]\n";
  }
  // The first two aliases stand inside the very node they name, once in a map and once in a list,
  // so copying them would never end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: &x {b: *x, lr: 1}\n", "YAML alias refers to a node that holds it"},
      {"a: &x [1, *x]\n", "YAML alias refers to a node that holds it"},
      {bomb, "YAML document holds more than 1000000 values once its aliases are expanded"},
  };
  for (const auto& [text, message] : cases) {
    dir_.write("alias.yaml", text);
    EXPECT_EQ(failure_of([&] { _try_training_hints(dir_ / "alias.yaml"); }), (Failure{"ValueError", message}))
        << text;
  }
}

// ---- simulation arguments ----

TEST_F(Dryrunner, SimulationArgumentsKeyOrder) {
  // Both files hold names that clash with the caller's keys below, so that each rule of precedence
  // shows up in one result.
  dir_.write("cfg.yaml", "lr: 0.1\nepochs: 2\n");
  dir_.write("d.jsonl", R"({"prompt": "p", "output": "o"})");
  Record args = {{"a", 1}, {"algo", "cfg.yaml"}, {"rows", "old"}, {"dataset", "d.jsonl"},
                 {"learning_rate", 5}, {"epochs", nullptr}, {"b", 2}};
  Record before = args;
  Record out = prepare_simulation_args(args);
  EXPECT_EQ(args, before) << "the caller's map is not changed";
  // "rows" is replaced where it stood, while algo and dataset vanish and their paths go to the
  // end. The null under "epochs" keeps out the file's 2. The caller's "learning_rate" does not
  // keep out lr, because hints are matched by their stored name, so both appear.
  EXPECT_EQ(out.dump(),
            Record({{"a", 1},
                    {"rows", load_dataset_file("d.jsonl")},
                    {"learning_rate", 5},
                    {"epochs", nullptr},
                    {"b", 2},
                    {"algo_path", path("cfg.yaml")},
                    {"lr", 0.1},
                    {"dataset_path", path("d.jsonl")}})
                .dump());
}

TEST_F(Dryrunner, SimulationArgumentCases) {
  dir_.write("cfg.yaml", "lr: 0.1\n");
  dir_.write("train.py", "print('hi')\n");
  // The content would be a hint in a YAML file, so the empty result for this name comes from the
  // suffix alone.
  dir_.write("notes.txt", "lr: 0.1\n");
  struct Case {
    Record args;
    std::string expected;
  };
  // An algo_path of "" is empty and lets "algo" be used; 7 is not empty, so it is chosen, dropped
  // as no text, and "algo" stays unread. A list given as the dataset becomes rows without any
  // checks: it may be empty, and the 3 in it stays although a file with such a row would fail. A
  // map or null under "dataset" is left alone.
  const std::vector<Case> cases = {
      {{{"lr", 0.5}, {"algo", "cfg.yaml"}}, R"({"lr":0.5,"algo_path":")" + path("cfg.yaml") + R"("})"},
      {{{"algo_path", ""}, {"algo", "cfg.yaml"}}, R"({"algo_path":")" + path("cfg.yaml") + R"(","lr":0.1})"},
      {{{"algo_path", 7}, {"algo", "cfg.yaml"}}, R"({"algo":"cfg.yaml"})"},
      {{{"algo_path", "cfg.yaml"}, {"algo", "other"}}, R"({"algo_path":")" + path("cfg.yaml") + R"(","lr":0.1})"},
      {{{"algo", 3}}, R"({"algo":3})"},
      {{{"algo", "train.py"}}, R"({"algo_path":")" + path("train.py") + R"("})"},
      {{{"algo", "notes.txt"}}, R"({"algo_path":")" + path("notes.txt") + R"("})"},
      {{{"dataset", Record::array()}, {"x", 1}}, R"({"x":1,"rows":[]})"},
      {{{"rows", 1}, {"dataset", Record::array({Record{{"a", 0}}, 3})}}, R"({"rows":[{"a":0},3]})"},
      {{{"dataset", {{"a", 1}}}}, R"({"dataset":{"a":1}})"},
      {{{"dataset", nullptr}, {"n", 5}}, R"({"dataset":null,"n":5})"},
      {Record::object(), R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare_simulation_args(c.args).dump(), c.expected) << c.args.dump();
}

TEST_F(Dryrunner, SimulationArgumentFailures) {
  dir_.write("cfg.yaml", "lr: 0.1\n");
  dir_.write("bad.yaml", "lr: [\n");
  dir_.write("bad.json", "{\"lr\": \n");
  fs::create_directories(dir_ / "folder.yaml");
  struct Case {
    Record args;
    Failure expected;
  };
  // An "algo" of "" is not the same as no "algo": it expands to the working folder, which is no
  // regular file. When both files are missing, the configuration is reported, so it is looked at
  // first. With bad.json the broken configuration is passed over and the error comes from the
  // dataset.
  const std::vector<Case> cases = {
      {{{"algo", "config"}}, {"FileNotFoundError", "Algo path not found: " + path("config")}},
      {{{"algo", ""}, {"algo_path", nullptr}}, {"FileNotFoundError", "Algo path not found: " + dir_.path().string()}},
      {{{"algo_path", "folder.yaml"}}, {"FileNotFoundError", "Algo path not found: " + path("folder.yaml")}},
      {{{"algo", "nope.yaml"}, {"dataset", "nope.jsonl"}},
       {"FileNotFoundError", "Algo path not found: " + path("nope.yaml")}},
      {{{"dataset", ""}}, {"FileNotFoundError", "Dataset not found: " + dir_.path().string()}},
      {{{"dataset", "~/d.jsonl"}}, {"FileNotFoundError", "Dataset not found: " + path("home/d.jsonl")}},
      {{{"algo", "bad.json"}, {"dataset", "cfg.yaml"}},
       {"ValueError", "Unsupported dataset format '.yaml' at " + path("cfg.yaml") +
                          " \u2014 use your pipeline's .json, .jsonl, or .csv export."}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { prepare_simulation_args(c.args); }), c.expected) << c.args.dump();
  // Unlike broken JSON, a YAML syntax error ends the preparation and reaches the caller as
  // yaml-cpp's own type.
  EXPECT_THROW(prepare_simulation_args({{"algo", "bad.yaml"}}), YAML::ParserException);
}

TEST_F(Dryrunner, OperationsTakeTheDocumentedArgumentNames) {
  host::Session s;
  dir_.write("d.csv", "question,answer\nq,a\n");
  dir_.write("cfg.json", R"({"lr": 0.01})");
  // Operations are looked up by module and name, and arguments by key, so renaming a parameter
  // breaks callers without any compile error; these calls pin the names.
  EXPECT_EQ(host::call("dryrunner", "load_dataset_file", {{"path", "d.csv"}}, s).dump(),
            R"([{"question":"q","answer":"a","instruction":"q","response":"a"}])");
  // The inner map is the run's arguments; the outer one only carries the parameter name.
  Record out = host::call("dryrunner", "prepare_simulation_args",
                          {{"args", {{"algo", "cfg.json"}, {"dataset", "d.csv"}}}}, s);
  EXPECT_EQ(out["lr"], 0.01);
  EXPECT_EQ(out["dataset_path"], path("d.csv"));
  EXPECT_EQ(host::call("dryrunner", "_normalize_row", {{"row", {{"prompt", "p"}, {"label", "l"}}}}, s).dump(),
            R"({"prompt":"p","label":"l","instruction":"p","response":"l"})");
  EXPECT_EQ(host::call("dryrunner", "_expand", {{"path", "~/x"}}, s), path("home/x"));
  EXPECT_EQ(host::call("dryrunner", "_try_training_hints", {{"path", "cfg.json"}}, s).dump(), R"({"lr":0.01})");
  EXPECT_EQ(host::call("dryrunner", "_parse_structured_file", {{"path", "cfg.json"}}, s).dump(), R"({"lr":0.01})");
  // The .csv suffix yields no document, which the operation hands over as null; called directly,
  // the function returns an empty optional.
  EXPECT_TRUE(host::call("dryrunner", "_parse_structured_file", {{"path", "d.csv"}}, s).is_null());
}

}  // namespace
}  // namespace tarnix::engine::dryrunner
