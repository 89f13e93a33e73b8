/*
 * Runs the generator and its host operations against real files in a temporary folder and compares
 * the returned record, the file's bytes and the rows parsed back from it. Tables of cases pin the
 * rules for topics, slugs, counts and paths; the later tests cover links, replacement, permissions
 * and failed writes. The relative paths work because the fixture makes the temporary folder the
 * working folder for each test.
 */
#include "engine/rowsmith/rowsmith.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/errors.h"
#include "core/testing/temp_dir.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::rowsmith {
namespace {

using tarnix::testing::slurp;

class Rowsmith : public ::testing::Test {
 protected:
  tarnix::testing::TempDir dir_;
  // Declared after dir_ because it needs that folder's path; being destroyed first, it is gone
  // before the folder is.
  tarnix::testing::WorkingFolder cwd_{dir_.path()};
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the LF, and a final LF adds no empty line, so the result has one element per
  // row.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Record read_back(const fs::path& p) {
  Record rows = Record::array();
  for (const auto& line : lines_of(slurp(p))) rows.push_back(Record::parse(line));
  return rows;
}

TEST_F(Rowsmith, DefaultsWriteFiveRowsNamedAfterTheTopicInTheWorkingFolder) {
  Record result = run_rowsmith("  Machine   Learning  ");
  EXPECT_EQ(result["topic"], "Machine Learning");
  EXPECT_EQ(result["count"], 5);
  EXPECT_EQ(result["path"], (dir_ / "machine_learning_dataset.jsonl").string());
  ASSERT_EQ(result["rows"].size(), 5u);
  EXPECT_EQ(result["rows"][0].dump(),
            R"({"instruction":"What is Machine Learning?","response":"Machine Learning is a subject area with core )"
            R"(concepts, examples, and practical applications."})");
  std::vector<std::string> keys;
  // The order topic, count, path, rows is not alphabetical, so this fails if the record stops
  // keeping insertion order.
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"topic", "count", "path", "rows"}));
  EXPECT_EQ(read_back(result["path"].get<std::string>()), result["rows"]);
}

TEST_F(Rowsmith, FileHoldsOneJsonObjectPerLineWithPythonSeparatorsAndLf) {
  fs::path p = write_dataset_jsonl(
      "d.jsonl", Record::parse(R"([{"response": "r\u00e9", "extra": 1, "instruction": "a\"b\\c\u0001"}, )"
                               R"({"instruction": "x", "response": "y"}])"));
  EXPECT_EQ(p, dir_ / "d.jsonl");
  EXPECT_EQ(slurp(p),
            "{\"instruction\": \"a\\\"b\\\\c\\u0001\", \"response\": \"r\xC3\xA9\"}\n"
            "{\"instruction\": \"x\", \"response\": \"y\"}\n");
}

TEST_F(Rowsmith, TopicWhitespaceIsTheUnicodeSet) {
  struct Case {
    std::string topic, normalised;
  };
  // Some literals are cut in two after a hex escape, which would otherwise take in the next hex
  // digit: "\x1f" followed by b would be read as \x1fb.
  const std::vector<Case> cases = {
      {"a\t\n\v\f\rb", "a b"},
      {"a\x1c\x1d\x1e\x1f" "b", "a b"},
      {"\xC2\x85" "a\xC2\xA0" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\xE3\x80\x80", "a b c d"},  // NEL NBSP LS PS ideographic
      {"a\xE2\x80\xAF" "b\xE1\x9A\x80" "c\xE2\x80\x8A" "d", "a b c d"},  // narrow NBSP, ogham, hair space
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},                          // zero-width space is no whitespace
      {"a\xE1\xA0\x8E" "b", "a\xE1\xA0\x8E" "b"},                          // U+180E left Zs in Unicode 6.3
  };
  for (const auto& c : cases) {
    Record rows = generate_topic_rows(c.topic, 1);
    EXPECT_EQ(rows[0]["instruction"], "What is " + c.normalised + "?") << c.topic;
  }
}

