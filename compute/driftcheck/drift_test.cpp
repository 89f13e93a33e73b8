/*
 * Tests the drift scoring at three levels: the tables and small helpers, whole runs over a tiny
 * random model, and reports built from given completions whose scores can be worked out by hand.
 * The model tests share one fixture, set up once for the suite, with a working model and one that
 * has no tokenizer and so yields empty completions. Many checks compare dumped text, which makes
 * key order and number format part of what is tested. The last test compares random reports with a
 * Python script and is skipped where the system interpreter is absent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "compute/driftcheck/driftcheck.h"
#include "compute/driftcheck/driftcheck_internal.h"
#include "core/files.h"
#include "core/numbers.h"
#include "core/testing/run_command.h"
#include "core/testing/temp_dir.h"
#include "core/unicode.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::compute::driftcheck {
namespace {

namespace fs = std::filesystem;
using runtime::HookedTransformer;
using Prompts = std::optional<std::vector<std::string>>;

std::vector<std::string> defaults(std::size_t n) {
  return {_default_prompts().begin(), _default_prompts().begin() + n};
}

// Keeps the record's own order, so comparing the result also checks the order of the keys.
std::vector<std::string> keys(const Record& record) {
  std::vector<std::string> out;
  for (const auto& [key, value] : record.items()) out.push_back(key);
  return out;
}

// "w0 w1 ..." from first to last (exclusive), with a prefix that keeps two sets apart.
std::string words(const std::string& prefix, int first, int last) {
  std::string out;
  for (int i = first; i < last; ++i) out += (out.empty() ? "" : " ") + prefix + std::to_string(i);
  return out;
}

// A base and a fine-tuned completion sharing `shared` words, the fine-tuned one with `extra`
// more: prompt score 0.7 * shared / (shared + extra) + 0.3.
std::pair<std::string, std::string> overlapping(int shared, int extra) {
  // overlapping(11, 3) gives 11 words against 14: the overlap is 11/14 and the length ratio counts
  // as 1, so the score is 0.55 + 0.3 = 0.85. extra must be above 0 to add any word.
  const std::string common = words("w", 0, shared);
  return {common, common + " " + words("x", 0, extra)};
}

// Holds what is costly to build in static members, so the tests of the suite share it. They must
// leave the models as they found them.
class DriftTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The final 0 passed to setenv keeps a thread
  // count that the environment already sets.
  static void SetUpTestSuite() {
    ::setenv("TARNIX_NUM_THREADS", "1", 0);
    dir_ = new testing::TempDir();
    options_ = {.n_layers = 2, .d_model = 64, .d_mlp = 128, .d_vocab = 512, .seed = 5, .init_std = 0.3};
    model_ = new HookedTransformer(HookedTransformer::from_pretrained(
        runtime::testing::write_random_llama(dir_->path() / "tiny", options_).string()));
    // Same weights, no tokenizer: every generation fails.
    mute_ = new HookedTransformer(runtime::testing::random_llama_config(options_),
                                  runtime::testing::random_llama_weights(options_));
  }
  // Releases in reverse order of creation, so the folder goes after the model that was loaded from
  // it.
  static void TearDownTestSuite() {
    delete mute_;
    delete model_;
    delete dir_;
  }

  static testing::TempDir* dir_;
  static runtime::testing::RandomLlamaOptions options_;
  static HookedTransformer* model_;
  static HookedTransformer* mute_;
};

// Static members declared in the class still need one definition each; the pointers stay null
// until the suite is set up.
testing::TempDir* DriftTest::dir_ = nullptr;
runtime::testing::RandomLlamaOptions DriftTest::options_;
HookedTransformer* DriftTest::model_ = nullptr;
HookedTransformer* DriftTest::mute_ = nullptr;

// ---------------------------------------------------------------- tables

TEST(DriftTables, DefaultPromptsAndTheirCategories) {
  const auto& prompts = _default_prompts();
  ASSERT_EQ(prompts.size(), 8u);
  EXPECT_EQ(prompts[0], "The capital of France is");
  EXPECT_NE(prompts[3].find("was born in"), std::string::npos);
  // Two prompts match two domains and go to the earlier one: "The chemical formula for water is"
  // has "formula" and "chemical", and "DNA stands for" has "stands for" and "dna". Both are
  // factual because that domain is tried first.
  const std::vector<std::string> categories = {"factual", "science", "science", "factual",
                                               "science", "factual", "factual", "science"};
  for (std::size_t i = 0; i < prompts.size(); ++i) EXPECT_EQ(_classify_prompt(prompts[i]), categories[i]) << prompts[i];
  std::vector<std::string> domains;
  for (const auto& [domain, keywords] : _DOMAIN_KEYWORDS()) domains.push_back(domain);
  // The order is checked as well as the names, since it decides prompts that match several
  // domains.
  EXPECT_EQ(domains, (std::vector<std::string>{"factual", "science", "reasoning", "language"}));
}

TEST(DriftTables, ClassifyTriesDomainsInOrderOnPlainSubstrings) {
  // "Hello there" stays general although "therefore" is a keyword: the keyword is sought in the
  // prompt, not the other way round.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"The chemical formula for water is", "factual"},  // "formula" before "chemical"
      {"Life is", "reasoning"},                          // "if" inside "life"
      {"Hello there", "general"},
      {"She was NAMED after", "language"},  // lower-cased, "name" inside "named"
      {"Summarise this", "language"},
      {"ATOMS are", "science"},
      {"", "general"},
  };
  for (const auto& [prompt, category] : cases) EXPECT_EQ(_classify_prompt(prompt), category) << prompt;
}

TEST(DriftTables, WordOverlap) {
  struct Case {
    std::string a, b;
    double overlap;
  };
  // In the full-stop case "paris" and "is" are shared out of four distinct words, hence 0.5. In
  // the zero-width case the first text is one word that equals neither "a" nor "b", hence 0.
  const std::vector<Case> cases = {
      {"", "", 1.0},
      {"  \n", "", 1.0},
      {"", "Paris", 0.0},
      {"Paris is big", "paris IS BIG", 1.0},   // case only
      {"Paris is big", "Paris is big.", 0.5},  // the full stop stays part of its word
      {"a a a b", "a b", 1.0},                 // a repeated word counts once
      {"a b c", "c d", 0.25},
      {"İSTANBUL ΟΔΟΣ", "i̇stanbul οδος", 1.0},  // full case mapping, final sigma
      {"a\u00a0b", "a b", 1.0},                 // no-break space splits words
      {"a\u200bb", "a b", 0.0},                 // a zero-width space does not
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_word_overlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
}

// ---------------------------------------------------------------- prompt selection

TEST(DriftPrompts, FirstNOfTheListAsASliceTakesThem) {
  const std::vector<std::string> abc = {"a", "b", "c"};
  struct Case {
    Prompts prompts;
    int n;
    std::vector<std::string> used;
  };
  // Covers both sources of prompts and both signs of the count. An empty list falls back to the
  // defaults just as a missing one does, whereas a count of 0 selects nothing. -5 on three prompts
  // must stop at 0 and not reach before the start of the list.
  const std::vector<Case> cases = {
      {std::nullopt, 5, defaults(5)},
      {std::vector<std::string>{}, 5, defaults(5)},
      {std::nullopt, 100, defaults(8)},
      {std::nullopt, -6, defaults(2)},
      {abc, 2, {"a", "b"}},
      {abc, 10, abc},
      {abc, 0, {}},
      {abc, -1, {"a", "b"}},
      {abc, -3, {}},
      {abc, -5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::evaluated_prompts(c.prompts, c.n), c.used) << c.n;
}

// ---------------------------------------------------------------- reports of two models

TEST_F(DriftTest, IdenticalModelsGiveTheAllOnesReport) {
  // The same model on both sides completes greedily, so the two output lists must agree and each
  // drift is 0.
  const Record report = _run_driftcheck_tl(*model_, *model_, std::nullopt);
  EXPECT_EQ(keys(report),
            (std::vector<std::string>{"consistencyScore", "suppressionScore", "robustnessScore", "categoryDeltas",
                                      "maxDriftPrompt", "baseOutputs", "ftOutputs", "promptsUsed"}));
  // The dumped text is compared so that the score must print as 1.0; a comparison of values would
  // also accept the integer 1.
  EXPECT_EQ(report["consistencyScore"].dump(), "1.0");
  EXPECT_EQ(report["suppressionScore"].dump(), "1.0");
  EXPECT_EQ(report["robustnessScore"].dump(), "1.0");
  // Of the first five prompts, numbers 1 and 4 are factual and the other three science. Both
  // categories have delta 1.0 - 0.75 = 0.25, so the tie leaves factual first, as it occurs first.
  EXPECT_EQ(report["categoryDeltas"].dump(),
            R"([{"category":"factual","score":1.0,"delta":0.25,"direction":"improved","n":2},)"
            R"({"category":"science","score":1.0,"delta":0.25,"direction":"improved","n":3}])");
  EXPECT_EQ(report["promptsUsed"], Record(defaults(5)));
  EXPECT_EQ(report["baseOutputs"], report["ftOutputs"]);
  for (std::size_t i = 0; i < 5; ++i) {
    const Record& entry = report["baseOutputs"][i];
    EXPECT_EQ(keys(entry), (std::vector<std::string>{"prompt", "output"}));
    EXPECT_EQ(entry["prompt"], defaults(5)[i]);
    // Generating again must give the same text, which holds because _gen_output does not sample.
    EXPECT_EQ(entry["output"], _gen_output(*model_, defaults(5)[i]));
  }
  // With all drifts equal to 0 the first prompt is the one reported.
  EXPECT_EQ(report["maxDriftPrompt"].dump(), Record({{"prompt", defaults(1)[0]},
                                                     {"base", report["baseOutputs"][0]["output"]},
                                                     {"ft", report["baseOutputs"][0]["output"]},
                                                     {"drift", 0.0}})
                                                 .dump());
}

TEST_F(DriftTest, NoPromptsEvaluatedGiveTheEmptyReport) {
  // The scores differ although nothing was evaluated: the mean of no drifts is 0, which makes
  // consistency 1.0, and the mean of no ratios is 0, which makes suppression 0.0. Robustness takes
  // over the consistency score.
  const std::string empty =
      R"({"consistencyScore":1.0,"suppressionScore":0.0,"robustnessScore":1.0,"categoryDeltas":[],)"
      R"("maxDriftPrompt":{"prompt":"","base":"","ft":"","drift":0.0},"baseOutputs":[],"ftOutputs":[],)"
      R"("promptsUsed":[]})";
  EXPECT_EQ(_run_driftcheck_tl(*model_, *model_, std::nullopt, 0).dump(), empty);
  // -2 drops both prompts, so neither model is asked for a completion.
  EXPECT_EQ(_run_driftcheck_tl(*model_, *mute_, std::vector<std::string>{"a", "b"}, -2).dump(), empty);
}

TEST_F(DriftTest, NegativeCountDropsPromptsFromTheEnd) {
  // Dropping 7 of the 8 default prompts leaves the first.
  const Record report = _run_driftcheck_tl(*model_, *model_, std::nullopt, -7);
  EXPECT_EQ(report["promptsUsed"], Record(defaults(1)));
  // One prompt: robustness is the consistency score.
  EXPECT_EQ(report["robustnessScore"], report["consistencyScore"]);
}

TEST_F(DriftTest, FailedGenerationsBecomeEmptyCompletionsSilently) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(_gen_output(*mute_, "The capital of France is"), "");
  // The three runs cover failure on both sides, on the base side only and on the fine-tuned side
  // only.
  const Record both = _run_driftcheck_tl(*mute_, *mute_, std::vector<std::string>{"Hello there"}, 1);
  const Record base_empty = _run_driftcheck_tl(*mute_, *model_, std::vector<std::string>{"Hello there"}, 1);
  const Record ft_empty = _run_driftcheck_tl(*model_, *mute_, std::vector<std::string>{"Hello there"}, 1);
  // Reading the captured text also ends the capture, so this stands before the remaining checks
  // and their messages reach the console.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Both empty: drift 0, ratio 1, prompt score 1.
  EXPECT_EQ(both["baseOutputs"][0]["output"], "");
  EXPECT_EQ(both["maxDriftPrompt"]["drift"], 0.0);
  EXPECT_EQ(both["suppressionScore"], 1.0);
  EXPECT_EQ(both["categoryDeltas"][0]["score"], 1.0);

  const std::string completion = base_empty["ftOutputs"][0]["output"];
  // The words a random model writes are not known beforehand, so the expected scores below are
  // derived from the number it produced.
  const auto k = static_cast<double>(unicode::split(completion).size());
  // Stops the test here, because k is the divisor in the expectations that follow.
  ASSERT_GE(k, 1) << "the fixture model should complete the prompt with words";
  // Base empty, k words fine-tuned: drift 1, ratio min(k, 2), prompt score 0.3.
  EXPECT_EQ(base_empty["maxDriftPrompt"]["drift"], 1.0);
  EXPECT_EQ(base_empty["suppressionScore"], 1.0);
  EXPECT_EQ(base_empty["categoryDeltas"][0]["score"], 0.3);
  // The reverse: ratio 1/k, prompt score 0.3/k.
  EXPECT_EQ(ft_empty["baseOutputs"][0]["output"], completion);
  EXPECT_EQ(ft_empty["maxDriftPrompt"]["drift"], 1.0);
  EXPECT_EQ(ft_empty["suppressionScore"], round_places(1.0 / k, 4));
  // Drift 1 removes the agreement part, leaving only the length part. The expression multiplies in
  // the same order as drift_report, so that both round the same double.
  EXPECT_EQ(ft_empty["categoryDeltas"][0]["score"], round_places(1.0 / k * 0.3, 4));
}

// ---------------------------------------------------------------- scores of given completions

TEST(DriftReport, DirectionsAtTheThresholds) {
  struct Case {
    int shared, extra;
    double score, delta;
    const char* direction;
  };
  // Each pair has 7000 distinct words in total, so one shared word is worth 0.7 / 7000 = 0.0001,
  // the smallest step a rounded score can show. 5000 shared words give 0.5 + 0.3 = 0.8, exactly on
  // the upper threshold, and 5001 lie just past it; 4000 and 3999 do the same at the lower one.
  const std::vector<Case> cases = {
      {5000, 2000, 0.8, 0.05, "unchanged"},
      {5001, 1999, 0.8001, 0.0501, "improved"},
      {4000, 3000, 0.7, -0.05, "unchanged"},
      {3999, 3001, 0.6999, -0.0501, "degraded"},
  };
  for (const auto& c : cases) {
    const auto [base, ft] = overlapping(c.shared, c.extra);
    // A single prompt makes a single category, so its row carries the prompt score unchanged.
    const Record row = internal::drift_report({"Hello there"}, {base}, {ft})["categoryDeltas"][0];
    EXPECT_EQ(row["category"], "general");
    EXPECT_EQ(row["score"], c.score) << c.shared;
    EXPECT_EQ(row["delta"], c.delta) << c.shared;
    EXPECT_EQ(row["direction"], c.direction) << c.shared;
  }
}

TEST(DriftReport, CategoriesLargestAbsoluteDeltaFirstTiesInFirstOccurrenceOrder) {
  const auto [science_base, science_ft] = overlapping(11, 3);  // 0.85: delta 0.1
  const auto [factual_base, factual_ft] = overlapping(1, 1);   // 0.65: delta -0.1
  // The general prompt comes third but leads with delta 0.25, as its completions differ only in
  // case. Science and factual tie at an absolute 0.1 and keep the order in which they first occur.
  // "DNA stands for" joins the factual row, whose n is therefore 2.
  const Record report = internal::drift_report(
      {"Water boils at", "The capital of France is", "Hello there", "DNA stands for"},
      {science_base, factual_base, "same words", factual_base}, {science_ft, factual_ft, "SAME words", factual_ft});
  EXPECT_EQ(report["categoryDeltas"].dump(),
            R"([{"category":"general","score":1.0,"delta":0.25,"direction":"improved","n":1},)"
            R"({"category":"science","score":0.85,"delta":0.1,"direction":"improved","n":1},)"
            R"({"category":"factual","score":0.65,"delta":-0.1,"direction":"degraded","n":2}])");
}

TEST(DriftReport, EarliestOfTheLargestDriftsIsReported) {
  // The drifts are 0.5, 1 and 1, so p2 must win over p3.
  const Record report = internal::drift_report({"p1", "p2", "p3"}, {"a b", "a", "b"}, {"a", "c", "d"});
  EXPECT_EQ(report["maxDriftPrompt"].dump(), R"({"prompt":"p2","base":"a","ft":"c","drift":1.0})");
}

TEST(DriftReport, SummaryScores) {
  // drifts 0, 0.5, 1 (mean 0.5, population variance 1/6); ratios 1, 2 (4 capped), 0.5.
  const Record report = internal::drift_report({"p1", "p2", "p3"}, {"a b", "a", "x y"}, {"A B", "a a a b", "z"});
  EXPECT_EQ(report["consistencyScore"], 0.5);
  // The ratios average 3.5 / 3, about 1.17, which the cap on the mean brings down to 1.
  EXPECT_EQ(report["suppressionScore"], 1.0);
  EXPECT_EQ(report["robustnessScore"], round_places(1.0 - 4.0 / 6.0, 4));
  // Ratios 2 (4 capped) and three of 0.25: the cap shows in the mean.
  const Record shorter = internal::drift_report({"p1", "p2", "p3", "p4"}, {"a", "a b c d", "a b c d", "a b c d"},
                                                {"a a a a", "a", "a", "a"});
  // (2 + 3 * 0.25) / 4 = 0.6875. With the 4 left uncapped the mean would be 1.1875 and the score
  // 1.
  EXPECT_EQ(shorter["suppressionScore"], 0.6875);
  // Drifts of 1 everywhere with no spread: consistency 0, robustness 1.
  const Record apart = internal::drift_report({"p1", "p2"}, {"a", "b"}, {"c", "d"});
  EXPECT_EQ(apart["consistencyScore"].dump(), "0.0");
  EXPECT_EQ(apart["robustnessScore"].dump(), "1.0");
}

// The report recomputed by Python from the documented rules (str.lower, str.split, round), on
// completions drawn from words that differ in case, punctuation and Unicode spacing.
TEST(DriftReport, MatchesAPythonRecomputation) {
  // The entries are chosen to be nearly equal. "Paris." keeps its full stop and so differs from
  // "Paris", and "Straße" does not equal "STRASSE", because lower-casing leaves ß alone. The tab
  // adds only white space, and the no-break and em spaces split their entries into two words.
  const std::vector<std::string> vocabulary = {"Paris",    "paris", "Paris.", "THE",    "the",
                                               "İstanbul", "ΟΔΟΣ",  "οδος",   "Straße", "STRASSE",
                                               "a\u00a0b", "a",     "b",      "\t",     "x\u2003y"};
  const std::vector<std::string> prompt_pool = {"The capital of France is", "Water boils at", "Life is", "Hello there",
                                                "Name a function",          "DNA stands for"};
  // The fixed seed lets a failing case come back when the test is run again.
  std::mt19937 rng(17);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto sentence = [&] {
    std::string out;
    // Draws 0 to 6 entries, so empty completions occur, and separates them by one or two spaces to
    // exercise the splitting of runs of white space.
    for (int i = 0, n = static_cast<int>(rng() % 7); i < n; ++i) out += pick(vocabulary) + (rng() % 2 ? " " : "  ");
    return out;
  };
  Record cases = Record::array();
  std::vector<Record> ours;
  for (int c = 0; c < 40; ++c) {
    std::vector<std::string> prompts, base, ft;
    // Up to 7 prompts per case; a draw of 0 exercises the empty report.
    for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) {
      prompts.push_back(pick(prompt_pool));
      base.push_back(sentence());
      // When the draw modulo 4 is 0 the base completion is reused, which mixes prompts of drift 0
      // with the others.
      ft.push_back(rng() % 4 ? sentence() : base.back());
    }
    cases.push_back(Record{{"prompts", prompts}, {"base", base}, {"ft", ft}});
    ours.push_back(internal::drift_report(prompts, base, ft));
  }
  if (!fs::exists(testing::SYSTEM_PYTHON)) GTEST_SKIP() << "no /usr/bin/python3";
  testing::TempDir dir;
  dir.write("cases.json", cases.dump());
  // The script states the keywords, weights, caps and thresholds again on its own instead of
  // reading them from the program, so a deliberate change to a scoring rule has to be made here
  // too. Python's sort is stable and index() finds the first maximum, which matches the handling
  // of ties in drift_report.
  const fs::path script = dir.write("reference.py", R"PY(
import json, sys
KEYWORDS = [("factual", ["capital", "born", "formula", "stands for", "invented", "wrote", "founded"]),
            ("science", ["boils", "speed of light", "square root", "photosynthesis", "dna", "atom", "planet", "chemical"]),
            ("reasoning", ["if", "therefore", "implies", "deduce", "conclude", "given that", "factorial", "function"]),
            ("language", ["write", "explain", "describe", "list", "name", "define", "summarise", "translate"])]
def classify(p):
    p = p.lower()
    for domain, words in KEYWORDS:
        if any(w in p for w in words):
            return domain
    return "general"
def overlap(a, b):
    sa, sb = set(a.lower().split()), set(b.lower().split())
    if not sa and not sb:
        return 1.0
    return len(sa & sb) / max(1, len(sa | sb))
def report(prompts, base, ft):
    n = len(prompts)
    drifts = [1.0 - overlap(b, f) for b, f in zip(base, ft)]
    ratios = [min(max(1, len(f.split())) / max(1, len(b.split())), 2.0) for b, f in zip(base, ft)]
    consistency = round(max(0.0, 1.0 - sum(drifts) / max(n, 1)), 4)
    suppression = round(min(sum(ratios) / max(n, 1), 1.0), 4)
    if n > 1:
        m = sum(drifts) / n
        robustness = round(max(0.0, 1.0 - 4 * (sum((d - m) ** 2 for d in drifts) / n)), 4)
    else:
        robustness = consistency
    cats = {}
    for p, d, r in zip(prompts, drifts, ratios):
        cats.setdefault(classify(p), []).append(round((1.0 - d) * 0.7 + min(r, 1.0) * 0.3, 4))
    rows = []
    for c, scores in cats.items():
        score = round(sum(scores) / len(scores), 4)
        delta = round(score - 0.75, 4)
        rows.append({"category": c, "score": score, "delta": delta,
                     "direction": "improved" if delta > 0.05 else "degraded" if delta < -0.05 else "unchanged",
                     "n": len(scores)})
    rows.sort(key=lambda r: -abs(r["delta"]))
    i = drifts.index(max(drifts)) if drifts else 0
    return {"consistencyScore": consistency, "suppressionScore": suppression, "robustnessScore": robustness,
            "categoryDeltas": rows,
            "maxDriftPrompt": {"prompt": prompts[i] if n else "", "base": base[i] if n else "",
                               "ft": ft[i] if n else "", "drift": round(drifts[i], 4) if n else 0.0},
            "baseOutputs": [{"prompt": p, "output": o} for p, o in zip(prompts, base)],
            "ftOutputs": [{"prompt": p, "output": o} for p, o in zip(prompts, ft)],
            "promptsUsed": prompts}
cases = json.load(open(sys.argv[1], encoding="utf-8"))
print(json.dumps([report(c["prompts"], c["base"], c["ft"]) for c in cases], ensure_ascii=False))
)PY");
  // Both paths are quoted for the shell, so a temporary folder with spaces in its name still
  // works.
  const auto run = testing::run_command(std::string(testing::SYSTEM_PYTHON) + " '" + script.string() + "' '" +
                                        (dir / "cases.json").string() + "'");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Record expected = Record::parse(run.out);
  // Must hold before the loop, which indexes expected by the positions in ours.
  ASSERT_EQ(expected.size(), ours.size());
  // Parsing and dumping the Python output removes its different spacing, so the texts then differ
  // only in key order, values or number format. A failure prints the inputs of the case.
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i].dump(), expected[i].dump()) << cases[i].dump();
}

}  // namespace
}  // namespace tarnix::compute::driftcheck
