/*
 * Checks the tokenizer at three levels: a real Llama-3 folder against known ids, small tokenizers
 * built in memory, and the regex and byte mapping underneath. The Llama-3 tests share one instance
 * loaded for the suite and are skipped when its files are absent. The small ones start from
 * small_tokenizer_json, whose vocabulary gives each byte its own value as id and numbers merged
 * tokens from 256, and then change single entries of that document. Expected ids are mostly looked
 * up by token text, so they do not depend on the numbering. The folder tests write documents to a
 * temporary directory to exercise file handling and errors.
 */
#include "runtime/text/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <tuple>

#include "core/errors.h"
#include "core/testing/temp_dir.h"
#include "runtime/text/byte_level.h"
#include "runtime/text/pretokenize.h"

namespace tarnix::runtime {
namespace {

using Ids = std::vector<std::int64_t>;

// Relative to the source tree given at build time, so the tests do not depend on the working
// directory.
const std::filesystem::path kLlama3Folder =
    std::filesystem::path(TARNIX_SOURCE_DIR) / ".cache/testdata/llama3_1/package/models";

// The Split pattern of Llama-3's tokenizer.json.
constexpr std::string_view kLlama3Pattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// ---------------------------------------------------------------- the real Llama-3 tokenizer

class Llama3Tokenizer : public ::testing::Test {
 protected:
  // Loaded once for the suite, since parsing a full-size tokenizer.json for each test would be
  // slow. Without the file the pointer stays null.
  static void SetUpTestSuite() {
    if (std::filesystem::exists(kLlama3Folder / "tokenizer.json")) {
      tokenizer_ = new Tokenizer(Tokenizer::from_folder(kLlama3Folder));
    }
  }
  static void TearDownTestSuite() {
    // Deleting null is harmless, so this also works when nothing was loaded.
    delete tokenizer_;
    tokenizer_ = nullptr;
  }
  // Skipping in SetUp keeps the test body from running, which is what makes the dereference in tok
  // valid.
  void SetUp() override {
    if (!tokenizer_) GTEST_SKIP() << "No Llama-3 tokenizer at " << kLlama3Folder << " (scripts/setup fetches it)";
  }
  // Const access only, so that no test can change the instance the others share.
  const Tokenizer& tok() const { return *tokenizer_; }
  static Tokenizer* tokenizer_;
};

Tokenizer* Llama3Tokenizer::tokenizer_ = nullptr;

// Text and ids are compared in both directions, so ids must be the exact encoding without BOS.
struct KnownCase {
  std::string text;
  Ids ids;
};

// Ids without BOS, from the reference tokenizer; each also decodes back to its text.
const std::vector<KnownCase> kKnownCases = {
    {"grabbed", {59312, 2788}},
    {" grabbed", {30418}},
    {"           grabbed", {1881, 30418}},
    {"\n", {198}},
    {" \n", {720}},
    {"\ttabs\t\t\t\tout here", {3324, 3518, 573, 14294, 1618}},
    {"ax\n####\nboo", {710, 198, 71050, 34093}},
    {"This is a test sentence.", {2028, 374, 264, 1296, 11914, 13}},
    {"\xE9\x95\x87", {104643}},                                                      // a CJK character in the vocabulary
    {"\xF0\x9F\xA6\x99", {9468, 99, 247}},                                           // the llama emoji, three byte tokens
    {"\xF0\x9F\xA6\x99\xEA\x99\x8A", {9468, 99, 247, 166, 247, 232}},                // emoji then U+A64A
    {"\xEA\x99\x8A\xF0\x9F\xA6\x99", {166, 247, 232, 9468, 99, 247}},
    {"Hello world!", {9906, 1917, 0}},
    {"Hello world", {9906, 1917}},
    {" Hello world", {22691, 1917}},
    {"3333333", {8765, 8765, 18}},
    {"", {}},
};

// The digits show the effect of the pattern: \p{N}{1,3} cuts "3333333" into "333", "333" and "3",
// hence {8765, 8765, 18}. The decoding half uses the configured clean-up, so a text added to the
// table must not have a blank before punctuation, or it would not come back unchanged.
TEST_F(Llama3Tokenizer, KnownTextsEncodeToTheirIdsAndDecodeBack) {
  for (const auto& c : kKnownCases) {
    EXPECT_EQ(tok().encode(c.text, false), c.ids) << "text: \"" << c.text << "\"";
    EXPECT_EQ(tok().decode(c.ids), c.text) << "ids of \"" << c.text << "\"";
  }
}

// Covers in one text what the short cases test singly: phonetic letters, dashes, an emoji, digit
// groups, brackets and quotes, with merges that depend on their neighbours.
TEST_F(Llama3Tokenizer, LongMixedTextMatchesTheReference) {
  const std::string text =
      "The llama (/\xCB\x88l\xC9\x91\xCB\x90m\xC9\x99/; \xF0\x9F\xA6\x99Spanish pronunciation: [\xCB\x88\xCA\x8E" "ama]) "
      "(Lama glama) is a domesticated South American camelid, widely used as a meat and pack animal by Andean "
      "cultures since the Pre-Columbian era. Llamas are social animals and live with others as a herd. Their wool "
      "is soft and contains only a small amount of lanolin.[2] Llamas can learn simple tasks after a few "
      "repetitions. When using a pack, they can carry about 25 to 30% of their body weight for 8 to 13 km "
      "(5\xE2\x80\x93" "8 miles).[3] The name llama (in the past also spelled \"lama\" or \"glama\") was adopted by "
      "European settlers from native Peruvians.[4] The ancestors of llamas are thought to have originated from the "
      "Great Plains of North America about 40 million years ago, and subsequently migrated to South America about "
      "three million years ago during the Great American Interchange. By the end of the last ice age "
      "(10,000\xE2\x80\x93" "12,000 years ago), camelids were extinct in North America.[3] As of 2007, there were "
      "over seven million llamas and alpacas in South America and over 158,000 llamas and "
      "100,000\xEA\x99\x8A\xF0\x9F\xA6\x99 alpacas, descended from progenitors imported late in the 20th century, "
      "in the United States and Canada.[5] In Aymara mythology, llamas are important beings. The Heavenly Llama is "
      "said to drink water from the ocean and urinates as it rains.[6] According to Aymara eschatology, llamas will "
      "return to the water springs and lagoons where they come from at the end of time.[6]";
  const Ids expected = {
      791, 94776, 47325, 135, 230, 75, 133, 239, 135, 238, 76, 99638, 14, 26, 11410, 99, 247, 62897, 71722, 25,
      510, 135, 230, 134, 236, 3105, 2526, 320, 43, 3105, 2840, 3105, 8, 374, 264, 13018, 660, 4987, 3778, 50252,
      307, 11, 13882, 1511, 439, 264, 13339, 323, 3854, 10065, 555, 1628, 5420, 27833, 2533, 279, 5075, 7813,
      1152, 13464, 11639, 13, 445, 24705, 300, 527, 3674, 10099, 323, 3974, 449, 3885, 439, 264, 59213, 13, 11205,
      39640, 374, 8579, 323, 5727, 1193, 264, 2678, 3392, 315, 31791, 37737, 8032, 17, 60, 445, 24705, 300, 649,
      4048, 4382, 9256, 1306, 264, 2478, 86066, 13, 3277, 1701, 264, 3854, 11, 814, 649, 6920, 922, 220, 914, 311,
      220, 966, 4, 315, 872, 2547, 4785, 369, 220, 23, 311, 220, 1032, 13437, 320, 20, 4235, 23, 8931, 94638, 18,
      60, 578, 836, 94776, 320, 258, 279, 3347, 1101, 68918, 330, 81101, 1, 477, 330, 6200, 3105, 909, 574, 18306,
      555, 7665, 61107, 505, 10068, 3700, 12328, 5493, 8032, 19, 60, 578, 38618, 315, 9507, 29189, 527, 3463, 311,
      617, 44853, 505, 279, 8681, 63911, 315, 4892, 5270, 922, 220, 1272, 3610, 1667, 4227, 11, 323, 28520, 73691,
      311, 4987, 5270, 922, 2380, 3610, 1667, 4227, 2391, 279, 8681, 3778, 5783, 3455, 13, 3296, 279, 842, 315,
      279, 1566, 10054, 4325, 320, 605, 11, 931, 4235, 717, 11, 931, 1667, 4227, 705, 50252, 3447, 1051, 69918,
      304, 4892, 5270, 8032, 18, 60, 1666, 315, 220, 1049, 22, 11, 1070, 1051, 927, 8254, 3610, 9507, 29189, 323,
      453, 46051, 300, 304, 4987, 5270, 323, 927, 220, 11286, 11, 931, 9507, 29189, 323, 220, 1041, 11, 931, 166,
      247, 232, 9468, 99, 247, 453, 46051, 300, 11, 58842, 505, 84360, 12170, 25973, 3389, 304, 279, 220, 508,
      339, 9478, 11, 304, 279, 3723, 4273, 323, 7008, 8032, 20, 60, 763, 362, 1631, 5169, 59492, 11, 9507, 29189,
      527, 3062, 23837, 13, 578, 88150, 445, 81101, 374, 1071, 311, 7172, 3090, 505, 279, 18435, 323, 4433, 258,
      988, 439, 433, 62555, 8032, 21, 60, 10771, 311, 362, 1631, 5169, 1560, 9884, 2508, 11, 9507, 29189, 690,
      471, 311, 279, 3090, 42242, 323, 326, 6438, 2439, 1405, 814, 2586, 505, 520, 279, 842, 315, 892, 8032, 21,
      60};
  EXPECT_EQ(tok().encode(text, false), expected);
  // The last argument turns the clean-up off, so the comparison is with the exact text.
  EXPECT_EQ(tok().decode(expected, false, false), text);
}

// The template runs even over an empty list of ids, which is why "" still gives BOS. The first
// call also checks that add_special_tokens is true by default.
TEST_F(Llama3Tokenizer, AddSpecialTokensPutsBosInFront) {
  EXPECT_EQ(tok().encode("I"), (Ids{128000, 40}));
  EXPECT_EQ(tok().encode("I", false), (Ids{40}));
  EXPECT_EQ(tok().encode(""), (Ids{128000}));
  EXPECT_EQ(tok().encode("Hello world"), (Ids{128000, 9906, 1917}));
}

// add_special_tokens decides only about the template. Special tokens written in the text are
// matched either way, which is why false still gives 128000 here.
TEST_F(Llama3Tokenizer, SpecialTokensInTheTextEncodeToTheirIds) {
  EXPECT_EQ(tok().encode("<|begin_of_text|>", false), (Ids{128000}));
  EXPECT_EQ(tok().encode("<|eot_id|>", false), (Ids{128009}));
  // A BOS written in the text is kept as well as the one the template adds.
  EXPECT_EQ(tok().encode("<|begin_of_text|>Hello world"), (Ids{128000, 128000, 9906, 1917}));
  const std::string text =
      "<|start_header_id|>This text has special tokens<|eot_id|> in the middle of it.<|end_header_id|><|eot_id|>";
  // The text between two special tokens is encoded as a stretch of its own, and the blank after
  // <|eot_id|> must survive in it for the decoded text to be equal.
  const Ids ids = {128006, 2028, 1495, 706, 3361, 11460, 128009, 304, 279, 6278, 315, 433, 13, 128007, 128009};
  EXPECT_EQ(tok().encode(text, false), ids);
  EXPECT_EQ(tok().decode(ids), text);
}

TEST_F(Llama3Tokenizer, OnlyRealSpecialTokensAreMatched) {
  // This file names reserved special tokens 0 to 250; near misses are ordinary text.
  std::string text;
  Ids ids;
  // One, two and three digits, with values on both sides of each change in length, since names
  // that share a beginning are the ones a matcher could confuse.
  for (int n : {0, 9, 10, 19, 53, 99, 100, 178, 199, 200, 246, 247}) {
    std::string name = "<|reserved_special_token_" + std::to_string(n) + "|>";
    text += name;
    // The ids are looked up and not computed, because they are not a fixed distance from the
    // number: 0 is 128002, but 247 is 128252. The dereference requires the name to exist.
    ids.push_back(*tok().token_to_id(name));
  }
  EXPECT_EQ(ids.front(), 128002);
  EXPECT_EQ(ids.back(), 128252);
  // Three names have a leading zero and two have numbers above 250. They adjoin, so together they
  // form one stretch of ordinary text.
  text += "<|reserved_special_token_00|><|reserved_special_token_09|><|reserved_special_token_010|>"
          "<|reserved_special_token_251|><|reserved_special_token_666|>";
  const Ids near_misses = {27, 91, 52202, 42729, 6594, 62, 410, 91, 1822, 91, 52202, 42729, 6594, 62, 2545, 91,
                           1822, 91, 52202, 42729, 6594, 62, 7755, 91, 1822, 91, 52202, 42729, 6594, 62, 13860, 91,
                           1822, 91, 52202, 42729, 6594, 62, 10943, 91, 29};
  ids.insert(ids.end(), near_misses.begin(), near_misses.end());
  // Real names again after the near misses, to show that matching picks up where the ordinary text
  // ends.
  text += "<|reserved_special_token_248|><|reserved_special_token_249|><|reserved_special_token_250|>";
  ids.insert(ids.end(), {128253, 128254, 128255});
  EXPECT_EQ(tok().encode(text, false), ids);
  EXPECT_EQ(tok().decode(ids), text);
}

// Special tokens are shown by default and left out with the second argument. When every id is
// skipped the result is the empty string.
TEST_F(Llama3Tokenizer, DecodeShowsOrSkipsSpecialTokens) {
  const Ids ids = {128000, 2028, 374, 264, 1296, 11914, 13, 128001};
  EXPECT_EQ(tok().decode(ids), "<|begin_of_text|>This is a test sentence.<|end_of_text|>");
  EXPECT_EQ(tok().decode(ids, true), "This is a test sentence.");
  EXPECT_EQ(tok().decode({128006}), "<|start_header_id|>");
  EXPECT_EQ(tok().decode({128009}, true), "");
}

TEST_F(Llama3Tokenizer, DecodeReplacesIncompleteCharacters) {
  // The emoji's tokens hold two bytes, one and one: an unfinished character is one replacement
  // character however many of its bytes are there, and the bytes join again when all are.
  EXPECT_EQ(tok().decode({9468}), "\xEF\xBF\xBD");
  EXPECT_EQ(tok().decode({9468, 99}), "\xEF\xBF\xBD");
  // Here the lead byte is missing, so the two bytes belong to no common character and each is
  // replaced on its own.
  EXPECT_EQ(tok().decode({99, 247}), "\xEF\xBF\xBD\xEF\xBF\xBD") << "continuation bytes alone";
  EXPECT_EQ(tok().decode({9468, 99, 247}), "\xF0\x9F\xA6\x99");
}

// Four replacements apply to the one text: " ,", " !", " 's" and " .". The ids are the same for
// both calls, which shows that the clean-up belongs to decoding and loses nothing in the ids.
TEST_F(Llama3Tokenizer, DecodeCleansUpSpacesAsConfigured) {
  const std::string text = "Hello , world ! It 's here .";
  Ids ids = tok().encode(text, false);
  EXPECT_TRUE(tok().clean_up_tokenization_spaces());
  EXPECT_EQ(tok().decode(ids), "Hello, world! It's here.");
  EXPECT_EQ(tok().decode(ids, false, false), text);
}

// The values that the configuration files supply. A single eos id means that the generation config
// adds none that differs from the configured one.
TEST_F(Llama3Tokenizer, ConfigurationComesFromTheFolder) {
  EXPECT_EQ(tok().bos_token_id(), 128000);
  EXPECT_EQ(tok().eos_token_id(), 128009);
  EXPECT_EQ(tok().eos_token_ids(), (Ids{128009}));
  EXPECT_EQ(tok().bos_token(), "<|begin_of_text|>");
  EXPECT_EQ(tok().eos_token(), "<|eot_id|>");
  EXPECT_EQ(tok().padding_side(), "right");
  EXPECT_EQ(tok().vocab_size(), 128256);
  // rfind with position 0 can match only at the start, so this tests that the template begins with
  // the given text.
  EXPECT_EQ(tok().chat_template().rfind("{% set loop_messages = messages %}", 0), 0u);
}

// Both lookups use the form stored in the vocabulary, where the leading blank of " grabbed" is
// U+0120.
TEST_F(Llama3Tokenizer, TokensAndIdsMapBothWays) {
  EXPECT_EQ(tok().token_to_id("<|eot_id|>"), 128009);
  EXPECT_EQ(tok().token_to_id("\xC4\xA0grabbed"), 30418);  // "Ġgrabbed"
  EXPECT_EQ(tok().token_to_id("not a token at all"), std::nullopt);
  EXPECT_EQ(tok().id_to_token(30418), "\xC4\xA0grabbed");
  EXPECT_EQ(tok().id_to_token(128009), "<|eot_id|>");
  // The first id past the vocabulary, equal to vocab_size, and below a negative one: both must
  // throw and not index a table.
  EXPECT_THROW(tok().id_to_token(128256), IndexError);
  EXPECT_THROW(tok().id_to_token(-1), IndexError);
}

TEST_F(Llama3Tokenizer, ChatTemplateRendersWithTheConfiguredBos) {
  // The content has blanks around it and a line end, and the expected text shows the template
  // trimming them.
  Record messages = Record::array({{{"role", "user"}, {"content", " Hi there \n"}}});
  const std::string text = tok().apply_chat_template(messages, true);
  EXPECT_EQ(text,
            "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nHi there<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");
  // The rendered text already starts with BOS, so it is encoded without special tokens; otherwise
  // BOS would appear twice.
  Ids ids = tok().encode(text, false);
  EXPECT_EQ(Ids(ids.begin(), ids.begin() + 5), (Ids{128000, 128006, 882, 128007, 271}));
  // Without the generation prompt nothing else in this conversation contains the word, so its
  // absence shows that no assistant header was written.
  EXPECT_EQ(tok().apply_chat_template(messages, false).find("assistant"), std::string::npos);
}

TEST_F(Llama3Tokenizer, LongRunsEncodeAndDecodeBack) {
  // One pre-token of 200000 blanks, one of letters, one of digits' groups, one of punctuation.
  for (const std::string& text : {std::string(200000, ' ') + "x", std::string(200000, 'a'),
                                  std::string(200000, '7'), std::string(200000, '!')}) {
    Ids ids = tok().encode(text, false);
    // Fewer ids than half the bytes shows that merging really took place. The digits have the
    // tightest margin by construction: groups of at most three make 66667 pieces of 200000 digits,
    // against a limit of 100000.
    EXPECT_LT(ids.size(), text.size() / 2);
    EXPECT_EQ(tok().decode(ids, false, false), text);
  }
}

// Backs the promise that encode may run in several threads at once on one instance.
TEST_F(Llama3Tokenizer, ThreadsEncodingAtOnceAgree) {
  std::string text;
  // The multiplier gives words with varied digits, from word0 to word2367781, so the threads work
  // on many different pieces and not on one repeated piece.
  for (int i = 0; i < 300; ++i) text += "word" + std::to_string(i * 7919) + " llamas\n\t" + std::to_string(i) + "! ";
  const Ids expected = tok().encode(text);
  // Sized before the threads start, so that the elements do not move while they are written.
  std::vector<Ids> results(4);
  std::vector<std::thread> threads;
  // Capturing r by reference captures the element it refers to, so each thread writes a slot of
  // its own and needs no lock.
  for (auto& r : results) threads.emplace_back([&] { r = tok().encode(text); });
  // All threads must be finished before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST_F(Llama3Tokenizer, InvalidUtf8IsRejected) {
  // A lead byte that announces a second byte which never comes.
  EXPECT_THROW(tok().encode("abc\xC3"), ValueError);
  EXPECT_THROW(tok().encode("\xED\xA0\x80"), ValueError);  // a surrogate
}

// ---------------------------------------------------------------- small tokenizers built here

// The byte-level character of each byte.
std::string mapped(std::string_view bytes) {
  std::string out;
  byte_level::append_mapped(bytes, out);
  return out;
}

// Gives byte b the id b, so "h" is 104 and "!" is 33, and numbers the extra tokens from 256 in the
// order given.
Record byte_level_vocab(const std::vector<std::string>& extra) {
  Record vocab = Record::object();
  // Going through unsigned values 0 to 255 and casting to char last covers the bytes above 127 as
  // well. The key is the mapped character, since a raw byte from 128 up would not be valid UTF-8
  // by itself.
  for (int b = 0; b < 256; ++b) vocab[mapped(std::string(1, static_cast<char>(b)))] = b;
  // The right side of an assignment is evaluated first, so size does not yet count the new token
  // and the first extra one receives 256.
  for (const auto& token : extra) vocab[token] = static_cast<std::int64_t>(vocab.size());
  return vocab;
}

// The array form of a merge, for which the tokens need not be free of blanks.
Record pair(const std::string& a, const std::string& b) { return Record::array({a, b}); }

// A GPT-2-style byte-level tokenizer: "hello" and " world" merge fully.
Record small_tokenizer_json(bool merges_as_pairs) {
  // The stored form of a blank, used wherever a token begins with one.
  const std::string G = mapped(" ");
  std::vector<std::pair<std::string, std::string>> merges = {
      {"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}, {G, "w"}, {"o", "r"}, {G + "w", "or"}, {"l", "d"},
      {G + "wor", "ld"}};
  // Each merge's result must itself be in the vocabulary, so the tokens are derived from the
  // merges. In order they become "he" 256, "ll" 257, "hell" 258, "hello" 259, and so on up to the
  // mapped " world" at 264.
  std::vector<std::string> extra;
  Record merge_list = Record::array();
  for (const auto& [a, b] : merges) {
    extra.push_back(a + b);
    // Both forms carry the same merges in the same order, so the flag must not change any id.
    merge_list.push_back(merges_as_pairs ? pair(a, b) : Record(a + " " + b));
  }
  Record vocab = byte_level_vocab(extra);
  // 256 bytes and 9 merged tokens make 265, so <s> is 265, </s> is 266 and <tag> is 267.
  auto next_id = static_cast<std::int64_t>(vocab.size());
  Record added = Record::array({
      {{"id", next_id}, {"content", "<s>"}, {"special", true}, {"normalized", false}},
      {{"id", next_id + 1}, {"content", "</s>"}, {"special", true}, {"normalized", false}},
      {{"id", next_id + 2}, {"content", "<tag>"}, {"special", false}, {"normalized", true}},
  });
  // Spells out many options with null, false or their default, as real files do, so loading it
  // also checks that such values are accepted. The pair template is empty because only "single" is
  // read.
  return {
      {"version", "1.0"},
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", Record::array({{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                                  {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
        {"pair", Record::array()},
        {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", Record::array({next_id})}, {"tokens", Record::array({"<s>"})}}}}}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model", {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"fuse_unk", false},
                 {"byte_fallback", false}, {"ignore_merges", false}, {"vocab", vocab}, {"merges", merge_list}}},
  };
}

// Throws and does not assert, because the gtest assertions that end a test need a function
// returning void. The exception fails the test and names the token.
std::int64_t id_in(const Tokenizer& t, const std::string& token) {
  auto id = t.token_to_id(token);
  if (!id) throw std::runtime_error("no token " + token);
  return *id;
}

// "hello world!" becomes "hello", " world" and "!", and the first two merge to one token each. The
// expected ids are looked up once and used for both tokenizers, so the test also requires that
// they number their tokens alike.
TEST(SmallTokenizer, MergesAsStringsOrPairsGiveTheSameIds) {
  Tokenizer strings = Tokenizer::from_json(small_tokenizer_json(false));
  Tokenizer pairs = Tokenizer::from_json(small_tokenizer_json(true));
  const std::string G = mapped(" ");
  const Ids expected = {id_in(pairs, "hello"), id_in(pairs, G + "world"), id_in(pairs, "!")};
  EXPECT_EQ(pairs.encode("hello world!", false), expected);
  EXPECT_EQ(strings.encode("hello world!", false), expected);
  EXPECT_EQ(pairs.decode(expected), "hello world!");
}

TEST(SmallTokenizer, TemplateAddsBosAndSpecialTokensCanBeSkipped) {
  Tokenizer t = Tokenizer::from_json(small_tokenizer_json(true));
  const std::int64_t bos = id_in(t, "<s>"), eos = id_in(t, "</s>"), tag = id_in(t, "<tag>");
  EXPECT_EQ(t.encode("hello"), (Ids{bos, id_in(t, "hello")}));
  // An empty text has no pieces, and the template supplies the only id.
  EXPECT_EQ(t.encode(""), (Ids{bos}));
  Ids ids = t.encode("hello<tag></s>", false);
  // Both tokens are matched with add_special_tokens false, the special one and the ordinary one.
  EXPECT_EQ(ids, (Ids{id_in(t, "hello"), tag, eos}));
  EXPECT_EQ(t.decode(ids), "hello<tag></s>");
  EXPECT_EQ(t.decode(ids, true), "hello<tag>") << "a non-special added token stays";
  // <tag> has the largest id, eos + 1, and the size is one past it: 268 for eos 266.
  EXPECT_EQ(t.vocab_size(), eos + 2);
}

TEST(SmallTokenizer, Gpt2PatternSplitsContractionsAndBlanks) {
  Tokenizer t = Tokenizer::from_json(small_tokenizer_json(true));
  const std::string G = mapped(" ");
  // Pieces: "it", "'s", "  " (blanks before a word keep one for it), " world".
  Ids ids = t.encode("it's   world", false);
  // No merge covers the letters of "it" or the contraction, so these pieces fall apart into single
  // bytes. The two blanks that stand alone stay two tokens, and the third has merged into "
  // world".
  EXPECT_EQ(ids, (Ids{id_in(t, "i"), id_in(t, "t"), id_in(t, "'"), id_in(t, "s"), id_in(t, G), id_in(t, G),
                      id_in(t, G + "world")}));
  EXPECT_EQ(t.decode(ids), "it's   world");
}

// The builder swaps in a vocabulary of the bytes plus "ab", "bc" and "abc", so that just the order
// of the merges and the flag differ between the three tokenizers.
TEST(SmallTokenizer, LowerRankMergesFirstAndIgnoreMergesTakesWholeWords) {
  auto build = [](std::vector<std::pair<std::string, std::string>> merges, bool ignore_merges) {
    Record doc = small_tokenizer_json(true);
    Record list = Record::array();
    for (const auto& [a, b] : merges) list.push_back(pair(a, b));
    doc["model"]["vocab"] = byte_level_vocab({"ab", "bc", "abc"});
    doc["model"]["merges"] = list;
    doc["model"]["ignore_merges"] = ignore_merges;
    doc["added_tokens"] = Record::array();
    // Without the template, encode with its default argument adds no BOS, and the expected ids can
    // be written bare.
    doc["post_processor"] = nullptr;
    return Tokenizer::from_json(doc);
  };
  Tokenizer bc_first = build({{"b", "c"}, {"a", "b"}}, false);
  // The pair that comes first in the list wins although it stands further right. Once "bc" is
  // merged there is no "b" left for "ab", and "a" with "bc" has no merge.
  EXPECT_EQ(bc_first.encode("abc"), (Ids{id_in(bc_first, "a"), id_in(bc_first, "bc")}));
  Tokenizer ab_first = build({{"a", "b"}, {"b", "c"}}, false);
  EXPECT_EQ(ab_first.encode("abc"), (Ids{id_in(ab_first, "ab"), id_in(ab_first, "c")}));
  // No merge reaches "abc", but it is in the vocabulary.
  Tokenizer whole = build({{"a", "b"}, {"b", "c"}}, true);
  EXPECT_EQ(whole.encode("abc"), (Ids{id_in(whole, "abc")}));
  // The shortcut applies to a pre-token as a whole. "abcabc" is not in the vocabulary, so it goes
  // through the merges, and "abc" inside it is not found.
  EXPECT_EQ(whole.encode("abcabc"), (Ids{id_in(whole, "ab"), id_in(whole, "c"), id_in(whole, "ab"), id_in(whole, "c")}));
}

TEST(SmallTokenizer, RepeatedPairsMergeLeftmostFirst) {
  Record doc = small_tokenizer_json(true);
  // Replaces the vocabulary only. The added tokens keep ids from 265, beyond the 257 entries now
  // there, which loading accepts because 4 * (257 + 3) + 1024 = 2064 is still above them.
  doc["model"]["vocab"] = byte_level_vocab({"aa"});
  doc["model"]["merges"] = Record::array({pair("a", "a")});
  Tokenizer t = Tokenizer::from_json(doc);
  const std::int64_t a = id_in(t, "a"), aa = id_in(t, "aa");
  // Overlapping pairs are taken from the left: in "aaa" the pair at 0 uses up the middle letter
  // and the last one is left over. With five letters the pairs are at 0 and 2.
  EXPECT_EQ(t.encode("aaa", false), (Ids{aa, a}));
  EXPECT_EQ(t.encode("aaaaa", false), (Ids{aa, aa, a}));
}

// One added token for each rule: stripping blanks, matching whole words, and choosing among tokens
// with a common beginning.
TEST(SmallTokenizer, AddedTokenOptions) {
  Record doc = small_tokenizer_json(true);
  // Numbered from the end of the vocabulary, as the tokens replaced here were.
  auto next_id = static_cast<std::int64_t>(doc["model"]["vocab"].size());
  doc["added_tokens"] = Record::array({
      {{"id", next_id}, {"content", "<m>"}, {"special", true}, {"lstrip", true}, {"rstrip", true}},
      {{"id", next_id + 1}, {"content", "ab"}, {"special", false}, {"single_word", true}},
      {{"id", next_id + 2}, {"content", "<x"}, {"special", true}},
      {{"id", next_id + 3}, {"content", "<xy>"}, {"special", true}},
  });
  Tokenizer t = Tokenizer::from_json(doc);
  const std::string G = mapped(" ");
  // Looked up once, because it stands on both sides of <m>. If the blanks were not stripped, ids
  // for them would appear in between.
  const Ids hello = {id_in(t, "hello")};
  // lstrip and rstrip take the blanks on both sides.
  EXPECT_EQ(t.encode("hello  <m>  hello", false), (Ids{hello[0], next_id, hello[0]}));
  // single_word: only where no word character touches it.
  EXPECT_EQ(t.encode("x ab y", false),
            (Ids{id_in(t, "x"), id_in(t, G), next_id + 1, id_in(t, G), id_in(t, "y")}));
  // The "x" touches "ab", so the added token is not matched. The model then sees plain letters,
  // and no merge joins "a" and "b".
  EXPECT_EQ(t.encode("xab", false), (Ids{id_in(t, "x"), id_in(t, "a"), id_in(t, "b")}));
  // Longest of those starting at one place.
  EXPECT_EQ(t.encode("<xy><x", false), (Ids{next_id + 3, next_id + 2}));
}

TEST(SmallTokenizer, PrefixSpaceAndLiteralRemovedSplit) {
  Record doc = small_tokenizer_json(true);
  // The order matters: the blank is added after the split, so each of the two words gets its own.
  // Added before it, only the first would have one.
  doc["pre_tokenizer"] = {
      {"type", "Sequence"},
      {"pretokenizers", Record::array({
          {{"type", "Split"}, {"pattern", {{"String", "--"}}}, {"behavior", "Removed"}, {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", false}},
      })}};
  Tokenizer t = Tokenizer::from_json(doc);
  const std::string G = mapped(" ");
  // The literal "--" is gone from the ids because the split removes it, and both words end up as
  // the same token.
  EXPECT_EQ(t.encode("world--world", false), (Ids{id_in(t, G + "world"), id_in(t, G + "world")}));
}

// Runs one text through three settings: no unknown token, an unknown token, and an unknown token
// with neighbours fused.
TEST(SmallTokenizer, UnknownCharactersBecomeUnkOrAreDropped) {
  // Without a byte-level pre-tokenizer the model sees characters as they are.
  Record doc = small_tokenizer_json(true);
  doc["pre_tokenizer"] = nullptr;
  // With a null decoder the token texts are joined with blanks, which the decode check below
  // relies on.
  doc["decoder"] = nullptr;
  doc["post_processor"] = nullptr;
  doc["added_tokens"] = Record::array();
  // Four entries replace the byte vocabulary, so U+00E9 has no token in it.
  doc["model"]["vocab"] = {{"a", 0}, {"b", 1}, {"ab", 2}, {"<unk>", 3}};
  doc["model"]["merges"] = Record::array({"a b"});
  // Dropped characters leave their neighbours side by side, free to merge.
  Tokenizer dropping = Tokenizer::from_json(doc);
  // The two unknown characters vanish, "a" and "b" become neighbours, and their merge gives the
  // single id 2.
  EXPECT_EQ(dropping.encode("a\xC3\xA9\xC3\xA9" "b"), (Ids{2}));
  doc["model"]["unk_token"] = "<unk>";
  Tokenizer unk = Tokenizer::from_json(doc);
  // One unknown id per character, not per byte: two characters of two bytes each give two. They
  // also keep "a" and "b" apart, so nothing merges.
  EXPECT_EQ(unk.encode("a\xC3\xA9\xC3\xA9" "b"), (Ids{0, 3, 3, 1}));
  EXPECT_EQ(unk.decode({0, 3, 1}), "a <unk> b") << "without a decoder, tokens join with blanks";
  doc["model"]["fuse_unk"] = true;
  Tokenizer fused = Tokenizer::from_json(doc);
  // A run of unknown characters now gives one id, and still separates the letters.
  EXPECT_EQ(fused.encode("a\xC3\xA9\xC3\xA9" "b"), (Ids{0, 3, 1}));
  // Text without unknown characters is not affected by the option.
  EXPECT_EQ(fused.encode("ab"), (Ids{2}));
}

// Three sources in turn: a tokenizer config together with a generation config, a generation config
// alone, and neither.
TEST(SmallTokenizer, ConfigurationFromTheConfigDocuments) {
  // The two tokens use the two accepted notations, a map with content and a plain string. The
  // default template is second in its list, so taking the first one would fail the test.
  Record config = {{"bos_token", {{"content", "<s>"}, {"__type", "AddedToken"}}},
                   {"eos_token", "</s>"},
                   {"padding_side", "left"},
                   {"chat_template", Record::array({{{"name", "tool_use"}, {"template", "T"}},
                                                    {{"name", "default"}, {"template", "D"}}})}};
  Tokenizer t = Tokenizer::from_json(small_tokenizer_json(true), config, {{"eos_token_id", Record::array({7, 8})}});
  const std::int64_t eos = id_in(t, "</s>");
  EXPECT_EQ(t.bos_token_id(), id_in(t, "<s>"));
  EXPECT_EQ(t.bos_token(), "<s>");
  // The configured token leads and the generation config's ids follow in their own order.
  EXPECT_EQ(t.eos_token_ids(), (Ids{eos, 7, 8}));
  EXPECT_EQ(t.eos_token_id(), eos);
  EXPECT_EQ(t.padding_side(), "left");
  t.set_padding_side("right");
  EXPECT_EQ(t.padding_side(), "right");
  EXPECT_THROW(t.set_padding_side("middle"), ValueError);
  // The rejected value must not have changed the side set before it.
  EXPECT_EQ(t.padding_side(), "right");
  EXPECT_EQ(t.chat_template(), "D");
  EXPECT_FALSE(t.clean_up_tokenization_spaces());

  // Only a generation config: its ids, and the texts of those tokens.
  Tokenizer g = Tokenizer::from_json(small_tokenizer_json(true), nullptr, {{"bos_token_id", 104}, {"eos_token_id", 33}});
  // In this vocabulary an id below 256 is the byte itself, so 104 is "h" and 33 is "!". Their
  // texts are found through the ids, since no config names them.
  EXPECT_EQ(g.bos_token_id(), 104);
  EXPECT_EQ(g.bos_token(), "h");
  EXPECT_EQ(g.eos_token_ids(), (Ids{33}));
  EXPECT_EQ(g.eos_token(), "!");
  EXPECT_EQ(g.padding_side(), "right");

  Tokenizer none = Tokenizer::from_json(small_tokenizer_json(true));
  EXPECT_EQ(none.bos_token_id(), std::nullopt);
  EXPECT_EQ(none.eos_token_id(), std::nullopt);
  EXPECT_EQ(none.bos_token(), "");
  EXPECT_EQ(none.chat_template(), "");
  // A missing template is an error and not an empty rendering.
  EXPECT_THROW(none.apply_chat_template(Record::array({{{"role", "user"}, {"content", "hi"}}})), ValueError);
}

// Apart from the first two cases, each document is the working one with one entry replaced, so the
// error can only come from that entry.
TEST(SmallTokenizer, BadDocumentsGiveClearErrors) {
  auto with = [](const char* key, Record value) {
    Record doc = small_tokenizer_json(true);
    doc[key] = std::move(value);
    return doc;
  };
  // The same as with, for a key one level down in the model.
  auto with_model = [](const char* key, Record value) {
    Record doc = small_tokenizer_json(true);
    doc["model"][key] = std::move(value);
    return doc;
  };
  const std::vector<std::pair<std::string, Record>> cases = {
      {"no model", Record{{"version", "1.0"}}},
      {"not an object", Record::array({1, 2})},
      {"WordPiece", with_model("type", "WordPiece")},
      {"a normalizer", with("normalizer", {{"type", "NFC"}})},
      {"a Metaspace pre-tokenizer", with("pre_tokenizer", {{"type", "Metaspace"}})},
      {"a bad pattern", with("pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(?<"}}}, {"behavior", "Isolated"}})},
      {"a merge outside the vocabulary", with_model("merges", Record::array({"q zz"}))},
      {"a merge of three parts", with_model("merges", Record::array({"h e l"}))},
      {"a vocabulary id that is text", with_model("vocab", {{"a", "zero"}})},
      {"byte fallback", with_model("byte_fallback", true)},
      {"a WordPiece decoder", with("decoder", {{"type", "WordPiece"}})},
      {"a Bert post-processor", with("post_processor", {{"type", "BertProcessing"}})},
  };
  for (const auto& [name, doc] : cases) {
    // The name is printed on failure, since all cases share this one line.
    EXPECT_THROW(Tokenizer::from_json(doc), ValueError) << name;
  }
  // The tokenizer document is valid here, so the error comes from the configuration.
  EXPECT_THROW(Tokenizer::from_json(small_tokenizer_json(true), {{"padding_side", "middle"}}), ValueError);
}