TEST_F(Rowsmith, Slugs) {
  const std::string a60(60, 'A');
  const std::string a47(47, 'a');
  struct Case {
    std::string topic, slug;
  };
  // The slug is cut to 48 characters and not trimmed again afterwards: 47 letters and " bcd" would
  // give 51 characters, and the cut leaves the underscore at the end. Separators at the ends of
  // the whole topic do go, so "_-_" leaves nothing and falls back to dataset.
  const std::vector<Case> cases = {
      {"Q&A: Tips!", "qa_tips"},
      {"???", "dataset"},
      {"_-_", "dataset"},
      {"Caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu", "caf\xC3\xA9_d\xC3\xA9j\xC3\xA0_vu"},        // precomposed accents stay
      {"Cafe\xCC\x81 de\xCC\x81ja\xCC\x80 vu", "cafe_deja_vu"},                           // combining accents go
      {a60, std::string(48, 'a')},
      {a47 + " bcd", a47 + "_"},                                                          // 48th character "_"
      {"  --a  -  b__c--  ", "a_b_c"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},           // ΟΔΟΣ -> οδος, final sigma
      {"\xC4\xB0stanbul", "istanbul"},                                                    // İ -> i + U+0307, mark dropped
      {"Top 10 \xC2\xBD Tips \xE2\x85\xAB", "top_10_\xC2\xBD_tips_\xE2\x85\xBB"},        // ½ (No), Ⅻ (Nl) -> ⅻ
      {"\xE6\x9C\xBA\xE5\x99\xA8 \xD9\xA3", "\xE6\x9C\xBA\xE5\x99\xA8_\xD9\xA3"},         // CJK letters, Arabic-Indic 3
      {"a\xC2\xA0\xE2\x80\x83" "b", "a_b"},                                               // Zs spaces join as one _
  };
  for (const auto& c : cases) EXPECT_EQ(_slug(c.topic), c.slug) << c.topic;
  EXPECT_EQ(_slug("  Q&A:   Tips! "), _slug("Q&A: Tips!")) << "the normalised topic has the same slug";
}

TEST_F(Rowsmith, FileNameWithAnUnderscoreAs48thCharacterHasTwoUnderscores) {
  Record result = run_rowsmith(std::string(47, 'a') + " bcd", 1);
  EXPECT_EQ(fs::path(result["path"].get<std::string>()).filename(), std::string(47, 'a') + "__dataset.jsonl");
}

TEST_F(Rowsmith, PunctuationTopicKeepsItsTextAndFallsBackToDataset) {
  Record result = run_rowsmith("???", 1);
  EXPECT_EQ(result["rows"][0]["instruction"], "What is ????");
  EXPECT_EQ(fs::path(result["path"].get<std::string>()).filename(), "dataset_dataset.jsonl");
}

TEST_F(Rowsmith, CountClamp) {
  struct Case {
    Record count;
    std::size_t rows;
  };
  // 3.9 loses its fraction and gives 3; -0.5 is under the minimum and gives 1. The last cases are
  // too big for an int or even a signed 64-bit number, and must give 64 instead of wrapping round
  // to something small or negative.
  const std::vector<Case> cases = {
      {0, 1},     {-3, 1},    {64, 64},  {65, 64},          {1000, 64}, {9, 9},
      {3.9, 3},   {-0.5, 1},  {"7", 7},  {" 12\n", 12},     {"-4", 1},  {"99999999999999999999", 64},
      {1e300, 64}, {Record(std::uint64_t(1) << 63), 64},
  };
  for (const auto& c : cases) EXPECT_EQ(generate_topic_rows("x", c.count).size(), c.rows) << c.count.dump();
  Record nine = generate_topic_rows("x", 9);
  // Row 8 starts the templates over; row 7 is still the last pair.
  EXPECT_EQ(nine[8], nine[0]);
  EXPECT_NE(nine[7], nine[0]);
}

