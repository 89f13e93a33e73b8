/*
 * Checks the generator's records, errors, file names and file contents, both through the C++
 * functions and through host::call. Each test runs in a temporary folder that the fixture makes
 * the working folder, so relative paths and defaults land under dir_. Expected texts are written
 * out in full, so a change to a template, a key order or the indentation shows up here.
 */
#include "engine/twinsmith/twinsmith.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/testing/temp_dir.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::twinsmith {
namespace {

using tarnix::testing::slurp;

class Twinsmith : public ::testing::Test {
 protected:
  // The order of these two members matters: cwd_ is built from dir_.path(), and members are
  // destroyed in reverse, so cwd_ goes before the folder it points to.
  tarnix::testing::TempDir dir_;
  tarnix::testing::WorkingFolder cwd_{dir_.path()};
};

// Keeps the record's own key order, so comparing with a vector checks the order of the keys as
// well as their names.
std::vector<std::string> keys_of(const Record& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

TEST_F(Twinsmith, DefaultsWriteEightPairsNamedAfterTopicAndMode) {
  Record result = run_twinsmith("Machine Learning");
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"topic", "mode", "count", "path", "pairs"}));
  EXPECT_EQ(result["mode"], "pairs");
  EXPECT_EQ(result["count"], 8);
  // The doubled "pairs" is right: the first is the mode, the second belongs to the fixed
  // "_pairs.json" ending.
  EXPECT_EQ(result["path"], (dir_ / "machine_learning_pairs_pairs.json").string());
  EXPECT_EQ(result["pairs"][0], Record({{"anchor", "What is Machine Learning?"},
                                        {"positive", "Machine Learning is a subject area with core concepts, "
                                                     "examples, and practical applications."}}));
  EXPECT_EQ(Record::parse(slurp(dir_ / "machine_learning_pairs_pairs.json")), result["pairs"]);
}

TEST_F(Twinsmith, ModesAreLowerCasedAndNothingElse) {
  struct Case {
    std::string mode, normalised, file;
  };
  // The file name carries the normalised mode, because run_twinsmith lower-cases it before it asks
  // for the default path.
  const std::vector<Case> cases = {
      {"TRIPLET", "triplet", "t_triplet_pairs.json"},
      {"", "pairs", "t_pairs_pairs.json"},
      {"SimCSE", "simcse", "t_simcse_pairs.json"},
  };
  for (const auto& c : cases) {
    Record result = run_twinsmith("T", 2, c.mode);
    EXPECT_EQ(result["mode"], c.normalised);
    EXPECT_EQ(fs::path(result["path"].get<std::string>()).filename(), c.file);
  }
  // Surrounding white space and near misses are refused alike; "pairs\n" shows that a trailing
  // line break is not trimmed.
  for (std::string bad : {" pairs", "pair", "triplets", "pairs\n"}) {
    try {
      generate_embed_pairs("T", 2, bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "mode must be pairs, triplet, or simcse");
    }
  }
}

TEST_F(Twinsmith, EachModeHasItsKeys) {
  // Sixteen records go through the eight templates twice, so the wrap-around is covered too.
  for (const auto& record : generate_embed_pairs("T", 16, "simcse")) {
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"anchor", "positive"}));
    EXPECT_EQ(record["anchor"], record["positive"]);
  }
  for (const auto& record : generate_embed_pairs("T", 16, "pairs"))
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"anchor", "positive"}));
  for (const auto& record : generate_embed_pairs("T", 16, "triplet"))
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"anchor", "positive", "negative"}));
  // Index 7 is the last template, which catches a cycle that is one entry short.
  EXPECT_EQ(generate_embed_pairs("T", 8, "simcse")[7]["anchor"], "Research on T continues to evolve.");
}

// Pairs repeat every 8 records and negatives every 5, so a whole record repeats only after 40,
// their least common multiple.
TEST_F(Twinsmith, TripletNegativesCycleEveryFiveAndRecordsEveryForty) {
  Record t = generate_embed_pairs("Machine Learning", 64, "triplet");
  EXPECT_EQ(t[0]["negative"], "This passage is about automotive repair, not Machine Learning.");
  // The sixth subject is the first one again, since 5 % 5 = 0.
  const std::vector<std::string> subjects = {"automotive repair", "French cuisine", "ocean navigation",
                                             "software debugging", "classical music theory", "automotive repair"};
  for (std::size_t i = 0; i < subjects.size(); ++i)
    EXPECT_EQ(t[i]["negative"], "This passage is about " + subjects[i] + ", not Machine Learning.");
  EXPECT_EQ(t[8]["anchor"], t[0]["anchor"]);
  EXPECT_EQ(t[8]["positive"], t[0]["positive"]);
  // Record 8 reuses pair 0, but 8 % 5 = 3 gives it the fourth negative.
  EXPECT_EQ(t[8]["negative"], "This passage is about software debugging, not Machine Learning.");
  EXPECT_EQ(t[40], t[0]);
  // No index from 1 to 39 is divisible by both 8 and 5, so each of these differs from record 0 in
  // its pair or its negative.
  for (std::size_t i = 1; i < 40; ++i) EXPECT_NE(t[i], t[0]) << i;
}

