/*
 * Checks the trainer command at three levels: the parser of the layer list, the command body
 * called in this process on the CPU, and the built programs started as child processes. The
 * in-process tests share a fixture with a small corpus and settings sized so that collection ends
 * exactly on a chunk boundary. The last test carries its state from one process to the next in
 * files only: chunks feed the statistics and the training, whose outputs are then copied to where
 * the inspection tool reads them.
 */
#include "compute/dictforge/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compute/dictforge/test_support.h"
#include "core/errors.h"
#include "core/testing/run_command.h"

namespace tarnix::compute::dictforge {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

TEST(ParseLayers, AllOrCommaSeparatedIntegers) {
  // Only "all" depends on the layer count. Explicit numbers are not checked against it, so with 4
  // layers 7, 99 and -1 all parse.
  const std::pair<const char*, std::vector<int>> good[] = {
      {"all", {0, 1, 2, 3}}, {"3", {3}}, {"1, 2", {1, 2}}, {" 7 ,0", {7, 0}}, {"3,3", {3, 3}}, {"2,1,2", {2, 1, 2}},
      {"+4", {4}},           {"-1", {-1}}, {"99", {99}}};
  for (const auto& [value, layers] : good) EXPECT_EQ(parse_layers(value, 4), layers) << value;
  EXPECT_EQ(parse_layers("all", N_LAYERS).size(), 16u);
  // "1 2" fails because blanks may surround a piece but not split it, and "99999999999" because it
  // does not fit an int.
  for (const char* bad : {"ALL", "All", "", " ", "1,,2", "1,", ",1", "1.5", "a", "1 2", "0x3", "3;4", "99999999999"})
    EXPECT_THROW(parse_layers(bad, 4), ValueError) << "'" << bad << "'";
}

// Gives each test its own temporary folder, so chunks and checkpoints left by one test cannot make
// another skip its work.
class Trainer : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = tiny_settings(tmp_ / "sae", write_corpus(tmp_ / "corpus.jsonl", digit_documents(40, 25)));
    // Chunks of three whole passes, so that one collection reaches n_tokens with 5 files.
    s_.chunk_size = 96;
    // 480 / 96 = 5 full chunks. Collection is skipped when file count times chunk size reaches
    // this total, which the repeated runs below rely on.
    s_.n_tokens = 480;
    s_.epochs = 1;
  }
  tarnix::testing::TempDir tmp_;
  TrainerSettings s_;
};

TEST_F(Trainer, ArgumentErrorsEndTheCommandBeforeTheModelIsBuilt) {
  s_.model_name = (tmp_ / "no-such-model").string();  // building it would be a FileNotFoundError
  // A bad layer value leaves run_trainer as an exception, while the arguments refused by the
  // parser below come back as exit code 2.
  for (const char* value : {"ALL", "", "1,,2", "3,"})
    EXPECT_THROW(run_trainer({"--layers", value}, s_), ValueError) << "'" << value << "'";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_trainer({"3"}, s_), 2) << "no positional argument";
  EXPECT_EQ(run_trainer({"--epochs", "3"}, s_), 2);
  EXPECT_EQ(run_trainer({"--layers"}, s_), 2);
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_trainer({"--help"}, s_), 0);
  const std::string help = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(help, HasSubstr("--layers"));
  EXPECT_THAT(help, HasSubstr(LAYERS_HELP));
  // The corpus lies outside this folder, so its absence shows that collection, which creates
  // folders, never began.
  EXPECT_FALSE(fs::exists(s_.sae_dir)) << "no file is touched";
}

TEST_F(Trainer, CollectsEveryChosenLayerThenTrainsEach) {
  // Naming layer 1 twice shows both skips in one run: the second collection finds 5 * 96 = 480
  // tokens on disk, and the second training finds the checkpoint.
  Lines lines = printed_lines([&] { EXPECT_EQ(run_trainer({"--layers", "1, 1"}, s_), 0); });
  Lines phases;
  // Drops the step lines and the running totals, such as "96 / 480 tokens" after the first chunk.
  // The "(480 tokens)" line has no slash before the number, so it stays.
  for (const auto& line : lines)
    if (line.find(" step=") == std::string::npos && line.find(" / 480 tokens") == std::string::npos) phases.push_back(line);
  EXPECT_EQ(phases, (Lines{"[main] loading " + s_.model_name + "...",
                           "[layer 1] collecting 480 activations...",
                           "[layer 1] collection complete",
                           "[layer 1] found 5 chunks (480 tokens), skipping collection",
                           "[main] collection done, starting training...",
                           "[layer 1] computing mean/std over chunks...",
                           "[layer 1] norm computed",
                           "[layer 1] training on 5 chunks (~480 tokens)",
                           "[layer 1] epoch 1 done",
                           "[layer 1] training complete",
                           "[layer 1] checkpoint exists, skipping",
                           "[main] all layers done."}));
  EXPECT_TRUE(fs::exists(sae_save_path(1, s_)));
  EXPECT_FALSE(fs::exists(sae_save_path(0, s_)));

  // Again: everything is there, the model is built all the same.
  EXPECT_EQ(printed_lines([&] { run_trainer({"--layers", "1"}, s_); }),
            (Lines{"[main] loading " + s_.model_name + "...", "[layer 1] found 5 chunks (480 tokens), skipping collection",
                   "[main] collection done, starting training...", "[layer 1] checkpoint exists, skipping",
                   "[main] all layers done."}));
}