// Ids that made the loader reserve gigabytes or pass through an undefined conversion: each is a
// ValueError that names the file and the entry, before any table is sized by it.
TEST(SmallTokenizer, HostileIdsAreValueErrorsNamingTheEntry) {
  // Adds one entry beside the real vocabulary, so the bound stays realistic: 266 entries and 3
  // added tokens allow ids below 4 * 269 + 1024 = 2100.
  auto with_vocab_id = [](Record id) {
    Record doc = small_tokenizer_json(true);
    doc["model"]["vocab"]["zz"] = std::move(id);
    return doc;
  };
  // Appended after the three existing tokens, which makes the same total of 269 entries and the
  // same bound.
  auto with_added_id = [](Record id) {
    Record doc = small_tokenizer_json(true);
    doc["added_tokens"].push_back({{"id", std::move(id)}, {"content", "<zz>"}, {"special", true}});
    return doc;
  };
  // Range messages are compared only up to the upper bound, so the cases do not depend on how it
  // is computed. A number written with a fraction is refused even if it is whole, like 2.0, and
  // 2^64 - 1 must be reported as out of range and not wrap round to -1.
  const std::vector<std::tuple<std::string, Record, std::string>> cases = {
      {"vocab id 2^31 - 1", with_vocab_id(2147483647), "vocab entry \"zz\" must be between 0 and "},
      {"vocab id 200,000,000", with_vocab_id(200000000), "vocab entry \"zz\" must be between 0 and "},
      {"vocab id 1e300", with_vocab_id(1e300), "vocab entry \"zz\" must be an integer, not 1e+300"},
      {"vocab id 2.0", with_vocab_id(2.0), "vocab entry \"zz\" must be an integer, not 2.0"},
      {"negative vocab id", with_vocab_id(-1), "vocab entry \"zz\" must be between 0 and "},
      {"vocab id 2^64 - 1", with_vocab_id(UINT64_MAX), "vocab entry \"zz\" must be between 0 and "},
      {"added id 2^63 - 1", with_added_id(INT64_MAX), "added token \"<zz>\" must be between 0 and "},
      {"added id 1e300", with_added_id(1e300), "added token \"<zz>\" must be an integer"},
      {"negative added id", with_added_id(-5), "added token \"<zz>\" must be between 0 and "},
  };
  for (const auto& [name, doc, message] : cases) {
    SCOPED_TRACE(name);
    try {
      // Not EXPECT_THROW, because the text of the message is checked as well. If nothing is
      // thrown, the next line records the failure and the loop goes on.
      Tokenizer::from_json(doc);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("tokenizer.json: " + message), std::string::npos) << e.what();
    }
  }
  // Ids may leave gaps, as long as they stay near the vocabulary's real size.
  Tokenizer sparse = Tokenizer::from_json(with_added_id(1000));
  // 1000 lies far above the 269 entries but below the bound of 2100, so it is accepted, and the
  // size follows the id and not the number of entries.
  EXPECT_EQ(sparse.token_to_id("<zz>"), 1000);
  EXPECT_EQ(sparse.vocab_size(), 1001);
}

