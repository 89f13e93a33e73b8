/*
 * Tests the trainer end to end on small settings: naming and resuming chunk files, normalisation
 * statistics, training, and reading the results from PyTorch and from lumscope's store. Expected
 * values are rebuilt independently, with full model passes for collected rows and float64
 * arithmetic for statistics and the first training step, and then compared with the files and the
 * printed lines. The fixtures build on one another: Collection sets up a corpus, Statistics writes
 * chunk files by hand and so needs no corpus, and Readers extends Collection with a trained layer.
 * The two counting tests run the full-size defaults as plain arithmetic, without a model or files.
 * Since the trainer resumes from whatever it finds on disk, the tests work in temporary folders
 * and often delete, replace or plant files between calls.
 */
#include "compute/dictforge/dictforge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <limits>
#include <numeric>
#include <tuple>
#include <regex>

#include "compute/dictforge/counting.h"
#include "compute/dictforge/test_support.h"
#include "compute/lumscope/sae_store.h"
#include "compute/lumscope/test_support.h"
#include "compute/sae/sae.h"
#include "core/errors.h"
#include "core/testing/run_command.h"
#include "host/session.h"
#include "runtime/torch_file.h"

namespace tarnix::compute::dictforge {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;

// Drops the folders but keeps the order, so comparisons made through it still check the sorting.
std::vector<std::string> file_names(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(p.filename().string());
  return names;
}

// ------------------------------------------------------------------ names and paths

TEST(Paths, ChunkPathsSortByTextAndKeepLayersApart) {
  tarnix::testing::TempDir tmp;
  TrainerSettings s = tiny_settings(tmp / "sae", tmp / "corpus.jsonl");
  EXPECT_TRUE(chunk_paths(1, s).empty()) << "a missing folder is no error";
  // Thirteen indices, so that text order differs from numeric order: 10, 11 and 12 must come out
  // between 1 and 2.
  for (int i = 0; i <= 12; ++i) tmp.write("sae/acts/chunk_layer1_" + std::to_string(i) + ".pt", "x");
  // Shares the text "chunk_layer1" with layer 1. The underscore after the layer number is what
  // keeps the two layers apart.
  tmp.write("sae/acts/chunk_layer10_0.pt", "x");
  tmp.write("sae/acts/chunk_layer1_3.pt.tmp-1a2b3c4d", "a write cut short");
  tmp.write("sae/acts/norm_layer1.pt", "x");
  // A folder with a perfectly good chunk name. Resuming counts paths, so listing it would make a
  // collection believe it has 100 more rows.
  fs::create_directories(tmp / "sae/acts/chunk_layer1_99.pt");
  EXPECT_EQ(file_names(chunk_paths(1, s)),
            (Lines{"chunk_layer1_0.pt", "chunk_layer1_1.pt", "chunk_layer1_10.pt", "chunk_layer1_11.pt",
                   "chunk_layer1_12.pt", "chunk_layer1_2.pt", "chunk_layer1_3.pt", "chunk_layer1_4.pt",
                   "chunk_layer1_5.pt", "chunk_layer1_6.pt", "chunk_layer1_7.pt", "chunk_layer1_8.pt",
                   "chunk_layer1_9.pt"}));
  EXPECT_EQ(file_names(chunk_paths(10, s)), (Lines{"chunk_layer10_0.pt"}));
  EXPECT_EQ(chunk_paths(1, s).front(), tmp / "sae/acts/chunk_layer1_0.pt");
  EXPECT_EQ(norm_cache_path(3, s), tmp / "sae/acts/norm_layer3.pt");
  EXPECT_EQ(sae_save_path(12, s), tmp / "sae/sae_layer12.pt");
}

TEST(Paths, DefaultsAreTheDocumentedConstants) {
  TrainerSettings s;
  EXPECT_EQ(s.n_features, 32768);
  EXPECT_EQ(s.d_model, 2048);
  EXPECT_EQ(s.batch_size, 4096);
  EXPECT_EQ(s.chunk_size, 100000);
  EXPECT_EQ(s.n_tokens, 2000000);
  // Rows produced by one model pass: 64 positions times 32 sequences.
  EXPECT_EQ(s.seq_len * s.collect_batch, 2048);
  EXPECT_EQ(s.save_every, 2000);
  EXPECT_EQ(s.epochs, 10);
  EXPECT_EQ(s.n_layers, 16);
  EXPECT_EQ(s.lr, 0.0001);
  EXPECT_EQ(s.l1_coeff, 10.0);
  EXPECT_EQ(s.model_name, "meta-llama/Llama-3.2-1B-Instruct");
  EXPECT_EQ(s.sae_dir.filename(), "sae");
  // Ties the default folder to the place of the built library, so this holds only when the test
  // runs against the shared library and not a static build.
  EXPECT_TRUE(fs::exists(s.sae_dir.parent_path() / "libtarnix_dictforge.so")) << s.sae_dir;
  EXPECT_EQ(ACTS_DIR(), SAE_DIR() / "acts");
  EXPECT_EQ(s.acts_dir(), ACTS_DIR());
  // Expects a machine on which LibTorch sees no CUDA device; on one with a GPU DEVICE() would be
  // "cuda".
  EXPECT_EQ(DEVICE(), "cpu");
}

TEST(Paths, HostSettingsMoveFoldersAndSizes) {
  host::Settings given;
  given.set("DICTFORGE_SAE_DIR", "/data/sae");
  given.set("DICTFORGE_CORPUS_ID", "/data/corpus.jsonl");
  given.set("DICTFORGE_N_TOKENS", "4096");
  given.set("DICTFORGE_EPOCHS", "2");
  TrainerSettings s = settings_from(given);
  EXPECT_EQ(s.acts_dir(), "/data/sae/acts");
  EXPECT_EQ(s.corpus_id, "/data/corpus.jsonl");
  EXPECT_EQ(s.n_tokens, 4096);
  EXPECT_EQ(s.epochs, 2);
  // A size that is not set keeps the module's constant even when others are overridden.
  EXPECT_EQ(s.chunk_size, CHUNK_SIZE);
  EXPECT_EQ(settings_from(host::Settings{}).corpus_id, DEFAULT_CORPUS_ID);
  // Zero, a negative number, trailing text, an empty value and a leading blank. The last two show
  // that the whole text must be a number, without trimming or a fallback to the default.
  for (const char* bad : {"0", "-3", "12x", "", " 5"}) {
    host::Settings wrong;
    wrong.set("DICTFORGE_CHUNK_SIZE", bad);
    EXPECT_THROW(settings_from(wrong), ValueError) << "'" << bad << "'";
  }
}

// ------------------------------------------------------------------ the documented figures

TEST(Counting, FullSizeCollectionGivesTheWorkedNumbers) {
  // Arguments are the rows per file, the rows wanted and the rows already on disk. No tensors are
  // involved, so the full two million rows can be counted here.
  ChunkCounter count(CHUNK_SIZE, N_TOKENS, 0);
  const std::int64_t pass_rows = SEQ_LEN * COLLECT_BATCH;
  std::int64_t passes = 0, passes_since_chunk = 0;
  std::vector<std::int64_t> files, first_progress_totals;
  while (count.wants_more()) {
    count.add_pass(pass_rows);
    ++passes, ++passes_since_chunk;
    if (count.chunk_full()) {
      // 48 passes give 98,304 rows, still short of 100,000; the 49th brings 100,352.
      if (files.empty()) EXPECT_EQ(passes_since_chunk, 49);
      files.push_back(CHUNK_SIZE);
      // Read before chunk_written, since this is the figure the progress line shows. It includes
      // the 352 rows that do not fit into the file.
      first_progress_totals.push_back(count.total());
      // Starts the next chunk empty: the surplus rows are dropped, not carried over. Without this
      // call chunk_full would stay true and each later pass would count as another file.
      count.chunk_written();
      passes_since_chunk = 0;
    }
  }
  // What is left when the loop ends is the short last file: 19 chunks take 931 passes, and the
  // remaining 46 give 46 * 2,048 = 94,208 rows.
  files.push_back(count.filled());
  EXPECT_EQ(first_progress_totals.front(), 100352);
  EXPECT_EQ(passes, 977);
  // The total counts dropped rows too, so it exceeds the rows on disk by 19 * 352 = 6,688, which
  // is the gap to the 1,994,208 summed below.
  EXPECT_EQ(count.total(), 2000896);
  ASSERT_EQ(files.size(), 20u);
  EXPECT_EQ(files.back(), 94208);
  EXPECT_EQ(passes_since_chunk, 46);
  EXPECT_EQ(std::accumulate(files.begin(), files.end(), std::int64_t{0}), 1994208);
  EXPECT_EQ(CHUNK_SIZE * D_MODEL * 4, 819200000) << "bytes of a full float32 chunk";

  // A resumed collection with 19 full files.
  ChunkCounter resumed(CHUNK_SIZE, N_TOKENS, 19 * CHUNK_SIZE);
  // Starting at 1,900,000, 49 passes add 100,352 rows, so the chunk fills and the wanted total is
  // passed in the same step. That is why this resumed run ends on a full file.
  int resumed_passes = 0;
  while (!resumed.chunk_full()) resumed.add_pass(pass_rows), ++resumed_passes;
  EXPECT_EQ(resumed_passes, 49);
  EXPECT_EQ(resumed.total(), 2000352);
  resumed.chunk_written();
  EXPECT_FALSE(resumed.wants_more());
  EXPECT_EQ(resumed.filled(), 0) << "no short last file";
}

// Only whole batches are trained on, so the division rounds down: 100,000 / 4,096 is 24.4 and
// gives 24 steps, while 4,095 rows give none.
TEST(Counting, StepsPerChunkAndAFullTraining) {
  const std::pair<std::int64_t, std::int64_t> table[] = {{4096, 1}, {4095, 0}, {8192, 2}, {94208, 23}, {100000, 24}};
  for (auto [rows, steps] : table) EXPECT_EQ(steps_per_chunk(rows, BATCH_SIZE), steps) << rows;
  // 19 * 24 + 23 = 479. The rows left over in one chunk are not joined to the next, so the steps
  // must be added up by file and not computed from the total row count.
  const std::int64_t per_epoch = 19 * steps_per_chunk(CHUNK_SIZE, BATCH_SIZE) + steps_per_chunk(94208, BATCH_SIZE);
  EXPECT_EQ(per_epoch, 479);
  const std::int64_t total = per_epoch * N_EPOCHS;
  EXPECT_EQ(total, 4790);
  EXPECT_EQ(total / LOG_EVERY, 23) << "progress lines at steps 200 to 4600";
  EXPECT_EQ(total / SAVE_EVERY, 2) << "saves at steps 2000 and 4000, besides one after each epoch";
  EXPECT_EQ(600 / per_epoch + 1, 2) << "step 600 falls in epoch 2";
}

// ------------------------------------------------------------------ collection

class Collection : public ::testing::Test {
 protected:
  // 40 documents of 25 digits, cut to 20 code points each: 800 tokens, 25 passes' worth.
  void SetUp() override {
    // The corpus is written first and its path becomes the corpus id, so collection reads a local
    // file instead of the dataset service.
    s_ = tiny_settings(tmp_ / "sae", write_corpus(tmp_ / "corpus.jsonl", digit_documents(40, 25)));
    s_.doc_chars = 20;
  }