// Holds only on a machine where no CUDA device is visible. "--layers ALL" would be a ValueError if
// the arguments were read first.
TEST(TrainerBinary, WithoutAGpuEvenHelpEndsWithNoGpuDetected) {
  tarnix::testing::TempDir tmp;
  for (const char* args : {"--help", "--layers 3", "--layers ALL", ""}) {
    auto result = tarnix::testing::run_command("DICTFORGE_SAE_DIR=" + (tmp / "sae").string() + " " TARNIX_BIN_DIR
                                               "/dictforge " + args);
    EXPECT_EQ(result.exit_code, 1) << args;
    EXPECT_EQ(result.err, "RuntimeError: No GPU detected.\n") << args;
    EXPECT_EQ(result.out, "") << args;
  }
  EXPECT_FALSE(fs::exists(tmp / "sae"));
}

// The operations through the host, on a registered model, with small settings; then the trained
// SAE inspected by lumscope once its files are in the model's SAE folder.
TEST(TrainerOperations, RunThroughTheHostAndTheResultIsInspectable) {
  tarnix::testing::TempDir tmp;
  const fs::path home = tmp / "home";
  atomic_write(home / "models.json",
               Record{{"df-tiny", {{"path", fixture_model_folder().string()}, {"d_model", FIXTURE_D_MODEL}, {"sae_layer", 1},
                                   {"norm_layers", {{"1", "norm_layer1.pt"}}}}}}
                   .dump());
  write_corpus(tmp / "corpus.jsonl", digit_documents(40, 25));
  // Every operation is a new process, so the settings travel in the environment. A pass is 8 * 4 =
  // 32 tokens, three passes fill a chunk of 96, and 15 passes reach 480. D_MODEL has to equal the
  // width of the model's activations, or collection throws a ValueError.
  const std::string env = "TARNIX_HOME=" + home.string() + " DICTFORGE_SAE_DIR=" + (tmp / "train").string() +
                          " DICTFORGE_CORPUS_ID=" + (tmp / "corpus.jsonl").string() +
                          " DICTFORGE_D_MODEL=64 DICTFORGE_N_FEATURES=96 DICTFORGE_SEQ_LEN=8 DICTFORGE_COLLECT_BATCH=4"
                          " DICTFORGE_CHUNK_SIZE=96 DICTFORGE_N_TOKENS=480 DICTFORGE_BATCH_SIZE=32 DICTFORGE_EPOCHS=1"
                          " DICTFORGE_LOG_EVERY=5";
  // The result on standard output, the printed lines on standard error.
  auto run = [&](const std::string& op, const std::string& args) {
    // The single quotes keep the JSON together as one argument, so args must not contain a single
    // quote.
    auto r = tarnix::testing::run_tarnix("call dictforge " + op + " --args '" + args + "'", env);
    EXPECT_EQ(r.exit_code, 0) << op << ": " << r.err;
    return r;
  };
  auto call = [&](const std::string& op, const std::string& args) { return run(op, args).out; };
  // Has to come first: the statistics and the training below read the chunks this process leaves
  // on disk.
  const auto collected = run("collect_activations", R"({"model_id": "df-tiny", "layer": 1})");
  EXPECT_EQ(collected.out, "null\n");
  EXPECT_THAT(collected.err, HasSubstr("[layer 1] collecting 480 activations...\n"));
  EXPECT_THAT(collected.err, HasSubstr("[layer 1] collection complete\n"));
  Record paths = parse_json(call("chunk_paths", R"({"layer": 1})"));
  // Stops the test here on a wrong count, since the first element is read next.
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_EQ(paths[0], (tmp / "train/acts/chunk_layer1_0.pt").string());
  Record stats = parse_json(call("compute_norm", R"({"layer": 1})"));
  EXPECT_EQ(stats["mean"].size(), 64u);
  EXPECT_EQ(stats["std"].size(), 64u);
  const auto trained = run("train_layer", R"({"layer": 1})");
  EXPECT_EQ(trained.out, "null\n");
  EXPECT_THAT(trained.err, HasSubstr("[layer 1] training complete\n"));
  EXPECT_EQ(parse_json(call("sae_save_path", R"({"layer": 1})")), (tmp / "train/sae_layer1.pt").string());
  EXPECT_EQ(parse_json(call("norm_cache_path", R"({"layer": 1})")), (tmp / "train/acts/norm_layer1.pt").string());

  // Only layer 1 was collected, so layer 0 shows that chunks are looked up by layer and that an
  // engine error becomes exit code 1.
  auto missing = tarnix::testing::run_tarnix("call dictforge compute_norm --args '{\"layer\": 0}'", env);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("FileNotFoundError: no activation chunks of layer 0"));

  fs::create_directories(home / "sae/df-tiny");
  fs::copy_file(tmp / "train/sae_layer1.pt", home / "sae/df-tiny/sae_layer1.pt");
  // The file name has to match the norm_layers entry written to models.json above.
  fs::copy_file(tmp / "train/acts/norm_layer1.pt", home / "sae/df-tiny/norm_layer1.pt");
  // Only TARNIX_HOME is passed this time, without the trainer's folder settings, so the inspection
  // has to work from the registry and the copied files.
  auto inspected = tarnix::testing::run_tarnix(
      R"(call lumscope run_lumscope_unlabeled --args '{"prompt": "the cat", "response": "sat", "model_id": "df-tiny"}')",
      "TARNIX_HOME=" + home.string());
  ASSERT_EQ(inspected.exit_code, 0) << inspected.err;
  Record inspection = parse_json(inspected.out);
  EXPECT_EQ(inspection["sae_layer"], 1);
  EXPECT_FALSE(inspection["prompt_features"].empty());
}

}  // namespace
}  // namespace tarnix::compute::dictforge