TEST_F(Twinsmith, ChecksFailInOrderBeforeAnythingIsCreated) {
  struct Case {
    std::string topic;
    Record count;
    std::string mode, kind, message;
  };
  // The first two cases hold more than one bad argument, so the message proves which check ran
  // first. Text that is no number is a ValueError, while null is a TypeError.
  const std::vector<Case> cases = {
      {"  ", 8, "bad", "ValueError", "topic is required"},
      {"T", "many", "bad", "ValueError", "mode must be pairs, triplet, or simcse"},
      {"T", "many", "pairs", "ValueError", "count must be a whole number, got 'many'"},
      {"T", nullptr, "pairs", "TypeError", "count must be a number or a text, got null"},
  };
  for (const auto& c : cases) {
    try {
      // The base folder does not exist yet, so any early folder creation would be visible
      // afterwards.
      run_twinsmith(c.topic, c.count, c.mode, dir_ / "new");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(fs::exists(dir_ / "new"));
  }
}

TEST_F(Twinsmith, CountClampAndSlugFallback) {
  EXPECT_EQ(generate_embed_pairs("T", 0).size(), 1u);
  // A negative fraction is clamped to 1 like zero, not refused.
  EXPECT_EQ(generate_embed_pairs("T", -2.5).size(), 1u);
  EXPECT_EQ(generate_embed_pairs("T", 100).size(), 64u);
  // A count given as text is read as a number.
  EXPECT_EQ(generate_embed_pairs("T", "9").size(), 9u);
  EXPECT_EQ(generate_embed_pairs("T").size(), 8u);
  EXPECT_EQ(_slug("???"), "pairs");
  EXPECT_EQ(_slug("Q&A: Tips!"), "qa_tips");
  // Three times "pairs": the fallback slug, the mode and the fixed ending.
  EXPECT_EQ(fs::path(run_twinsmith("???", 1)["path"].get<std::string>()).filename(), "pairs_pairs_pairs.json");
}

// The two bytes C3 A9 are one UTF-8 letter and must reach the file as they are; the quotes are
// still escaped, as JSON requires.
TEST_F(Twinsmith, FileIsAnIndentedArrayWithCharactersUnescaped) {
  // The folder "out" does not exist beforehand, so the write has to create it.
  Record result = run_twinsmith("Caf\xC3\xA9 \"x\"", 1, "simcse", std::nullopt, std::string("out/a.json"));
  EXPECT_EQ(result["path"], (dir_ / "out" / "a.json").string());
  EXPECT_EQ(slurp(dir_ / "out" / "a.json"),
            "[\n"
            "  {\n"
            "    \"anchor\": \"Caf\xC3\xA9 \\\"x\\\" is widely studied across many fields.\",\n"
            "    \"positive\": \"Caf\xC3\xA9 \\\"x\\\" is widely studied across many fields.\"\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(write_pairs_json("empty.json", Record::array()), dir_ / "empty.json");
  EXPECT_EQ(slurp(dir_ / "empty.json"), "[]\n");
}

TEST_F(Twinsmith, DefaultOutputPathPutsTheModeInUnchanged) {
  EXPECT_EQ(default_output_path("Big Data", "TRIPLET"), dir_ / "big_data_TRIPLET_pairs.json");
  // "w" is never created, yet "w/.." must still fold away to dir_.
  EXPECT_EQ(default_output_path("Big Data", "pairs", dir_ / "w" / ".."), dir_ / "big_data_pairs_pairs.json");
}

// The second file is much shorter than the first, so any leftover of the 30 old records would
// break the parse or the comparison.
TEST_F(Twinsmith, ReplacingAFileLeavesOnlyTheNewRecords) {
  run_twinsmith("T", 30, "triplet", std::nullopt, std::string("p.json"));
  Record second = run_twinsmith("U", 2, "pairs", std::nullopt, std::string("p.json"));
  EXPECT_EQ(Record::parse(slurp(dir_ / "p.json")), second["pairs"]);
  // A folder in the place of the output file makes the write fail, and the folder must survive
  // that.
  fs::create_directories(dir_ / "taken.json");
  EXPECT_ANY_THROW(run_twinsmith("T", 1, "pairs", std::nullopt, std::string("taken.json")));
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.json"));
}

TEST_F(Twinsmith, OperationsTakeTheDocumentedArgumentNames) {
  host::Session s;
  // Arguments are bound by name, so their order here is free. The relative "sub" is resolved
  // against the working folder.
  Record result = host::call("twinsmith", "run_twinsmith",
                             {{"topic", "Big Data"}, {"mode", "Triplet"}, {"count", 3}, {"cwd", "sub"}}, s);
  EXPECT_EQ(result["path"], (dir_ / "sub" / "big_data_triplet_pairs.json").string());
  EXPECT_EQ(result["pairs"].size(), 3u);
  // With count and mode left out, the declared defaults give eight records.
  EXPECT_EQ(host::call("twinsmith", "generate_embed_pairs", {{"topic", "x"}}, s).size(), 8u);
  EXPECT_EQ(host::call("twinsmith", "default_output_path", {{"topic", "x"}, {"mode", "simcse"}}, s),
            (dir_ / "x_simcse_pairs.json").string());
  EXPECT_EQ(host::call("twinsmith", "write_pairs_json", {{"path", "w.json"}, {"pairs", result["pairs"]}}, s),
            (dir_ / "w.json").string());
  EXPECT_EQ(host::call("twinsmith", "_slug", {{"topic", "!!"}}, s), "pairs");
}

}  // namespace
}  // namespace tarnix::engine::twinsmith