  // The token stream as the documents give it, cut into passes, and each pass's rows from a
  // full pass with logits (not the early-stopping one collection makes).
  torch::Tensor expected_pass_rows(int pass, int layer = 1) {
    // Documents are joined with nothing between them, so a pass can span two documents: pass 0
    // takes the 20 characters of the first and 12 of the second. The byte value of a digit serves
    // as its token id, which keeps this reference independent of the tokenizer. at() throws if a
    // test asks for a pass beyond the 800 characters.
    std::string stream;
    for (const auto& d : digit_documents(40, 25)) stream += d.substr(0, 20);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 32; ++i) ids.push_back(static_cast<unsigned char>(stream.at(pass * 32 + i)));
    torch::Tensor tokens = torch::tensor(ids, torch::kInt64).view({4, 8});
    const std::string hook = "blocks." + std::to_string(layer) + ".hook_resid_post";
    // Flattens [4, 8, width] to 32 rows, sequence by sequence, which is the row order the chunk
    // files are expected to have.
    return fixture_model().run_with_cache(tokens, hook).cache[hook].reshape({32, FIXTURE_D_MODEL});
  }

  // Joins consecutive passes and keeps the first `rows` of them, as a full chunk does: 4 passes
  // give 128 rows, of which 100 stay.
  torch::Tensor expected_rows(int first_pass, int passes, std::int64_t rows) {
    std::vector<torch::Tensor> blocks;
    for (int p = first_pass; p < first_pass + passes; ++p) blocks.push_back(expected_pass_rows(p));
    return torch::cat(blocks).slice(0, 0, rows);
  }

  // The tolerance allows for small differences between the full pass used as reference and the
  // shorter one made by collection. A wrong shape ends this helper, not the calling test, and
  // spares allclose from shapes that do not match.
  static void expect_rows(const fs::path& file, const torch::Tensor& expected) {
    torch::Tensor got = runtime::load_tensor(file);
    ASSERT_EQ(got.sizes(), expected.sizes()) << file;
    EXPECT_EQ(got.scalar_type(), torch::kFloat32);
    EXPECT_TRUE(torch::allclose(got, expected, 1e-5, 1e-5)) << file;
  }