// Goes through files, because these documents have to fail while text is being parsed. Deep
// nesting must end in an error and not exhaust the stack, at the top level as well as under a key.
TEST(TokenizerFolder, HostileDocumentsGiveValueErrorsNamingTheFile) {
  testing::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"100,000 nested arrays", std::string(100000, '[') + std::string(100000, ']')},
      {"nested under the model", R"({"model": )" + std::string(1000, '[') + std::string(1000, ']') + "}"},
      {"a number beyond a double", R"({"model": {"vocab": {"a": 1e999}}})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Replaces the file of the previous case, so each document is loaded alone.
    dir.write("tokenizer.json", text);
    try {
      Tokenizer::from_folder(dir.path());
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("tokenizer.json"), std::string::npos) << e.what();
    }
  }
  // From here on tokenizer.json is valid, so the errors come from the generation config.
  dir.write("tokenizer.json", small_tokenizer_json(true).dump());
  dir.write("generation_config.json", R"({"eos_token_id": [2.5]})");
  // An eos id that is no integer stays a TypeError, because ids_of does not convert it as token_id
  // does for vocabulary ids.
  EXPECT_THROW(Tokenizer::from_folder(dir.path()), TypeError);
  // 2^64 - 1 is an integer but does not fit the signed 64-bit ids, hence a ValueError this time.
  dir.write("generation_config.json", R"({"eos_token_id": 18446744073709551615})");
  EXPECT_THROW(Tokenizer::from_folder(dir.path()), ValueError);
}

