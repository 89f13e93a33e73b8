/*
 * Checks the SAE store against real files in a scratch home: which file a model id and layer
 * resolve to, what the caches keep after success and failure, and the exact error texts. The plain
 * tests write random SAEs or copy a statistics file into the model's SAE folder, call load_sae,
 * load_norm or normalize, and compare tensors bit by bit where no rounding can occur. The HubSae
 * tests put a local HTTP server in place of the hub and count its requests. The store's caches
 * outlive each test, so a model id used in one test must not be reused in another.
 */
#include "compute/lumscope/sae_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "compute/lumscope/test_support.h"
#include "core/errors.h"
#include "core/testing/http_server.h"
#include "core/testing/run_command.h"
#include "core/hash.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/safetensors.h"
#include "runtime/torch_file.h"

namespace tarnix::compute::lumscope {
namespace {

using testing::ScratchHome;
using testing::save_random_sae;
using ::testing::HasSubstr;

// Lives in the source tree and is copied into scratch folders by the tests. It holds 64 values per
// statistic, mean i/4 - 4 and std 1 + i/2, which the expected numbers below rely on.
const fs::path PYTHON_NORM_STATS = fs::path(TARNIX_SOURCE_DIR) / "compute/lumscope/testdata/norm_stats.pt";

// Both sides go to the CPU first because the store's tensors live on DEVICE while the expected
// ones may not, and torch::equal does not compare across devices. The comparison is exact and
// includes the shape.
bool same_tensor(const torch::Tensor& a, const torch::Tensor& b) { return torch::equal(a.cpu(), b.cpu()); }

TEST(SaeStore, NativeLayerResolutionAndCache) {
  // Only the last component of "trained/run7/layer0.pt" counts, which is why the layer 0 file is
  // saved straight into the model folder below.
  ScratchHome home({{"store-native", {{"sae_layer", 1}, {"sae_layers", {{"0", "trained/run7/layer0.pt"}}}}}});
  auto default_sae = save_random_sae(home.sae_folder("store-native") / "sae_layer1.pt");
  auto layer0_sae = save_random_sae(home.sae_folder("store-native") / "layer0.pt");

  // No layer is given, so the key becomes ("store-native", 1). "sae_layers" has no entry for 1,
  // and the file falls back to sae_layer1.pt.
  SaeHandle by_config = load_sae("store-native");
  EXPECT_TRUE(same_tensor(by_config->W_dec, default_sae->W_dec));
  // The configured layer given explicitly is the same cache entry.
  EXPECT_EQ(load_sae("store-native", 1).get(), by_config.get());
  // Layer 0 is a layer: its own file, not the configured one.
  SaeHandle layer0 = load_sae("store-native", 0);
  // Comparing handles alone would not show which file was read, so the weights are checked against
  // the layer 0 checkpoint as well.
  EXPECT_NE(layer0.get(), by_config.get());
  EXPECT_TRUE(same_tensor(layer0->W_dec, layer0_sae->W_dec));
  EXPECT_EQ(load_sae("store-native", 0).get(), layer0.get());
  EXPECT_TRUE(_sae_cache().contains(CacheKey{"store-native", 0}));
  EXPECT_EQ(layer0->W_dec.device().str(), DEVICE());

  // The same load through the host's operation table, which returns a summary record in place of
  // the handle. The 64 and 96 are the default sizes of save_random_sae.
  host::Session session;
  Record summary = host::call("lumscope", "load_sae", {{"model_id", "store-native"}, {"layer", 0}}, session);
  EXPECT_EQ(summary, (Record{{"model_id", "store-native"}, {"layer", 0}, {"sae_source", "native"},
                             {"d_model", 64}, {"n_features", 96}, {"device", DEVICE()}}));
}

TEST(SaeStore, LayerWithoutItsOwnFileGetsTheDefaultFile) {
  // Layer 8 has an entry, but no l8.pt is ever written to the folder, so the lookup must drop to
  // the default file of layer 2.
  ScratchHome home({{"store-fallback", {{"sae_layer", 2}, {"sae_layers", {{"8", "elsewhere/l8.pt"}}}}}});
  auto default_sae = save_random_sae(home.sae_folder("store-fallback") / "sae_layer2.pt");
  EXPECT_EQ(_get_sae_path_for_layer("store-fallback", 8), home.sae_folder("store-fallback") / "sae_layer2.pt");
  SaeHandle layer8 = load_sae("store-fallback", 8);
  EXPECT_TRUE(same_tensor(layer8->W_dec, default_sae->W_dec));
  // The entry is stored under the layer asked for, 8, although the weights came from the file
  // named after layer 2.
  EXPECT_TRUE(_sae_cache().contains(CacheKey{"store-fallback", 8}));
}

TEST(SaeStore, DefaultFileNames) {
  ScratchHome home({{"store-names-a", {{"sae_layer", 7}}}, {"store-names-b", {{"sae_layer", 7}, {"sae_path", "runs/x/final.pt"}}}});
  EXPECT_EQ(_get_sae_path("store-names-a"), home.sae_folder("store-names-a") / "sae_layer7.pt");
  EXPECT_EQ(_get_sae_path("store-names-b"), home.sae_folder("store-names-b") / "final.pt");
  EXPECT_FALSE(fs::exists(home.sae_folder("store-names-a")));  // the default path creates nothing
  EXPECT_EQ(_get_sae_source("store-names-a"), "native");
}

TEST(SaeStore, MissingNativeFileTellsHowToPullIt) {
  ScratchHome home({{"store-missing", {{"sae_layer", 1}}}});
  fs::path expected = home.sae_folder("store-missing") / "sae_layer1.pt";
  try {
    load_sae("store-missing");
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "SAE not found at " + expected.string() +
                                     ". Run: tarnix sae pull store-missing (when its entry in models.json names SAE "
                                     "files), or put an SAE checkpoint there (the SAE trainer's " +
                                     expected.filename().string() + ")");
  }
  // The failed load still leaves the folder behind, because resolving the path for a layer creates
  // it. The user then has a place to put the checkpoint the message asks for.
  EXPECT_TRUE(fs::is_directory(home.sae_folder("store-missing")));
  EXPECT_FALSE(_sae_cache().contains(CacheKey{"store-missing", 1}));
}

TEST(SaeStore, AFolderThatCannotBeMadeDoesNotHideTheMissingSae) {
  ScratchHome home({{"store-blocked", {{"sae_layer", 1}}}});
  // With a regular file at TARNIX_HOME/sae no folder can be created beneath it. The filesystem
  // error must not surface in place of the message with the pull command.
  atomic_write(home.path() / "sae", "a file where the SAE folders should be");
  try {
    load_sae("store-blocked");
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_THAT(e.what(), HasSubstr("SAE not found at " + (home.sae_folder("store-blocked") / "sae_layer1.pt").string() +
                                    ". Run: tarnix sae pull store-blocked"));
  }
}

TEST(SaeStore, ConfigurationErrors) {
  // ScratchHome adds a "path" to the empty entry, so the id is known and "sae_layer" is the only
  // thing the load lacks.
  ScratchHome home({{"store-no-layer", Record::object()}});
  EXPECT_THROW(load_sae("store-no-layer"), KeyError);
  EXPECT_THROW(load_norm("store-no-layer"), KeyError);
  // The explicit layer 0 rules out the layer lookup as the cause, leaving the id itself.
  EXPECT_THROW(load_sae("store-unknown-id", 0), ValueError);  // the model service knows no such id
}

TEST(SaeStore, DefaultModelIdPublishesItsHandles) {
  ScratchHome home({{"llama-3.2-1b", {{"d_model", 64}, {"sae_layer", 2}, {"norm_path", "stats.pt"}}}});
  save_random_sae(home.sae_folder("llama-3.2-1b") / "sae_layer2.pt");
  fs::copy_file(PYTHON_NORM_STATS, home.sae_folder("llama-3.2-1b") / "stats.pt");
  // _sae() is set only when a call without a layer fills the cache entry. An earlier load of this
  // id in the same process would turn this one into a cache hit and leave the handle unset.
  SaeHandle sae = load_sae();
  EXPECT_EQ(_sae().get(), sae.get());
  auto stats = load_norm();
  ASSERT_TRUE(_norm().has_value());
  EXPECT_TRUE(same_tensor(_norm()->mean, stats->mean));
}

// Statistics written by Python's torch.save: "mean" and "std" are read, other entries ignored.
TEST(SaeStore, NormStatsFromPython) {
  ScratchHome home({{"store-norm", {{"sae_layer", 1}, {"norm_path", "/data/stats/norm.pt"}}}});
  // copy_file does not create parent folders, and looking up statistics does not create the model
  // folder either.
  fs::create_directories(home.sae_folder("store-norm"));
  fs::copy_file(PYTHON_NORM_STATS, home.sae_folder("store-norm") / "norm.pt");

  auto stats = load_norm("store-norm");
  ASSERT_TRUE(stats);
  // Quarters and halves of small integers are exact in float32, so the two statistics can be
  // compared with torch::equal. At i = 6 the mean is -2.5 and the std 4.
  torch::Tensor i = torch::arange(64, torch::kFloat32);
  EXPECT_TRUE(torch::equal(stats->mean.cpu(), i / 4 - 4));
  EXPECT_TRUE(torch::equal(stats->std.cpu(), 1 + i / 2));

  torch::Tensor x = torch::randn({2, 5, 64});
  torch::Tensor y = normalize(x, "store-norm", 1);
  // A different data pointer shows that the result has its own storage and the caller's
  // activations were not overwritten.
  EXPECT_NE(y.data_ptr(), x.data_ptr());
  EXPECT_TRUE(torch::allclose(y, (x - (i / 4 - 4)) / (1 + i / 2)));
  // Another width: the input itself comes back.
  torch::Tensor narrow = torch::randn({3, 32});
  EXPECT_TRUE(normalize(narrow, "store-norm", 1).is_same(narrow));
}

// load_norm and normalize as a user calls them, rows as JSON lists. With these statistics
// (mean i/4 - 4, std 1 + i/2), the row 1.25 i - 2 normalises to 2.0 in every dimension.
TEST(SaeStore, StatisticsAndNormalisationThroughTheCommandLine) {
  ScratchHome home({{"cli-norm", {{"sae_layer", 1}, {"norm_path", "norm.pt"}}}, {"cli-no-norm", {{"sae_layer", 1}}}});
  fs::create_directories(home.sae_folder("cli-norm"));
  fs::copy_file(PYTHON_NORM_STATS, home.sae_folder("cli-norm") / "norm.pt");
  Record mean = Record::array(), stdev = Record::array(), row = Record::array();
  // The row is mean + 2 * std: (i/4 - 4) + 2 * (1 + i/2) = 1.25 i - 2. At i = 4 that is 3 with
  // mean -3 and std 3, giving (3 + 3) / 3 = 2. All these values are exact in binary, so the JSON
  // can be compared for equality.
  for (int i = 0; i < 64; ++i) mean.push_back(i / 4.0 - 4), stdev.push_back(1 + i / 2.0), row.push_back(1.25 * i - 2);
  const Record zeros(std::vector<double>(64, 0.0)), twos(std::vector<double>(64, 2.0));
  struct Case {
    const char* op;
    Record args;
    Record result;
  } cases[] = {
      {"load_norm", {{"model_id", "cli-norm"}}, {{"mean", mean}, {"std", stdev}}},
      {"load_norm", {{"model_id", "cli-norm"}, {"layer", 5}}, {{"mean", mean}, {"std", stdev}}},  // norm_path: every layer
      {"load_norm", {{"model_id", "cli-no-norm"}}, nullptr},
      {"normalize", {{"x", row}, {"model_id", "cli-norm"}}, twos},
      {"normalize", {{"x", Record::array({mean, row})}, {"model_id", "cli-norm"}}, Record::array({zeros, twos})},
      {"normalize", {{"x", {1.5, -2.0}}, {"model_id", "cli-norm"}}, {1.5, -2.0}},  // another width: unchanged
      {"normalize", {{"x", row}, {"model_id", "cli-no-norm"}}, row},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The arguments travel between single quotes on a command line, so no id or value in the table
    // may contain a single quote.
    auto r = tarnix::testing::run_tarnix(std::string("call lumscope ") + c.op + " --args '" + c.args.dump() + "'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Record::parse(r.out), c.result);
  }
  // Three inputs that form no tensor: rows of unequal length, a string among numbers, and a number
  // beside a row.
  for (const char* x : {"[[1.0, 2.0], [3.0]]", "[1.0, \"2\"]", "[[1.0], 2.0]"}) {
    auto r = tarnix::testing::run_tarnix(std::string(R"(call lumscope normalize --args '{"model_id": "cli-norm", "x": )") + x + "}'");
    EXPECT_EQ(r.exit_code, 1) << x;
    // rfind with position 0 is a prefix test: it yields 0 only when the message starts with this
    // text.
    EXPECT_EQ(r.err.rfind("TypeError: argument 'x' must be", 0), 0u) << r.err;
  }
}

TEST(SaeStore, NormLayerEntryFallsBackToNormPath) {
  // n1.pt is named but never written, while n2.pt is, so layer 1 exercises the fallback and layer
  // 2 the entry of its own.
  ScratchHome home({{"store-norm-layers", {{"sae_layer", 1}, {"norm_path", "norm.pt"}, {"norm_layers", {{"1", "n1.pt"}, {"2", "n2.pt"}}}}}});
  fs::path folder = home.sae_folder("store-norm-layers");
  fs::create_directories(folder);
  fs::copy_file(PYTHON_NORM_STATS, folder / "norm.pt");
  runtime::save_tensor_map(folder / "n2.pt", {{"mean", torch::zeros({64})}, {"std", torch::full({64}, 2.0f)}});

  EXPECT_EQ(_get_norm_path_for_layer("store-norm-layers", 1), folder / "norm.pt");  // n1.pt is missing
  EXPECT_EQ(_get_norm_path_for_layer("store-norm-layers", 2), folder / "n2.pt");
  torch::Tensor x = torch::ones({64});
  // With mean 0 and std 2, ones become (1 - 0) / 2 = 0.5. Using norm.pt by mistake would give
  // values that vary with the dimension.
  EXPECT_TRUE(torch::equal(normalize(x, "store-norm-layers", 2), torch::full({64}, 0.5f)));
}

TEST(SaeStore, AbsentStatisticsAreCachedAsNothing) {
  ScratchHome home({{"store-no-norm", {{"sae_layer", 1}, {"norm_layers", {{"1", "late.pt"}}}}}});
  // The call names no layer, yet the absence is filed under the resolved layer 1, which is why the
  // later call with an explicit 1 meets the same entry.
  EXPECT_FALSE(load_norm("store-no-norm").has_value());
  ASSERT_TRUE(_norm_cache().contains(CacheKey{"store-no-norm", 1}));
  // A file added later is not seen: absence stays cached.
  fs::create_directories(home.sae_folder("store-no-norm"));
  // The copy has the very name configured for layer 1, so a fresh lookup would find it. Only the
  // cached absence explains the empty result that follows.
  fs::copy_file(PYTHON_NORM_STATS, home.sae_folder("store-no-norm") / "late.pt");
  EXPECT_FALSE(load_norm("store-no-norm", 1).has_value());
  torch::Tensor x = torch::randn({4, 64});
  EXPECT_TRUE(normalize(x, "store-no-norm").is_same(x));
}

TEST(SaeStore, StatisticsFileWithoutStdRaises) {
  ScratchHome home({{"store-bad-norm", {{"sae_layer", 1}, {"norm_path", "norm.pt"}}}});
  fs::create_directories(home.sae_folder("store-bad-norm"));
  // The file exists and can be read, so the failure arises after the path lookup. It must not be
  // cached as absence, or later calls would silently skip normalisation.
  runtime::save_tensor_map(home.sae_folder("store-bad-norm") / "norm.pt", {{"mean", torch::zeros({64})}});
  EXPECT_THROW(load_norm("store-bad-norm"), KeyError);
  EXPECT_FALSE(_norm_cache().contains(CacheKey{"store-bad-norm", 1}));
}

TEST(SaeStore, ModelIdCannotLeaveTheSaeFolder) {
  // The id is registered so that the ValueError cannot come from the model service failing to know
  // it.
  ScratchHome home({{"../escape", {{"sae_layer", 1}}}});
  EXPECT_THROW(load_sae("../escape"), ValueError);
  // TARNIX_HOME/sae/../escape is TARNIX_HOME/escape, where a folder would appear if it were
  // created before the id is checked.
  EXPECT_FALSE(fs::exists(home.path() / "escape"));
}

// ---- hub source, the hub played by a local server

const std::string COMMIT = "89abcdef0123456789abcdef0123456789abcdef";

// Points the model service at a local server and a temporary hub cache for the length of one test,
// then restores default settings. Each test starts with no served files and a request count of 0.
class HubSae : public ::testing::Test {
 protected:
  HubSae() {
    // The three groups are owner, repository and file. The last may contain slashes, so
    // /org/saes/resolve/main/layer3/sae.safetensors is looked up as
    // "org/saes/layer3/sae.safetensors".
    server_.server().Get(R"(/([^/]+)/([^/]+)/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the lookup, so requests that end in a 404 count too.
      ++requests_;
      auto it = files_.find(req.matches[1].str() + "/" + req.matches[2].str() + "/" + req.matches[3].str());
      res.set_header("X-Repo-Commit", COMMIT);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      // Derived from the bytes, so the tag changes exactly when the served content does, barring a
      // hash collision.
      res.set_header("ETag", "\"" + md5_hex(it->second) + "\"");
      res.set_content(it->second, "application/octet-stream");
    });
    server_.start();
    host::Settings settings;
    settings.set("HF_ENDPOINT", server_.url());
    settings.set("HF_HUB_CACHE", (cache_ / "hub").string());
    keelyard::configure(settings);
  }
  ~HubSae() override { keelyard::configure(host::Settings{}); }

  // A safetensors file served as REPO/FILE.
  void serve(const std::string& path, const std::vector<std::pair<std::string, torch::Tensor>>& tensors) {
    tarnix::testing::TempDir dir;
    runtime::save_safetensors(dir / "f.safetensors", tensors);
    // The bytes are kept in memory because the temporary folder goes away when this function
    // returns.
    files_[path] = tarnix::testing::slurp(dir / "f.safetensors");
  }

  // sae_layer 3 gives the local copy its name, sae_layer3.pt, and d_model 8 has to agree with the
  // widths of the tensors a test serves.
  static Record hub_entry(const std::string& file) {
    return {{"sae_source", "huggingface"}, {"sae_layer", 3}, {"d_model", 8}, {"hf_repo", "org/saes"}, {"hf_file", file}};
  }

  tarnix::testing::LocalHttpServer server_;
  tarnix::testing::TempDir cache_;
  // Read by the request handler without a lock, so a test must finish its serve calls before it
  // starts a load.
  std::map<std::string, std::string> files_;
  std::atomic<int> requests_ = 0;
};

TEST_F(HubSae, EncoderWeightLayoutDownloadedOnceForEveryLayer) {
  // nn.Linear keeps weights as (outputs, inputs): 12 x 8 for the encoder, 8 x 12 for the decoder.
  // The SAE holds the transposes, as the checks on W_enc and W_dec show.
  torch::Tensor encoder = torch::randn({12, 8}), decoder = torch::randn({8, 12});  // nn.Linear layouts
  torch::Tensor b_enc = torch::randn({12}), b_pre = torch::randn({8});
  serve("org/saes/layer3/sae.safetensors", {{"encoder.weight", encoder},
                                            {"encoder.bias", torch::zeros({12})},
                                            {"W_enc", torch::randn({8, 12})},  // ignored: encoder.weight came first
                                            {"b_enc", b_enc},
                                            {"decoder.weight", decoder},
                                            {"b_pre", b_pre}});
  ScratchHome home({{"hub-linear", hub_entry("layer3/sae.safetensors")}});

  ::testing::internal::CaptureStdout();
  SaeHandle layer3 = load_sae("hub-linear", 3);
  // Layer 5 is a separate cache key and builds a second SAE, but the local file is named after the
  // configured layer 3, so it is found and nothing is downloaded again.
  SaeHandle layer5 = load_sae("hub-linear", 5);
  std::string printed = ::testing::internal::GetCapturedStdout();
  fs::path local = home.sae_folder("hub-linear") / "sae_layer3.pt";
  EXPECT_EQ(printed, "[SAE] downloading hub-linear weights from HuggingFace...\n[SAE] saved to " + local.string() + "\n");
  EXPECT_EQ(requests_, 1);
  EXPECT_NO_THROW(runtime::SafetensorsFile::open(local));  // the local copy keeps its .pt name

  EXPECT_NE(layer3.get(), layer5.get());
  // The entry configures no feature count; the 12 can only come from the tensors in the file.
  EXPECT_EQ(layer3->n_features, 12);
  EXPECT_TRUE(same_tensor(layer3->W_enc, encoder.t()));
  EXPECT_TRUE(same_tensor(layer3->b_enc, b_enc));  // "b_enc" wins over "encoder.bias"
  EXPECT_TRUE(same_tensor(layer3->W_dec, decoder.t()));
  EXPECT_TRUE(same_tensor(layer3->b_pre, b_pre));
  EXPECT_TRUE(same_tensor(layer3->b_dec, torch::zeros({8})));  // no file key: the constructed value
  for (const auto& item : layer3->state_dict())
    EXPECT_TRUE(same_tensor(item.value(), layer5->state_dict()[item.key()])) << item.key();
  EXPECT_FALSE(layer3->is_training());
}

TEST_F(HubSae, WEncLayoutAndALaterProcessReusesTheLocalCopy) {
  // Already in the SAE's own layout, (d_model, n_features) for W_enc and the reverse for W_dec, so
  // these must arrive without a transpose.
  torch::Tensor w_enc = torch::randn({8, 16}), w_dec = torch::randn({16, 8}), b_dec = torch::randn({8});
  serve("org/saes/sae.safetensors", {{"W_enc", w_enc}, {"W_dec", w_dec}, {"b_dec", b_dec}});
  Record entry = hub_entry("sae.safetensors");
  entry["sae_source"] = "neuronpedia";
  // The "neuronpedia" source has repository and file keys of its own. Removing the others shows
  // that it does not depend on them.
  entry.erase("hf_repo");
  entry.erase("hf_file");
  entry["neuronpedia_hf_repo"] = "org/saes";
  entry["neuronpedia_hf_file"] = "sae.safetensors";
  // The in-process cache would answer a second load of the same id. A second id with the same
  // settings forces a real read, as in a new process.
  ScratchHome home({{"hub-wenc", entry}, {"hub-wenc-again", entry}});
  ::testing::internal::CaptureStdout();
  SaeHandle sae = load_sae("hub-wenc");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("[SAE] downloading hub-wenc weights"));
  EXPECT_TRUE(same_tensor(sae->W_enc, w_enc));
  EXPECT_TRUE(same_tensor(sae->W_dec, w_dec));
  EXPECT_TRUE(same_tensor(sae->b_dec, b_dec));