  // Returns the printed lines, so a test can check the progress report and the files from one run.
  Lines collect(int layer = 1) {
    return printed_lines([&] { collect_activations(fixture_model(), layer, s_); });
  }

  tarnix::testing::TempDir tmp_;
  TrainerSettings s_;
};

TEST_F(Collection, AFirstCollectionWritesFullChunksThenAShortLastFile) {
  // Set to the other side on purpose, so that the check after collection can tell that collection
  // itself switched it to right.
  fixture_model().tokenizer().set_padding_side("left");
  // Progress comes with each full chunk and counts passes' rows: 4 passes make 128, although the
  // file keeps 100. After 512 three more passes reach 608, which ends the run; the short file they
  // leave has no progress line.
  EXPECT_EQ(collect(), (Lines{"[layer 1] collecting 600 activations...", "[layer 1] 128 / 600 tokens",
                              "[layer 1] 256 / 600 tokens", "[layer 1] 384 / 600 tokens", "[layer 1] 512 / 600 tokens",
                              "[layer 1] collection complete"}));
  EXPECT_EQ(fixture_model().tokenizer().padding_side(), "right");
  const auto files = chunk_paths(1, s_);
  ASSERT_EQ(file_names(files), (Lines{"chunk_layer1_0.pt", "chunk_layer1_1.pt", "chunk_layer1_2.pt",
                                      "chunk_layer1_3.pt", "chunk_layer1_4.pt"}));
  // 4 passes per chunk, the last 28 rows of each fourth pass dropped; then 3 passes, 96 rows.
  for (int c = 0; c < 4; ++c) expect_rows(files[c], expected_rows(4 * c, 4, 100));
  // 16 passes went into the four full chunks, so the last file starts at pass 16 and holds 3 * 32
  // rows.
  expect_rows(files[4], expected_rows(16, 3, 96));
  EXPECT_EQ(file_names(chunk_paths(0, s_)), Lines{});
}

TEST_F(Collection, AResumedCollectionCountsEveryFileAsFullAndReadsFromTheStart) {
  collect();
  // Leaves four files, which count as 400 rows whatever they hold.
  fs::remove(s_.acts_dir() / "chunk_layer1_4.pt");
  const torch::Tensor first_chunk = runtime::load_tensor(s_.acts_dir() / "chunk_layer1_0.pt");
  // 400 + 128 = 528, still below 600, so three more passes follow and reach 624. They leave a
  // 96-row file without a progress line.
  EXPECT_EQ(collect(), (Lines{"[layer 1] collecting 600 activations...", "[layer 1] 528 / 600 tokens",
                              "[layer 1] collection complete"}));
  const auto files = chunk_paths(1, s_);
  ASSERT_EQ(files.size(), 6u);
  // The stream position is not saved, so a resumed run sees the first documents again. The file it
  // numbers 4 therefore repeats chunk 0 exactly, which is why the comparison has no tolerance.
  EXPECT_TRUE(torch::equal(runtime::load_tensor(s_.acts_dir() / "chunk_layer1_4.pt"), first_chunk));
  expect_rows(s_.acts_dir() / "chunk_layer1_5.pt", expected_rows(4, 3, 96));

  // Six files of any size: done; the stream is not even opened.
  s_.corpus_id = (tmp_ / "gone/corpus.jsonl").string();
  // 6 files times 100 rows meets the 600 wanted, although two of them are shorter or repeated. The
  // corpus path no longer exists, so an attempt to open it would show here.
  EXPECT_EQ(collect(), (Lines{"[layer 1] found 6 chunks (600 tokens), skipping collection"}));
  EXPECT_EQ(chunk_paths(1, s_).size(), 6u);
}

TEST_F(Collection, ANumberThatNamesAFileIsPassedOverNotOverwritten) {
  fs::create_directories(s_.acts_dir());
  // Four files with a gap at 3. The file count, 4, is also the number of an existing file, which
  // is the case under test. Filling each with its own number makes an overwrite visible.
  for (int i : {0, 1, 2, 4}) runtime::save_tensor(s_.acts_dir() / ("chunk_layer1_" + std::to_string(i) + ".pt"), torch::full({3, FIXTURE_D_MODEL}, i));
  collect();
  EXPECT_TRUE(torch::equal(runtime::load_tensor(s_.acts_dir() / "chunk_layer1_4.pt"), torch::full({3, FIXTURE_D_MODEL}, 4)));
  // Numbering moves on from 4 to 5 and then 6; the gap at 3 stays open. The four small files count
  // as 400 rows, so two more files complete the 600.
  EXPECT_EQ(file_names(chunk_paths(1, s_)), (Lines{"chunk_layer1_0.pt", "chunk_layer1_1.pt", "chunk_layer1_2.pt",
                                                   "chunk_layer1_4.pt", "chunk_layer1_5.pt", "chunk_layer1_6.pt"}));
  // The new file holds the start of the stream, whatever number it received.
  expect_rows(s_.acts_dir() / "chunk_layer1_5.pt", expected_rows(0, 4, 100));
}

TEST_F(Collection, AStreamThatRunsOutLeavesOneShortFileAndNoProgressLine) {
  // 330 tokens: 10 passes, 10 tokens left unused.
  s_.corpus_id = write_corpus(tmp_ / "short.jsonl", {std::string(200, '1'), std::string(130, '2')}).string();
  // Long enough to leave both documents uncut; the fixture's limit of 20 would leave just 40
  // tokens.
  s_.doc_chars = 1000;
  // More than the stream can give, so no chunk ever fills and no progress line is due. What was
  // gathered must still be written when the stream ends.
  s_.chunk_size = 1000;
  s_.n_tokens = 2000;
  EXPECT_EQ(collect(2), (Lines{"[layer 2] collecting 2,000 activations...", "[layer 2] collection complete"}));
  ASSERT_EQ(chunk_paths(2, s_).size(), 1u);
  EXPECT_EQ(runtime::load_tensor(chunk_paths(2, s_)[0]).size(0), 320);

  // Fewer tokens than one pass: no file at all.
  s_.corpus_id = write_corpus(tmp_ / "tiny.jsonl", {std::string(31, '3')}).string();
  // 31 tokens do not fill the 4 by 8 pass, and a partial pass is not run. With no rows gathered,
  // no file is written, since an empty chunk would be refused when read.
  EXPECT_EQ(collect(0), (Lines{"[layer 0] collecting 2,000 activations...", "[layer 0] collection complete"}));
  EXPECT_TRUE(chunk_paths(0, s_).empty());
}