TEST_F(Rowsmith, BadTopicOrCountFailsBeforeAnythingIsCreated) {
  struct Case {
    std::string topic;
    Record count;
    std::string kind, message;
  };
  // A text must spell a whole number, so "7.5" is refused although the number 3.9 is accepted.
  // Kinds other than number and text give a TypeError, and that includes true, which is not read
  // as 1.
  const std::vector<Case> cases = {
      {" \t\xE3\x80\x80 ", 5, "ValueError", "topic is required"},
      {"", "not a number", "ValueError", "topic is required"},  // the topic is checked first
      {"x", "7.5", "ValueError", "count must be a whole number, got '7.5'"},
      {"x", "", "ValueError", "count must be a whole number, got ''"},
      {"x", "1_000", "ValueError", "count must be a whole number, got '1_000'"},
      {"x", nullptr, "TypeError", "count must be a number or a text, got null"},
      {"x", true, "TypeError", "count must be a number or a text, got boolean"},
      {"x", Record::array({3}), "TypeError", "count must be a number or a text, got array"},
  };
  for (const auto& c : cases) {
    try {
      // Neither level of this base folder exists yet, so finding new afterwards would mean that
      // folders were made before the arguments were checked.
      run_rowsmith(c.topic, c.count, dir_ / "new" / "folder");
      ADD_FAILURE() << "no error for " << c.topic << " " << c.count.dump();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(fs::exists(dir_ / "new"));
  }
}

TEST_F(Rowsmith, TopicIsInsertedLiterally) {
  // The topic contains the placeholder itself, which must come through as text and not be filled a
  // second time. Eight rows take it through each pair once.
  Record rows = generate_topic_rows("{topic} \"q\" \\", 8);
  EXPECT_EQ(rows[6]["response"],
            "How {topic} \"q\" \\ works depends on context, but it generally follows identifiable patterns and "
            "principles.");
  fs::path p = write_dataset_jsonl("q.jsonl", rows);
  EXPECT_EQ(read_back(p), rows);
}

TEST_F(Rowsmith, PathRules) {
  const fs::path w = dir_ / "w";
  struct Case {
    std::optional<fs::path> cwd;
    std::optional<std::string> output;
    fs::path expected;
  };
  // An empty cwd or output counts as not given. A relative output is joined to cwd, an absolute
  // one replaces it, and missing folders are created on the way.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, dir_ / "t_dataset.jsonl"},
      {fs::path(""), std::string(""), dir_ / "t_dataset.jsonl"},
      {w / "deep" / "new", std::nullopt, w / "deep" / "new" / "t_dataset.jsonl"},
      {w, std::string("out/set.jsonl"), w / "out" / "set.jsonl"},
      {w, (dir_ / "abs" / "a.jsonl").string(), dir_ / "abs" / "a.jsonl"},
      {fs::path("rel/./x/.."), std::nullopt, dir_ / "rel" / "t_dataset.jsonl"},
      {fs::path("~"), std::nullopt, dir_ / "~" / "t_dataset.jsonl"},  // no tilde expansion here
  };
  for (const auto& c : cases) {
    Record result = run_rowsmith("T", 2, c.cwd, c.output);
    EXPECT_EQ(result["path"], c.expected.string());
    EXPECT_EQ(read_back(c.expected), result["rows"]);
  }
}

TEST_F(Rowsmith, LinkedBaseFolderIsResolved) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  EXPECT_EQ(run_rowsmith("T", 1, dir_ / "link")["path"], (dir_ / "real" / "t_dataset.jsonl").string());
  EXPECT_EQ(default_output_path("Big Data", fs::path("link")), dir_ / "real" / "big_data_dataset.jsonl");
  EXPECT_EQ(default_output_path("Big Data"), dir_ / "big_data_dataset.jsonl");
}

TEST_F(Rowsmith, OutputThroughALinkWhoseTargetIsGoneWritesTheTarget) {
  // The link points into a folder that does not exist, so the write has to follow the link and
  // create store.
  fs::create_symlink(dir_ / "store" / "set.jsonl", dir_ / "latest.jsonl");
  Record result = run_rowsmith("T", 2, std::nullopt, std::string("latest.jsonl"));
  EXPECT_EQ(result["path"], (dir_ / "store" / "set.jsonl").string());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "latest.jsonl"))) << "the link is kept";
  EXPECT_EQ(read_back(dir_ / "latest.jsonl"), result["rows"]);
}