// The first two cases differ in whether the folder exists, and both give the same error, because
// the check is for tokenizer.json itself.
TEST(TokenizerFolder, MissingOrInvalidFilesGiveClearErrors) {
  testing::TempDir dir;
  EXPECT_THROW(Tokenizer::from_folder(dir / "nowhere"), FileNotFoundError);
  EXPECT_THROW(Tokenizer::from_folder(dir.path()), FileNotFoundError);
  // Cut off after the colon, as an interrupted download might be. The message must say which file
  // is broken.
  dir.write("tokenizer.json", "{\"model\": ");
  try {
    Tokenizer::from_folder(dir.path());
    ADD_FAILURE() << "truncated tokenizer.json was accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("tokenizer.json is not valid JSON"), std::string::npos) << e.what();
  }
  dir.write("tokenizer.json", small_tokenizer_json(true).dump());
  // An optional file may be missing, but one that is there must be readable.
  dir.write("tokenizer_config.json", "not json");
  EXPECT_THROW(Tokenizer::from_folder(dir.path()), ValueError);
}

// Loads a folder twice, first without and then with the separate template file, so the second load
// differs from the first in that file alone.
TEST(TokenizerFolder, ReadsTheThreeDocumentsAndTheJinjaFile) {
  testing::TempDir dir;
  dir.write("tokenizer.json", small_tokenizer_json(false).dump());
  dir.write("tokenizer_config.json", R"({"eos_token": "</s>", "chat_template": "from config"})");
  dir.write("generation_config.json", R"({"eos_token_id": 33})");
  Tokenizer t = Tokenizer::from_folder(dir.path());
  // The config's token comes first, then the generation config's id.
  EXPECT_EQ(t.eos_token_ids(), (Ids{id_in(t, "</s>"), 33}));
  EXPECT_EQ(t.chat_template(), "from config");
  EXPECT_EQ(t.decode(t.encode("hello world", false)), "hello world");
  dir.write("chat_template.jinja", "from file");
  // A new load is needed, since the template is read once while loading. The config still holds
  // its own template, so this shows which one wins.
  EXPECT_EQ(Tokenizer::from_folder(dir.path()).chat_template(), "from file");
}