TEST_F(Collection, DocumentsAreCutAfterDocCharsCodePointsNeverInsideACharacter) {
  // doc_chars is 1000 by default; 10 here, so that the cut shows in the first pass.
  s_.doc_chars = 10;
  // One pass of 4 by 8 tokens fills one chunk and meets the target, so the single file holds
  // exactly the rows compared below.
  s_.n_tokens = 32;
  s_.chunk_size = 32;
  // The first document has nine digits and three two-byte characters. Ten code points keep the
  // nine digits and one whole é, 11 bytes in all; a cut after ten bytes would split that é.
  s_.corpus_id = write_corpus(tmp_ / "cut.jsonl", {"012345678\xC3\xA9\xC3\xA9\xC3\xA9", "0123", std::string(100, '7'),
                                                    std::string(100, '7'), std::string(100, '7')})
                     .string();
  collect(0);
  // The tokens of the cut texts, encoded on their own: one é survives, the short text is whole.
  std::vector<std::int64_t> ids = fixture_model().tokenizer().encode("012345678\xC3\xA9", false);
  for (const char* text : {"0123", "7777777777", "7777777777", "7777777777"})
    for (auto id : fixture_model().tokenizer().encode(text, false)) ids.push_back(id);
  ASSERT_GE(ids.size(), 32u);
  // The cut texts give more tokens than one pass takes; the rest would belong to a second pass
  // that is never made.
  ids.resize(32);
  torch::Tensor tokens = torch::tensor(ids, torch::kInt64).view({4, 8});
  const std::string hook = "blocks.0.hook_resid_post";
  torch::Tensor expected = fixture_model().run_with_cache(tokens, hook).cache[hook].reshape({32, FIXTURE_D_MODEL});
  ASSERT_EQ(chunk_paths(0, s_).size(), 1u);
  expect_rows(chunk_paths(0, s_)[0], expected);
}

TEST_F(Collection, ErrorsEndTheCollection) {
  const std::string corpus = s_.corpus_id;
  // Valid JSON, but without the "text" field that documents are read from.
  atomic_write(tmp_ / "no-text.jsonl", "{\"body\": \"x\"}\n");
  s_.corpus_id = (tmp_ / "no-text.jsonl").string();
  EXPECT_THROW(collect(), KeyError);
  s_.corpus_id = corpus;
  s_.d_model = 32;
  EXPECT_THROW(collect(), ValueError) << "activations of width 64 against D_MODEL 32";
  // The width must match again, or the next call could fail for the wrong reason.
  s_.d_model = FIXTURE_D_MODEL;
  EXPECT_THROW(collect(7), KeyError) << "a hook point the model does not have";
}

TEST_F(Collection, AChunkWriteCutShortLeavesNoFileThatCounts) {
  fixture_model();  // its files are written before the limit
  // A file-size limit makes the write fail part way, as a full disk does, even for root.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // Keeps the old limits for the restore further down. The signal is ignored first because its
  // default action kills the process; ignored, the write reports an error that the code can turn
  // into an exception.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Copies both limits and lowers just the soft one. A lowered hard limit could not be raised
  // again without privileges, and every later file write in this process would stay capped.
  rlimit small = saved;
  small.rlim_cur = 8192;  // a chunk file is about 26 kB
  ::setrlimit(RLIMIT_FSIZE, &small);
  // EXPECT and not ASSERT: a failed ASSERT would leave the test here, with the limit and the
  // ignored signal still in force for the tests that follow.
  EXPECT_THROW(collect(), RuntimeError);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(chunk_paths(1, s_).empty());
  EXPECT_TRUE(fs::is_empty(s_.acts_dir())) << "no temporary file is left either";
  // The same six lines as an undisturbed first run, so the failed attempt was not counted as a
  // chunk.
  EXPECT_EQ(collect().size(), 6u) << "the next call starts afresh";
  EXPECT_EQ(chunk_paths(1, s_).size(), 5u);
}

TEST_F(Collection, StaleChunkTemporariesOfTheLayerAreRemovedWhenCollectionStarts) {
  // What a write killed by the file-size limit (SIGXFSZ) leaves behind.
  tmp_.write("sae/acts/chunk_layer1_3.pt.tmp-0a1b2c3d", "cut short");
  tmp_.write("sae/acts/chunk_layer10_0.pt.tmp-0a1b2c3d", "another layer's");
  // Eight characters, as in the writer's names, but not hexadecimal digits. The cleanup matches
  // the exact pattern, so a stranger's file with a similar name is kept.
  tmp_.write("sae/acts/chunk_layer1_3.pt.tmp-notours!", "not the writer's naming");
  collect();
  EXPECT_FALSE(fs::exists(s_.acts_dir() / "chunk_layer1_3.pt.tmp-0a1b2c3d"));
  EXPECT_TRUE(fs::exists(s_.acts_dir() / "chunk_layer10_0.pt.tmp-0a1b2c3d"));
  EXPECT_TRUE(fs::exists(s_.acts_dir() / "chunk_layer1_3.pt.tmp-notours!"));
  EXPECT_EQ(chunk_paths(1, s_).size(), 5u);
}

// ------------------------------------------------------------------ statistics

class Statistics : public ::testing::Test {
 protected:
  void SetUp() override {
    // The corpus file is never created: these tests write their chunks directly.
    s_ = tiny_settings(tmp_ / "sae", tmp_ / "unused.jsonl");
    fs::create_directories(s_.acts_dir());
  }
  // Saves rows as the given chunk, replacing a file of that number, and hands them back for
  // comparison. It checks nothing, so tests can also store shapes and values that readers must
  // refuse.
  torch::Tensor write_chunk(int layer, int index, torch::Tensor rows) {
    runtime::save_tensor(s_.acts_dir() / ("chunk_layer" + std::to_string(layer) + "_" + std::to_string(index) + ".pt"), rows);
    return rows;
  }
  tarnix::testing::TempDir tmp_;
  TrainerSettings s_;
};