  // An existing local copy is read without any request or message.
  fs::create_directories(home.sae_folder("hub-wenc-again"));
  fs::copy_file(home.sae_folder("hub-wenc") / "sae_layer3.pt", home.sae_folder("hub-wenc-again") / "sae_layer3.pt");
  ::testing::internal::CaptureStdout();
  SaeHandle again = load_sae("hub-wenc-again");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(requests_, 1);
  EXPECT_TRUE(same_tensor(again->W_enc, w_enc));
}

TEST_F(HubSae, FileWithoutEncoderWeightsNamesItsKeys) {
  serve("org/saes/bad.safetensors", {{"b_pre", torch::zeros({8})}, {"scale", torch::ones({1})}});
  ScratchHome home({{"hub-no-encoder", hub_entry("bad.safetensors")}});
  ::testing::internal::CaptureStdout();
  try {
    load_sae("hub-no-encoder");
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot find encoder weight in SAE checkpoint for hub-no-encoder. Keys: ['b_pre', 'scale']");
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(_sae_cache().contains(CacheKey{"hub-no-encoder", 3}));
}

TEST_F(HubSae, ErrorsAfterTheDownloadLine) {
  Record no_file = hub_entry("");
  Record no_width = hub_entry("sae.safetensors");
  no_width.erase("d_model");
  // Without an encoder weight this file would fail too, so the "'d_model'" error shows that the
  // width is read before the encoder is looked for.
  serve("org/saes/sae.safetensors", {{"W_dec", torch::randn({16, 8})}});
  ScratchHome home({{"hub-no-file", no_file}, {"hub-no-width", no_width}});

  ::testing::internal::CaptureStdout();
  try {
    load_sae("hub-no-file");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "[SAE] no HF repo/file configured for model 'hub-no-file'");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[SAE] downloading hub-no-file weights from HuggingFace...\n");
  // The missing configuration is noticed after the download line is printed but before anything is
  // requested.
  EXPECT_EQ(requests_, 0);

  ::testing::internal::CaptureStdout();
  try {
    load_sae("hub-no-width");
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "'d_model'");
  }
  // The width is needed only once the tensors are mapped, so by then the file has been fetched and
  // its local copy stays.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("[SAE] saved to "));
}

}  // namespace
}  // namespace tarnix::compute::lumscope