// ---------------------------------------------------------------- the pieces underneath

TEST(PreTokenizerPattern, BlankMeansUnicodeWhiteSpace) {
  pretokenize::Regex llama(kLlama3Pattern, false);
  // Shared by the three calls below, whose expected counts are for each call's matches alone.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // U+180E is no white space: "!" U+180E "!" is one run of punctuation.
  llama.find_all("!\xE1\xA0\x8E!", spans);
  // U+180E is neither a letter nor a digit nor white space, so the punctuation class takes it
  // together with both marks.
  EXPECT_EQ(spans.size(), 1u);
  // U+00A0 is: it stands apart.
  llama.find_all("!\xC2\xA0!", spans);
  // Three pieces: the mark, the no-break space, the mark. The optional blank in front of
  // punctuation in the pattern is the plain one only, so U+00A0 does not join the second mark.
  EXPECT_EQ(spans.size(), 3u);
  // Lookahead: of three blanks before a word, two stand alone and one joins the word.
  llama.find_all("a   b", spans);
  // The offsets count bytes with the end excluded: "a" is [0, 1), two blanks are [1, 3) and " b"
  // is [3, 5). \s+(?!\S) first takes all three blanks and then gives one back, because a word
  // follows.
  EXPECT_EQ(spans, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 3}, {3, 5}}));
}