TEST_F(Statistics, MeanAndPopulationStdOverAllChunksWithAFlooredStd) {
  torch::manual_seed(3);
  // The two chunks differ in size, centre and spread, so averaging their separate results would
  // not pass: means near 1 and -2 average to -0.5, while the mean over all 137 rows is about 0.19.
  torch::Tensor a = torch::randn({100, FIXTURE_D_MODEL}) * 3 + 1;
  torch::Tensor b = torch::randn({37, FIXTURE_D_MODEL}) * 0.5 - 2;
  // Column 5 is the same constant in both chunks, so its deviation is zero and the floor has to
  // take over. Without it, normalising would divide by zero.
  a.select(1, 5).fill_(7.0);
  b.select(1, 5).fill_(7.0);
  write_chunk(2, 0, a);
  write_chunk(2, 1, b);
  write_chunk(20, 0, torch::ones({4, FIXTURE_D_MODEL}) * 100);  // another layer's chunk: not read
  Lines lines = printed_lines([&] {
    auto [mean, std] = compute_norm(2, s_);
    torch::Tensor all = torch::cat({a, b}).to(torch::kFloat64);
    EXPECT_EQ(mean.scalar_type(), torch::kFloat32);
    EXPECT_TRUE(torch::allclose(mean.to(torch::kFloat64), all.mean(0), 1e-5, 1e-5));
    // Dividing by 137 or by 136 changes the deviation by about 0.4 percent, far above the
    // tolerance, so an unbiased result would fail.
    torch::Tensor expected_std = all.std(0, /*unbiased=*/false).clamp_min(1e-6);
    EXPECT_TRUE(torch::allclose(std.to(torch::kFloat64), expected_std, 1e-5, 1e-7));
    EXPECT_EQ(std[5].item<float>(), 1e-06f);
    EXPECT_GT(std.min().item<float>(), 0);
  });
  EXPECT_EQ(lines, (Lines{"[layer 2] computing mean/std over chunks...", "[layer 2] norm computed"}));

  runtime::TorchValue file = runtime::load_torch_file(norm_cache_path(2, s_));
  // Exactly two entries, in this order, since other readers open this file too.
  ASSERT_EQ(file.dict().size(), 2u);
  EXPECT_EQ(file.dict()[0].first.to_string(), "mean");
  EXPECT_EQ(file.dict()[1].first.to_string(), "std");
  EXPECT_EQ(file.at("std").tensor().sizes(), (std::vector<std::int64_t>{FIXTURE_D_MODEL}));
}

TEST_F(Statistics, ACachedFileIsReturnedWithoutReadingAnyChunk) {
  write_chunk(0, 0, torch::randn({10, FIXTURE_D_MODEL}));
  auto [mean, std] = compute_norm(0, s_);
  // With the original chunk gone and a very different one in its place, equal results can come
  // from the cache alone. The cache is not refreshed when chunks change; the statistics file has
  // to be deleted for that.
  fs::remove(s_.acts_dir() / "chunk_layer0_0.pt");
  write_chunk(0, 1, torch::full({10, FIXTURE_D_MODEL}, 50.0));  // added later: changes nothing
  Lines lines = printed_lines([&] {
    auto [cached_mean, cached_std] = compute_norm(0, s_);
    EXPECT_TRUE(torch::equal(cached_mean, mean));
    EXPECT_TRUE(torch::equal(cached_std, std));
  });
  EXPECT_EQ(lines, Lines{});
}

TEST_F(Statistics, ALayerWithoutChunksIsAClearErrorAndWritesNothing) {
  try {
    compute_norm(4, s_);
    FAIL() << "no chunks";
  } catch (const FileNotFoundError& e) {
    EXPECT_THAT(e.what(), HasSubstr(s_.acts_dir().string()));
    // The message gives the file pattern as well as the folder, so the user can tell which layer
    // lacks its files.
    EXPECT_THAT(e.what(), HasSubstr("chunk_layer4_*.pt"));
  }
  EXPECT_FALSE(fs::exists(norm_cache_path(4, s_)));
  EXPECT_THROW(train_layer(4, s_), FileNotFoundError);
  write_chunk(4, 0, torch::zeros({0, FIXTURE_D_MODEL}));
  EXPECT_THROW(compute_norm(4, s_), ValueError) << "zero rows";
  // Replaces the empty chunk under the same number, so the width of 65 is now the only thing
  // wrong.
  write_chunk(4, 0, torch::zeros({5, FIXTURE_D_MODEL + 1}));
  EXPECT_THROW(compute_norm(4, s_), ValueError) << "a width other than D_MODEL";
  EXPECT_FALSE(fs::exists(norm_cache_path(4, s_)));
  EXPECT_FALSE(fs::exists(s_.sae_dir / "sae_layer4.pt"));
}

// ------------------------------------------------------------------ files that would train NaN

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Changes the tensor in place at its middle entry and returns the same tensor: for [40, 64] that
// is entry 1,280, row 20, column 0. Callers that still need the original must pass a clone.
torch::Tensor with_entry(torch::Tensor t, float value) {
  t.view(-1)[t.numel() / 2] = value;
  return t;
}

// compute_norm and train_layer both end with a ValueError whose message starts with `prefix`
// and contains `part`, and neither leaves a statistics file or a checkpoint.
void expect_refused(int layer, const TrainerSettings& s, const std::string& prefix, const std::string& part) {
  // Some callers plant a faulty statistics file beforehand, so the check is that its presence does
  // not change, not that it is absent.
  const bool cached = fs::exists(norm_cache_path(layer, s));
  // Both entry points are tried because training obtains its statistics through the same reading
  // step and must stop there as well.
  for (const auto& call : std::vector<std::function<void()>>{[&] { compute_norm(layer, s); }, [&] { train_layer(layer, s); }}) {
    try {
      printed_lines(call);
      ADD_FAILURE() << "no error for " << prefix;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), StartsWith(prefix));
      EXPECT_THAT(e.what(), HasSubstr(part));
    }
  }
  EXPECT_EQ(fs::exists(norm_cache_path(layer, s)), cached);
  EXPECT_FALSE(fs::exists(sae_save_path(layer, s)));
}

TEST_F(Statistics, ChunksAreCheckedWhenRead) {
  torch::manual_seed(4);
  // Each case pairs a faulty chunk with the part of the message that tells what is wrong. The
  // limits come from the small settings: 100 rows and width 64.
  const std::vector<std::tuple<const char*, torch::Tensor, std::string>> cases = {
      {"no rows", torch::zeros({0, FIXTURE_D_MODEL}), "not [0, 64]"},
      {"more rows than CHUNK_SIZE", torch::zeros({101, FIXTURE_D_MODEL}), "of 1 to 100 rows (CHUNK_SIZE), not [101, 64]"},
      {"another width", torch::zeros({5, FIXTURE_D_MODEL + 1}), "[rows, 64] tensor (D_MODEL)"},
      {"one dimension", torch::zeros({FIXTURE_D_MODEL}), "not [64]"},
      {"a NaN", with_entry(torch::randn({40, FIXTURE_D_MODEL}), kNaN), "holds non-finite values (NaN or Inf)"},
      {"an Inf", with_entry(torch::randn({40, FIXTURE_D_MODEL}), kInf), "holds non-finite values (NaN or Inf)"},
      {"a -Inf in bfloat16", with_entry(torch::randn({40, FIXTURE_D_MODEL}), -kInf).to(torch::kBFloat16),
       "holds non-finite values (NaN or Inf)"},
  };
  for (const auto& [what, rows, message] : cases) {
    SCOPED_TRACE(what);
    write_chunk(6, 0, torch::randn({40, FIXTURE_D_MODEL}));
    // Being second, the faulty chunk is reached when rows have already been summed. The error must
    // name this file, and the partial sums must not be saved.
    write_chunk(6, 1, rows);  // read after a sound chunk
    expect_refused(6, s_, (s_.acts_dir() / "chunk_layer6_1.pt").string(), message);
  }
}