TEST_F(Rowsmith, WritingTwiceKeepsOnlyTheSecondDataset) {
  run_rowsmith("T", 9, std::nullopt, std::string("d.jsonl"));
  Record second = run_rowsmith("U", 2, std::nullopt, std::string("d.jsonl"));
  // Nine lines were there before, so appending would give 11 and overwriting without cutting the
  // file would leave old lines behind.
  EXPECT_EQ(lines_of(slurp(dir_ / "d.jsonl")).size(), 2u);
  EXPECT_EQ(read_back(dir_ / "d.jsonl"), second["rows"]);
}

TEST_F(Rowsmith, ReplacingAFileKeepsItsPermissions) {
  dir_.write("private.jsonl", "old\n");
  // Owner-only access is narrower than the usual default, so a new file put in its place with
  // default permissions would show.
  fs::permissions(dir_ / "private.jsonl", fs::perms::owner_read | fs::perms::owner_write);
  run_rowsmith("T", 1, std::nullopt, std::string("private.jsonl"));
  EXPECT_EQ(fs::status(dir_ / "private.jsonl").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Rowsmith, FailedWritesLeaveNoPartialFile) {
  dir_.write("keep.jsonl", "old\n");
  // The first row is complete and the second lacks response, so a writer that worked row by row
  // would already have changed the file.
  Record rows = Record::parse(R"([{"instruction": "a", "response": "b"}, {"instruction": "c"}])");
  EXPECT_THROW(write_dataset_jsonl("keep.jsonl", rows), KeyError);
  EXPECT_EQ(slurp(dir_ / "keep.jsonl"), "old\n");
  EXPECT_THROW(write_dataset_jsonl("fresh.jsonl", rows), KeyError);
  EXPECT_FALSE(fs::exists(dir_ / "fresh.jsonl"));

  // A folder in the place of the output file, and further down a plain file where a parent folder
  // is needed: both must fail.
  fs::create_directories(dir_ / "taken.jsonl");
  EXPECT_ANY_THROW(run_rowsmith("T", 1, std::nullopt, std::string("taken.jsonl")));
  dir_.write("file", "");
  EXPECT_ANY_THROW(run_rowsmith("T", 1, dir_ / "file" / "sub"));
  std::vector<std::string> left;
  // The full listing also catches temporary files left by a failed write. It is sorted because
  // directory iteration has no fixed order.
  for (const auto& entry : fs::directory_iterator(dir_.path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"file", "keep.jsonl", "taken.jsonl"}));
}

TEST_F(Rowsmith, OperationsTakeTheDocumentedArgumentNames) {
  host::Session s;
  // The count is passed as text and the topic has a double space, so both are normalised on the
  // way.
  Record result = host::call("rowsmith", "run_rowsmith",
                             {{"topic", "Big  Data"}, {"count", "3"}, {"cwd", (dir_ / "o").string()}}, s);
  EXPECT_EQ(result["path"], (dir_ / "o" / "big_data_dataset.jsonl").string());
  EXPECT_EQ(result["count"], 3);
  EXPECT_EQ(host::call("rowsmith", "generate_topic_rows", {{"topic", "x"}}, s).size(), 5u);
  EXPECT_EQ(host::call("rowsmith", "default_output_path", {{"topic", "Q&A: Tips!"}}, s),
            (dir_ / "qa_tips_dataset.jsonl").string());
  EXPECT_EQ(host::call("rowsmith", "_slug", {{"topic", "Q&A: Tips!"}}, s), "qa_tips");
  EXPECT_EQ(host::call("rowsmith", "write_dataset_jsonl", {{"path", "w.jsonl"}, {"rows", result["rows"]}}, s),
            (dir_ / "w.jsonl").string());
  EXPECT_EQ(read_back(dir_ / "w.jsonl"), result["rows"]);
  EXPECT_THROW(host::call("rowsmith", "run_rowsmith", {{"count", 1}}, s), TypeError);
}

}  // namespace
}  // namespace tarnix::engine::rowsmith