TEST(ByteLevel, InvalidBytesBecomeReplacementCharacters) {
  // U+FFFD in UTF-8. How often it appears is the point of the cases: a character that breaks off
  // counts once for the bytes that could still have become one, while a byte that can begin or
  // continue nothing counts by itself.
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"\xC3", R},
      {"\xE2\x82", R},                  // a truncated three-byte character is one maximal subpart
      {"\xF0\x9F\xA6", R},
      {"\xF0\x80", R + R},              // 0x80 cannot follow 0xF0
      {"\xED\xA0\x80", R + R + R},      // a surrogate
      {"a\xFF" "b\xC0\xAF", "a" + R + "b" + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_level::to_valid_utf8(bytes), text);
}

// The mapping must be reversible for all 256 values, or decoding could not restore the text.
TEST(ByteLevel, EveryByteMapsToOneCharacterAndBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string chars = mapped(all);
  // In UTF-8 that character takes two bytes, hence the length of 2. Printable ASCII such as "A"
  // stands for itself, and the blank does not.
  EXPECT_EQ(chars.substr(0, 2), "\xC4\x80") << "byte 0 stands for U+0100";
  EXPECT_EQ(mapped(" "), "\xC4\xA0");
  EXPECT_EQ(mapped("A"), "A");
  std::string back;
  byte_level::append_unmapped(chars, back);
  EXPECT_EQ(back, all);
  // append_unmapped adds to its output, so the result of the first check has to go.
  back.clear();
  byte_level::append_unmapped("<|\xE2\x82\xAC|>", back);  // a character that stands for no byte
  // Such a character is passed through unchanged, which lets the text of an added token survive a
  // byte-level decoder.
  EXPECT_EQ(back, "<|\xE2\x82\xAC|>");
}

}  // namespace
}  // namespace tarnix::runtime