TEST_F(Statistics, StatisticsAreCheckedWhenReadAndNotWrittenUnlessSound) {
  write_chunk(7, 0, torch::randn({40, FIXTURE_D_MODEL}));
  const fs::path norm = norm_cache_path(7, s_);
  const torch::Tensor ones = torch::ones({FIXTURE_D_MODEL});
  // In each case one entry is at fault. The shared `ones` is cloned before an entry is changed, or
  // the cases after it would get a damaged tensor too.
  const std::vector<std::tuple<const char*, torch::Tensor, torch::Tensor, std::string>> cases = {
      {"a narrower file", torch::zeros({32}), torch::ones({32}), "\"mean\" must have 64 entries (D_MODEL, the activations' width), not shape [32]"},
      {"a matrix", torch::zeros({2, FIXTURE_D_MODEL}), ones, "not shape [2, 64]"},
      {"a NaN mean", with_entry(torch::zeros({FIXTURE_D_MODEL}), kNaN), ones, "\"mean\" holds non-finite values"},
      {"an Inf std", torch::zeros({FIXTURE_D_MODEL}), with_entry(ones.clone(), kInf), "\"std\" holds non-finite values"},
      {"a zero std", torch::zeros({FIXTURE_D_MODEL}), with_entry(ones.clone(), 0.0f), "\"std\" has entries below 1e-06"},
  };
  for (const auto& [what, mean, std, message] : cases) {
    SCOPED_TRACE(what);
    // Written where the cache is looked up, so it is read instead of being computed from the
    // chunk, which is sound.
    runtime::save_tensor_map(norm, runtime::TensorMap({{"mean", mean}, {"std", std}}));
    expect_refused(7, s_, norm.string() + ": ", message);
  }
  // Statistics that come out non-finite (float32 sums past its range) are never cached.
  fs::remove(norm);
  // Every value is finite in float32, whose largest is about 3.4e38, but the sum of two already
  // overflows. The chunk passes its own check and the fault shows only in the result.
  write_chunk(7, 0, torch::full({4, FIXTURE_D_MODEL}, 3e38f));
  expect_refused(7, s_, "the statistics of layer 7's chunks: ", "holds non-finite values");
}

TEST_F(Statistics, ALossThatIsNotFiniteStopsTrainingBeforeAnyCheckpoint) {
  // Finite rows and sound statistics whose normalised rows square past float32's range.
  write_chunk(8, 0, torch::full({64, FIXTURE_D_MODEL}, 1e30f));
  // The deviation sits exactly at the floor and is accepted. The rows become 1e30 / 1e-6 = 1e36,
  // and their squares, 1e72, are infinite in float32, so the first loss is too.
  runtime::save_tensor_map(norm_cache_path(8, s_), runtime::TensorMap({{"mean", torch::zeros({FIXTURE_D_MODEL})},
                                                                       {"std", torch::full({FIXTURE_D_MODEL}, 1e-6f)}}));
  try {
    printed_lines([&] { train_layer(8, s_); });
    ADD_FAILURE() << "trained";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), StartsWith("[layer 8] step 1 (epoch 1, "));
    EXPECT_THAT(e.what(), HasSubstr("the loss is not finite"));
  }
  EXPECT_FALSE(fs::exists(sae_save_path(8, s_)));
}

TEST_F(Statistics, StrideZeroFilesAreReadAsTheyViewAndRefusedWhenTheirShapeIsAbsurd) {
  if (!tarnix::testing::system_python_has_torch()) GTEST_SKIP() << "Debian's python3-torch is not installed";
  // As PyTorch saves expanded tensors: a few hundred bytes each, whatever the shape says.
  const fs::path script = tmp_.write("expanded.py", R"(
import sys, torch
acts = sys.argv[1]
row = torch.arange(64, dtype=torch.float32)
torch.save(row.expand(100, 64), acts + "/chunk_layer9_0.pt")
torch.save(row.expand(2**40, 64), acts + "/chunk_layer10_0.pt")
torch.save(torch.zeros(1, 1).expand(0, 2**40), acts + "/chunk_layer11_0.pt")
torch.save(row[:1].expand(4, 64), acts + "/chunk_layer12_0.pt")
torch.save({"mean": torch.zeros(1).expand(2**40), "std": torch.ones(1).expand(2**40)}, acts + "/norm_layer12.pt")
)");
  const auto run = tarnix::testing::run_command(std::string(tarnix::testing::SYSTEM_PYTHON) + " " + script.string() +
                                                " " + s_.acts_dir().string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Shows that the file is tiny although its shape declares 2^40 rows, so file size cannot serve
  // as the guard.
  EXPECT_LT(fs::file_size(s_.acts_dir() / "chunk_layer10_0.pt"), 2000u);

  printed_lines([&] {
    auto [mean, std] = compute_norm(9, s_);
    // All 100 rows are the same, so the mean is that row and the deviation is zero, raised to the
    // floor.
    EXPECT_TRUE(torch::equal(mean, torch::arange(64, torch::kFloat32)));
    EXPECT_TRUE(torch::equal(std, torch::full({64}, 1e-6f)));
  });
  // 2^40 rows would be 256 TB: the check comes first, or LibTorch's allocation error would.
  expect_refused(10, s_, (s_.acts_dir() / "chunk_layer10_0.pt").string(), "not [1099511627776, 64]");
  // No rows at all, but an enormous width: a product of the sizes would be zero and look harmless,
  // so the dimensions themselves have to be checked.
  expect_refused(11, s_, (s_.acts_dir() / "chunk_layer11_0.pt").string(), "not [0, 1099511627776]");
  // The chunk of layer 12 is valid, so it is the planted statistics file that gets refused.
  expect_refused(12, s_, norm_cache_path(12, s_).string(), "not shape [1099511627776]");
}

TEST_F(Statistics, StaleTemporariesOfTheSameWorkAreRemovedWhenItStarts) {
  const std::vector<std::string> stale = {"norm_layer3.pt.tmp-0a1b2c3d"};
  // Near misses that must survive: another layer, seven digits instead of eight, a different base
  // name, and letters that are not hexadecimal.
  const std::vector<std::string> kept = {"norm_layer30.pt.tmp-0a1b2c3d", "norm_layer3.pt.tmp-0a1b2c3", "notes.tmp-12345678",
                                         "norm_layer3.pt.tmp-zz1b2c3d"};
  for (const auto& name : stale) tmp_.write("sae/acts/" + name, "cut short");
  for (const auto& name : kept) tmp_.write("sae/acts/" + name, "not ours");
  tmp_.write("sae/sae_layer3.pt.tmp-deadbeef", "cut short");
  tmp_.write("sae/sae_layer4.pt.tmp-deadbeef", "another layer's");
  write_chunk(3, 0, torch::randn({40, FIXTURE_D_MODEL}));
  s_.epochs = 1;
  // One training call covers both folders: it computes the statistics, which clears their
  // leftovers in the acts folder, and then clears its own in the SAE folder.
  printed_lines([&] { train_layer(3, s_); });
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(s_.acts_dir() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(s_.acts_dir() / name)) << name;
  EXPECT_FALSE(fs::exists(s_.sae_dir / "sae_layer3.pt.tmp-deadbeef"));
  EXPECT_TRUE(fs::exists(s_.sae_dir / "sae_layer4.pt.tmp-deadbeef"));
}

// ------------------------------------------------------------------ training

TEST_F(Statistics, TrainingStepsWholeBatchesAndCountsStepsOverEpochs) {
  // Batches of 32: chunks of 32, 31 and 64 rows give 1, 0 and 2 steps, so 3 an epoch.
  torch::manual_seed(9);
  write_chunk(0, 0, torch::randn({32, FIXTURE_D_MODEL}));
  // One row short of a batch: the chunk is read and counted but contributes no step.
  write_chunk(0, 1, torch::randn({31, FIXTURE_D_MODEL}));
  write_chunk(0, 2, torch::randn({64, FIXTURE_D_MODEL}));
  s_.log_every = 2;
  Lines lines = printed_lines([&] { train_layer(0, s_); });
  ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[layer 0] computing mean/std over chunks...");
  EXPECT_EQ(lines[1], "[layer 0] norm computed");
  // The figure is the number of files times the chunk size, 3 * 100, and not the 127 rows actually
  // stored.
  EXPECT_EQ(lines[2], "[layer 0] training on 3 chunks (~300 tokens)");
  const std::regex progress(R"(\[layer 0\] step=(\d+) epoch=(\d+) recon=\d+\.\d{4} L0=\d+\.\d dead=\d+/96)");
  std::vector<std::pair<std::string, std::string>> steps;
  // The lines of steps 2, 4 and 6. The end of epoch 1 falls after step 3, so its line sits between
  // the first two.
  for (int i : {3, 5, 6}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, progress)) << lines[i];
    steps.emplace_back(m[1], m[2]);
  }
  // Steps keep counting across epochs: with three an epoch, step 4 opens epoch 2. Step 6 also
  // shows that the last step is logged before its epoch is reported done.
  EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::string>>{{"2", "1"}, {"4", "2"}, {"6", "2"}}));
  EXPECT_EQ(lines[4], "[layer 0] epoch 1 done");
  EXPECT_EQ(lines[7], "[layer 0] epoch 2 done");
  EXPECT_EQ(lines[8], "[layer 0] training complete");

  auto sae = sae::SparseAutoencoder::load(sae_save_path(0, s_), torch::kCPU);
  EXPECT_EQ(sae->d_model, FIXTURE_D_MODEL);
  EXPECT_EQ(sae->n_features, 96);
  EXPECT_TRUE(torch::allclose(sae->W_dec.norm(2, 1), torch::ones({96}), 1e-5, 1e-5)) << "decoder rows normalised";

  // Trained: the next call only says so.
  EXPECT_EQ(printed_lines([&] { train_layer(0, s_); }), (Lines{"[layer 0] checkpoint exists, skipping"}));
}

TEST_F(Statistics, TheFirstStepReportsItsOwnLossTermsAndBPreIsTheDataCentre) {
  // 50 asks for more rows than the chunk's 32, so all are used; 10 takes the first ten in file
  // order.
  for (std::int64_t b_pre_rows : {50, 10}) {
    SCOPED_TRACE(b_pre_rows);
    tarnix::testing::TempDir tmp;
    s_ = tiny_settings(tmp / "sae", tmp / "unused.jsonl");
    s_.b_pre_rows = b_pre_rows;
    s_.epochs = 1;
    s_.log_every = 1;
    fs::create_directories(s_.acts_dir());
    torch::manual_seed(21);
    torch::Tensor rows = write_chunk(5, 0, torch::randn({32, FIXTURE_D_MODEL}) * 2 + 0.5);

    // The SAE that training builds first, from the same LibTorch seed.
    torch::manual_seed(77);
    // Consumes random numbers as training will, so the seed is set again before train_layer. Batch
    // shuffling has its own generator and does not disturb these weights.
    sae::SparseAutoencoder initial(FIXTURE_D_MODEL, 96);
    torch::manual_seed(77);
    Lines lines = printed_lines([&] { train_layer(5, s_); });

    // Independent float64 recomputation of step 1 (a batch holding the whole chunk, so its
    // order does not matter).
    auto [mean, std] = compute_norm(5, s_);
    torch::Tensor x = ((rows - mean) / std).to(torch::kFloat64);
    torch::Tensor b_pre = x.slice(0, 0, std::min<std::int64_t>(32, b_pre_rows)).mean(0);
    // b_pre and b_dec together form the centre, which is subtracted before encoding and added back
    // after decoding.
    torch::Tensor centre = b_pre + initial.b_dec.to(torch::kFloat64);
    torch::Tensor f = torch::relu(torch::matmul(x - centre, initial.W_enc.to(torch::kFloat64)) + initial.b_enc.to(torch::kFloat64));
    torch::Tensor x_hat = torch::matmul(f, initial.W_dec.to(torch::kFloat64)) + centre;
    const double recon = (x_hat - x).square().mean().item<double>();
    const double l0 = (f > 0).sum(1).to(torch::kFloat64).mean().item<double>();
    // Activations are never negative, so a feature whose largest value over the batch is zero did
    // not fire for any row.
    const auto dead = (std::get<0>(f.max(0)) == 0).sum().item<std::int64_t>();

    std::smatch m;
    ASSERT_EQ(lines.size(), 6u);
    ASSERT_TRUE(std::regex_match(lines[3], m, std::regex(R"(\[layer 5\] step=1 epoch=1 recon=(\S+) L0=(\S+) dead=(\d+)/96)")))
        << lines[3];
    // The line prints four decimals for recon and one for L0. The tolerances cover that rounding,
    // half of the last digit, plus a little for float32 against float64.
    EXPECT_NEAR(std::stod(m[1]), recon, 1.5e-4);
    EXPECT_NEAR(std::stod(m[2]), l0, 0.051);
    EXPECT_EQ(std::stoll(m[3]), dead);

    // One Adam step moves each entry by about the learning rate.
    auto trained = sae::SparseAutoencoder::load(sae_save_path(5, s_), torch::kCPU);
    // Adam's first bias-corrected step is lr * g / (|g| + eps), so no entry moves by more than lr.
    // Staying that close after one step shows that b_pre started at the data centre.
    EXPECT_LE((trained->b_pre.to(torch::kFloat64) - b_pre).abs().max().item<double>(), s_.lr * 1.01 + 1e-6);
  }
}

TEST_F(Statistics, AnExistingCheckpointSkipsEverything) {
  // A folder of its own, because SetUp has already created the acts folder in the shared one and
  // the last check needs it to be absent.
  tarnix::testing::TempDir tmp;
  s_ = tiny_settings(tmp / "sae", tmp / "unused.jsonl");
  // Text that no loader would accept as a checkpoint. The file's existence alone marks the layer
  // as trained, so a damaged file also blocks training until it is removed.
  tmp.write("sae/sae_layer3.pt", "saved at step 2,000 of a training cut short: never read");
  EXPECT_EQ(printed_lines([&] { train_layer(3, s_); }), (Lines{"[layer 3] checkpoint exists, skipping"}));
  EXPECT_FALSE(fs::exists(s_.acts_dir())) << "no statistics, no folder";
}

// ------------------------------------------------------------------ readers of the files

class Readers : public Collection {
 protected:
  // Runs the real sequence, collection and then training, so the readers get files made by the
  // trainer and not by test helpers. Chunks of 100, 100, 100, 100 and 96 rows give three batches
  // of 32 each, 15 steps in the one epoch.
  void SetUp() override {
    Collection::SetUp();
    s_.epochs = 1;
    collect(2);
    train_layer(2, s_);
  }
};

TEST_F(Readers, PythonTorchLoadsEveryFileWithWeightsOnly) {
  if (!tarnix::testing::system_python_has_torch()) GTEST_SKIP() << "Debian's python3-torch is not installed";
  const fs::path script = tmp_.write("read.py", R"(
import json, sys, torch
chunk = torch.load(sys.argv[1], weights_only=True)
norm = torch.load(sys.argv[2], weights_only=True)
ckpt = torch.load(sys.argv[3], weights_only=True)
print(json.dumps({
  "chunk": [list(chunk.shape), str(chunk.dtype), chunk.double().sum().item()],
  "norm": [list(norm.keys()), str(norm["mean"].dtype), norm["std"].double().sum().item()],
  "ckpt": [ckpt["d_model"], ckpt["n_features"], list(ckpt["state_dict"].keys()),
           ckpt["state_dict"]["W_dec"].double().sum().item()],
}))
)");
  const fs::path chunk = chunk_paths(2, s_)[0];
  auto result = tarnix::testing::run_command(std::string(tarnix::testing::SYSTEM_PYTHON) + " " + script.string() + " " +
                                             chunk.string() + " " + norm_cache_path(2, s_).string() + " " +
                                             sae_save_path(2, s_).string());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  Record got = parse_json(result.out);
  EXPECT_EQ(got["chunk"][0], Record::array({100, FIXTURE_D_MODEL}));
  EXPECT_EQ(got["chunk"][1], "torch.float32");
  // Both sides add up in double precision, so a difference would point to the stored values and
  // not to rounding in the sum.
  EXPECT_NEAR(got["chunk"][2].get<double>(), runtime::load_tensor(chunk).to(torch::kFloat64).sum().item<double>(), 1e-6);
  EXPECT_EQ(got["norm"][0], Record::array({"mean", "std"}));
  EXPECT_EQ(got["norm"][1], "torch.float32");
  EXPECT_NEAR(got["norm"][2].get<double>(), compute_norm(2, s_).second.to(torch::kFloat64).sum().item<double>(), 1e-6);
  EXPECT_EQ(got["ckpt"][0], FIXTURE_D_MODEL);
  EXPECT_EQ(got["ckpt"][1], 96);
  // The key names and their order are part of the format; renaming a weight would break readers
  // that look them up by name.
  EXPECT_EQ(got["ckpt"][2], Record::array({"W_enc", "b_enc", "W_dec", "b_dec", "b_pre"}));
  auto sae = sae::SparseAutoencoder::load(sae_save_path(2, s_), torch::kCPU);
  EXPECT_NEAR(got["ckpt"][3].get<double>(), sae->W_dec.to(torch::kFloat64).sum().item<double>(), 1e-6);
}

TEST_F(Readers, LumscopesStoreReadsTheStatisticsAndTheCheckpointFromAModelsSaeFolder) {
  // The model's entry names the layer of the SAE and maps layer 2 to its statistics file. The key
  // is text because JSON object keys are strings.
  lumscope::testing::ScratchHome home(
      {{"dictforge-trained", Record{{"d_model", FIXTURE_D_MODEL}, {"sae_layer", 2}, {"norm_layers", {{"2", "norm_layer2.pt"}}}}}});
  fs::create_directories(home.sae_folder("dictforge-trained"));
  // The file keeps the name the trainer gave it, so no renaming is needed when it is copied over.
  fs::copy_file(sae_save_path(2, s_), home.sae_folder("dictforge-trained") / "sae_layer2.pt");
  fs::copy_file(norm_cache_path(2, s_), home.sae_folder("dictforge-trained") / "norm_layer2.pt");

  auto sae = lumscope::load_sae("dictforge-trained", 2);
  auto ours = sae::SparseAutoencoder::load(sae_save_path(2, s_), torch::kCPU);
  EXPECT_TRUE(torch::equal(sae->W_enc, ours->W_enc));
  EXPECT_TRUE(torch::equal(sae->b_pre, ours->b_pre));
  auto [mean, std] = compute_norm(2, s_);
  torch::Tensor x = expected_pass_rows(0, 2);
  // Uses real layer 2 activations, so the check covers the rows that the SAE was trained on,
  // normalised as in training.
  EXPECT_TRUE(torch::allclose(lumscope::normalize(x, "dictforge-trained", 2), (x - mean) / std));
  ASSERT_TRUE(lumscope::load_norm("dictforge-trained", 2).has_value());
}

}  // namespace
}  // namespace tarnix::compute::dictforge
