/*
 * Builds small random Llama models in a temporary folder, registers them with the model service
 * and runs the fine-tune comparison against them. Checkpoints are written there from weights of
 * another seed, loaded through the Transformers builder or the fallback, and the resulting model
 * is compared weight by weight with one built directly in memory. Other cases check refusals,
 * memory left after a call, checkpoints written by Python's torch, and the operations through the
 * command line. The registry and folder are shared by a whole suite, while the registry is
 * reloaded after each test and a changed builder is put back at the end of its scope.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <limits>

#include "compute/driftcheck/causal_lm.h"
#include "compute/driftcheck/driftcheck.h"
#include "compute/keelyard/keelyard.h"
#include "compute/pathsift/pathsift.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/literal.h"
#include "core/testing/printed.h"
#include "core/testing/run_command.h"
#include "core/testing/temp_dir.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::compute::driftcheck {
namespace {

namespace fs = std::filesystem;
using runtime::HookedTransformer;
using runtime::StateDict;
using runtime::TensorMap;
using runtime::TorchValue;

// A single prompt keeps a whole comparison down to one completion per model, for tests that look
// at loading rather than at scores.
const std::vector<std::string> kOnePrompt = {"Hello there"};

// A state holding the entries in the order given.
TensorMap ordered(const std::vector<std::pair<std::string, torch::Tensor>>& entries) {
  // The order matters to callers: the messages about unexpected or unmatched names list them in
  // the order of the state.
  TensorMap map;
  for (const auto& [name, tensor] : entries) map.insert(name, tensor);
  return map;
}

// The names take the iteration order of the StateDict; the braces build the vector of pairs that
// ordered expects.
TensorMap tensor_map(const StateDict& state) { return ordered({state.begin(), state.end()}); }

// The runtime-named weights of a model, as its own checkpoint would hold them.
TensorMap runtime_named(const HookedTransformer& model) {
  // Each tensor is detached and cloned, so the map shares no storage with the model and neither
  // can change the other.
  TensorMap map;
  for (const auto& [name, tensor] : model.named_parameters()) map.insert(name, tensor.detach().clone());
  return map;
}

// torch::equal asks for the same shape and exactly the same values, with no tolerance, because
// loading is expected to copy weights and not to compute them. The size check returns early from
// this helper, which keeps the loop from indexing past the shorter list.
void expect_same_weights(const HookedTransformer& actual, const HookedTransformer& expected) {
  const auto a = actual.named_parameters(), e = expected.named_parameters();
  ASSERT_EQ(a.size(), e.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].first, e[i].first);
    EXPECT_TRUE(torch::equal(a[i].second, e[i].second)) << a[i].first;
  }
}

// Every weight as expected's but the one named `changed`, which differs.
void expect_same_but(const HookedTransformer& actual, const HookedTransformer& expected, const std::string& changed) {
  // Equality is expected exactly where the name is not `changed`, so a weight altered by mistake
  // fails and so does one that should have been replaced but was not. A `changed` that names no
  // parameter would make this demand that all weights be equal.
  const auto a = actual.named_parameters(), e = expected.named_parameters();
  ASSERT_EQ(a.size(), e.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(torch::equal(a[i].second, e[i].second), a[i].first != changed) << a[i].first;
}

// Sets the Transformers builder for one test.
class BuilderScope {
 public:
  // saved_ is filled in the initializer list, before the body installs the new builder; the other
  // way round it would save the replacement.
  explicit BuilderScope(AutoModelForCausalLM builder) : saved_(auto_model_for_causal_lm()) {
    set_auto_model_for_causal_lm(std::move(builder));
  }
  // Being a destructor, this also runs when a failed ASSERT returns early or an exception leaves
  // the test, so the next test does not inherit the builder.
  ~BuilderScope() { set_auto_model_for_causal_lm(saved_); }

 private:
  AutoModelForCausalLM saved_;
};

using tarnix::testing::printed;

// Adds the bytes in use on the heap and those in blocks mapped on their own, because glibc serves
// large requests such as big tensors by mmap and the first figure alone would miss them. It counts
// what is allocated, not what the process keeps mapped.
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Registered models: "tiny" (hub name "org/tiny"), its fine-tuned weights "tiny-ft" (another
// seed, no hub name), "nohub" (tiny's folder without a hub name) and "wide" (hub name
// "org/wide", big enough for its memory to show). The built-in 3B entry loses its hub name,
// so that the service does not know "meta-llama/Llama-3.2-3B-Instruct".
class FinetunedTest : public ::testing::Test {
 protected:
  // Runs once for FinetunedTest and again for the derived PythonCheckpointTest, each time with a
  // new folder. The order counts: TARNIX_HOME must point at the folder and models.json must be
  // written before reload_registry reads them. The thread count is set without overwriting, so a
  // value from the environment wins.
  static void SetUpTestSuite() {
    ::setenv("TARNIX_NUM_THREADS", "1", 0);
    // A pointer and not an object, so that the folder is removed at the end of the suite instead
    // of at program exit.
    root_ = new testing::TempDir();
    ::setenv("TARNIX_HOME", (root_->path() / "home").c_str(), 1);
    fs::create_directories(root_->path() / "home");
    tiny_ = {.n_layers = 2,
             .d_model = 64,
             .d_mlp = 128,
             .d_vocab = 512,
             .tie_word_embeddings = false,
             .seed = 1,
             .init_std = 0.3};
    tiny_ft_ = tiny_;
    // Only the seed differs: the names and shapes match tiny's, so this model's weights fit it
    // entirely, while their values differ.
    tiny_ft_.seed = 2;
    wide_ = {.n_layers = 2, .d_model = 256, .d_mlp = 1024, .d_vocab = 4096, .tie_word_embeddings = false, .seed = 3};
    const fs::path tiny = runtime::testing::write_random_llama(root_->path() / "tiny", tiny_);
    const fs::path tiny_ft = runtime::testing::write_random_llama(root_->path() / "tiny-ft", tiny_ft_);
    const fs::path wide = runtime::testing::write_random_llama(root_->path() / "wide", wide_);
    // "tiny" and "nohub" share one folder, so nothing but the missing "hf_name" can explain a
    // difference between them.
    const Record registry = {{"tiny", {{"path", tiny.string()}, {"hf_name", "org/tiny"}}},
                             {"tiny-ft", {{"path", tiny_ft.string()}}},
                             {"nohub", {{"path", tiny.string()}}},
                             {"wide", {{"path", wide.string()}, {"hf_name", "org/wide"}}},
                             {"llama-3.2-3b", {{"hf_name", nullptr}}}};
    atomic_write(root_->path() / "home" / "models.json", registry.dump());
    keelyard::reload_registry();
  }
  // The service lets go of the registry's state before the folder its paths point to is deleted.
  static void TearDownTestSuite() {
    keelyard::reload_registry();
    delete root_;
  }
  // Tests share the service within one process; the one that expects no loaded model at its end
  // relies on none being left by an earlier test.
  void TearDown() override { keelyard::reload_registry(); }

  // Gives the weights that a partial load must leave in place, read by hub name as _build_ft_model
  // reads them.
  static HookedTransformer hub_model(const std::string& name = "org/tiny") {
    return HookedTransformer::from_pretrained(name);
  }
  // The fine-tuned model as its own folder gives it (the hub's tokenizer too).
  static HookedTransformer tiny_ft_model() {
    return HookedTransformer::from_pretrained((root_->path() / "tiny-ft").string());
  }
  // Built from the config and weights in memory, with no file, registry or name conversion of a
  // checkpoint in between, so it serves as an expected value independent of the code under test.
  static HookedTransformer reference(const runtime::testing::RandomLlamaOptions& options) {
    return HookedTransformer(runtime::testing::random_llama_config(options),
                             runtime::testing::random_llama_weights(options));
  }
  // Writing under a name already used replaces the file, which the loops below do with
  // "refused.pt" and "partly.pt".
  static fs::path checkpoint(const std::string& name, const TorchValue& value) {
    const fs::path path = root_->path() / name;
    runtime::save_torch_file(path, value);
    return path;
  }

  static testing::TempDir* root_;
  static runtime::testing::RandomLlamaOptions tiny_, tiny_ft_, wide_;
};

testing::TempDir* FinetunedTest::root_ = nullptr;
runtime::testing::RandomLlamaOptions FinetunedTest::tiny_, FinetunedTest::tiny_ft_, FinetunedTest::wide_;

// ---------------------------------------------------------------- the model key

TEST_F(FinetunedTest, BaseKeyFromTheServiceElseTheHubTable) {
  // The rows take both branches of _resolve_base_key: an id the service resolves is returned as it
  // says, and one it refuses with a ValueError is looked up in _HF_TO_KEY.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tiny", "tiny"},
      {"org/tiny", "tiny"},
      {"meta-llama/Llama-3.2-1B-Instruct", "llama-3.2-1b"},  // the service knows it
      {"meta-llama/Llama-3.2-1B", "llama-3.2-1b"},           // the table does
      {"meta-llama/Llama-3.2-3B-Instruct", "llama-3.2-3b"},
  };
  for (const auto& [id, key] : cases) EXPECT_EQ(_resolve_base_key(id), key) << id;
}

TEST_F(FinetunedTest, UnknownBaseIdFailsBeforeAnyModelOrFile) {
  // The names come in the order of _HF_TO_KEY, so a new row in that table changes this text.
  const std::string supported =
      "Supported: ['meta-llama/Llama-3.2-1B', 'meta-llama/Llama-3.2-1B-Instruct', 'meta-llama/Llama-3.2-3B', "
      "'meta-llama/Llama-3.2-3B-Instruct']";
  // The second id differs from a table entry in letter case only, which shows that the table is
  // matched exactly.
  for (const std::string id : {"org/unknown", "meta-llama/llama-3.2-1b"}) {
    try {
      // The checkpoint does not exist either: had the file been read first, the error would be
      // about the file and not about the id.
      _run_driftcheck(id, (root_->path() / "no-such.pt").string(), std::nullopt);
      ADD_FAILURE() << "no error for " << id;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "[driftcheck] unsupported base model '" + id + "'. " + supported);
    }
  }
  // Key resolution comes before load_model in _run_driftcheck, so the service still holds nothing.
  EXPECT_EQ(keelyard::get_loaded_model(), nullptr);
}

TEST_F(FinetunedTest, ModelWithoutHubNameIsAKeyErrorAfterTheBaseLoads) {
  try {
    // The hub name is read before the checkpoint, so the missing file is not reached and the
    // KeyError is what comes out.
    _run_driftcheck("nohub", (root_->path() / "no-such.pt").string(), std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "'hf_name'");
  }
  // The base is loaded before its config is asked for "hf_name", and it stays with the service
  // after the error.
  EXPECT_EQ(keelyard::loaded_model_id(), "nohub");
}

// ---------------------------------------------------------------- the first way

TEST_F(FinetunedTest, BareAndWrappedStatesGiveTheSameModel) {
  // Weights under Hugging Face names, the only names the Transformers way matches.
  const TensorMap state = tensor_map(runtime::testing::random_llama_weights(tiny_ft_));
  const fs::path bare = checkpoint("bare.pt", TorchValue(state));
  const fs::path wrapped = checkpoint(
      "wrapped.pt", TorchValue::dict({{"epoch", 3}, {"model_state_dict", TorchValue(state)}, {"note", "ignored"}}));
  const HookedTransformer expected = reference(tiny_ft_);
  for (const fs::path& path : {bare, wrapped}) {
    // The optional lets the model be built inside the captured call and still be there for the
    // checks after it.
    std::optional<HookedTransformer> model;
    EXPECT_EQ(printed([&] { model.emplace(_build_ft_model("org/tiny", _load_ft_state(path.string()))); }), "");
    EXPECT_EQ(model->dtype(), pathsift::DTYPE());
    EXPECT_EQ(model->device(), torch::Device(pathsift::DEVICE()));
    expect_same_weights(*model, expected);
  }
}

TEST_F(FinetunedTest, FirstWayTakesMatchingNamesSilentlyAndKeepsTheHubWeightsElse) {
  const StateDict ft = runtime::testing::random_llama_weights(tiny_ft_);
  const HookedTransformer hub = hub_model();
  // One entry of each kind: a Hugging Face name that fits, a runtime name and a name of no model.
  // The W_Q entry is shifted by 1.0, so taking it by mistake would show up as a second changed
  // weight.
  const TensorMap partial =
      ordered({{"model.layers.1.mlp.down_proj.weight", ft.at("model.layers.1.mlp.down_proj.weight")},
               {"blocks.0.attn.W_Q", hub.blocks()[0].attn.W_Q() + 1.0},  // runtime name
               {"not.a.weight", torch::ones({3})}});
  std::optional<HookedTransformer> model;
  // The silence also tells which way built the model: the fallback would have printed lines about
  // unexpected and missing keys for this state.
  EXPECT_EQ(printed([&] { model.emplace(_build_ft_model("org/tiny", partial)); }), "");
  expect_same_but(*model, hub, "blocks.1.mlp.W_out");
  // A linear layer stores its weight as outputs by inputs, here 64 x 128, and the runtime keeps
  // W_out as 128 x 64, hence the transpose.
  EXPECT_TRUE(torch::equal(model->blocks()[1].mlp.W_out(), ft.at("model.layers.1.mlp.down_proj.weight").t()));
}

TEST_F(FinetunedTest, StandInLoadsNonStrictlyAndChecksShapesFirst) {
  CausalLmModel hf_model = CausalLmModel::from_pretrained("org/tiny", torch::kFloat32, torch::kCPU);
  const torch::Tensor q = torch::zeros({64, 64});
  // The first entry fits and the second is one element too long for a width of 64. The checks
  // below show that the good entry was not copied before the bad one was found, and that the state
  // kept both.
  TensorMap bad = ordered({{"model.layers.0.self_attn.q_proj.weight", q}, {"model.norm.weight", torch::ones({65})}});
  EXPECT_THROW(hf_model.load_state_dict(bad, false), RuntimeError);
  EXPECT_EQ(bad.size(), 2u);
  EXPECT_FALSE(hf_model.weights().at("model.layers.0.self_attn.q_proj.weight").equal(q));

  TensorMap state = ordered(
      {{"extra.b", torch::ones({1})}, {"model.layers.0.self_attn.q_proj.weight", q}, {"extra.a", torch::ones({1})}});
  // The strict call fails on the extra and missing names without consuming anything: the call
  // after it still finds the q_proj entry in the same state.
  EXPECT_THROW(hf_model.load_state_dict(state, true), RuntimeError);
  const auto result = hf_model.load_state_dict(state, false);
  EXPECT_EQ(result.unexpected, (std::vector<std::string>{"extra.b", "extra.a"}));
  // One entry matched, so all of the model's weights but one are missing.
  EXPECT_EQ(result.missing.size(), hf_model.weights().size() - 1);
  EXPECT_TRUE(hf_model.weights().at("model.layers.0.self_attn.q_proj.weight").equal(q));
  // A matched entry is moved out of the state and the others stay in their order, which lets the
  // caller free memory as the model takes its weights.
  EXPECT_EQ(state.keys(), (std::vector<std::string>{"extra.b", "extra.a"}));
}

// ---------------------------------------------------------------- the fallback way

TEST_F(FinetunedTest, FallbackWayLoadsOverTheHubWeightsAndReportsWhatDidNotFit) {
  const HookedTransformer ft = reference(tiny_ft_);
  const HookedTransformer hub = hub_model();
  const std::size_t n_params = ft.named_parameters().size();
  // Takes the map by value, so the extras go into a copy. The names used below are not in
  // alphabetical order, so a sorted list in the message would differ from one in the checkpoint's
  // order.
  auto with_extras = [&](TensorMap map, const std::vector<std::string>& extras) {
    for (const std::string& name : extras) map.insert(name, torch::zeros({2}));
    return map;
  };
  struct Case {
    const char* name;
    TensorMap state;
    std::string printed;
    // A reference, so ft and hub have to outlive the cases; they are declared above for that
    // reason too.
    const HookedTransformer& weights_of;
  };
  // In the last row a single name fits, which is enough to avoid the refusal. Its value is the
  // hub's own, so the result must equal the hub model while the message counts n_params - 1
  // missing keys.
  const std::vector<Case> cases = {
      {"runtime names, all fit", runtime_named(ft), "", ft},
      {"Hugging Face names, all fit", tensor_map(runtime::testing::random_llama_weights(tiny_ft_)), "", ft},
      {"five unexpected", with_extras(runtime_named(ft), {"z.one", "a.two", "m.three", "b.four", "c.five"}),
       "[driftcheck] 5 unexpected keys: ['z.one', 'a.two', 'm.three']\n", ft},
      {"two unexpected, all but one missing",
       with_extras(ordered({{"embed.W_E", hub.W_E().detach().clone()}}), {"y", "x"}),
       "[driftcheck] 2 unexpected keys: ['y', 'x']\n[driftcheck] " + std::to_string(n_params - 1) +
           " missing keys — ft weights partially applied\n",
       hub},
  };
  // Two ways to reach the fallback: an empty builder makes the first way return at once, and a
  // throwing one has its error swallowed. Neither touches the state, so the fallback gets it
  // whole.
  const std::vector<std::pair<const char*, AutoModelForCausalLM>> builders = {
      {"no Transformers", nullptr},
      {"a failing builder",
       [](const std::string&, torch::Dtype, torch::Device) -> CausalLmModel { throw RuntimeError("no hub today"); }},
  };
  for (const auto& [builder_name, builder] : builders) {
    BuilderScope scope(builder);
    for (const Case& c : cases) {
      std::optional<HookedTransformer> model;
      // The state is passed as a copy because _build_ft_model consumes it, and each case is used
      // once per builder.
      EXPECT_EQ(printed([&] { model.emplace(_build_ft_model("org/tiny", c.state)); }), c.printed)
          << builder_name << ": " << c.name;
      expect_same_weights(*model, c.weights_of);
    }
  }
}

TEST_F(FinetunedTest, ShapeThatDoesNotFitFailsOnTheFallbackWay) {
  TensorMap state = tensor_map(runtime::testing::random_llama_weights(tiny_ft_));
  // With the builder in place the first way fails on this shape, and its error is swallowed. The
  // fallback then meets the same tensor, and there the error passes through.
  state["model.norm.weight"] = torch::ones({65});
  EXPECT_THROW(_build_ft_model("org/tiny", state), RuntimeError);
}

// ---------------------------------------------------------------- checkpoints that would compare nothing

TEST_F(FinetunedTest, ACheckpointMatchingNoWeightIsRefused) {
  const StateDict hf = runtime::testing::random_llama_weights(tiny_ft_);
  TensorMap prefixed;  // a state saved from a wrapper: every name carries its prefix
  for (const auto& [name, tensor] : hf) prefixed.insert("base_model.model." + name, tensor);
  const std::vector<std::string> names = prefixed.keys();
  // Rebuilds the expected message: the count covers all names, while the list shows at most the
  // first three.
  auto refusal = [](std::size_t n, const std::vector<std::string>& first) {
    return "[driftcheck] none of the checkpoint's " + std::to_string(n) +
           " keys matches a parameter of the model: " + list_literal(first);
  };
  const std::string prefixed_refusal = refusal(names.size(), {names[0], names[1], names[2]});
  const fs::path path = checkpoint("prefixed.pt", TorchValue(prefixed));
  // The first builder makes the Transformers way find the mismatch itself; the other two leave it
  // to the fallback. The message must be the same from both.
  const std::vector<std::pair<const char*, AutoModelForCausalLM>> builders = {
      {"Transformers", CausalLmModel::from_pretrained},
      {"no Transformers", nullptr},
      {"a failing builder",
       [](const std::string&, torch::Dtype, torch::Device) -> CausalLmModel { throw RuntimeError("no hub today"); }},
  };
  for (const auto& [builder_name, builder] : builders) {
    BuilderScope scope(builder);
    // The empty state is refused before either way is tried, with a count of 0 and an empty list.
    for (const auto& [state, message] : std::vector<std::pair<TensorMap, std::string>>{
             {prefixed, prefixed_refusal}, {TensorMap(), refusal(0, {})}}) {
      const fs::path file = checkpoint("refused.pt", TorchValue(state));
      try {
        // The error leaves through printed, so the comparison with "" is completed only if nothing
        // was thrown; the text is checked in the handler.
        EXPECT_EQ(printed([&] { _run_driftcheck("org/tiny", file.string(), kOnePrompt, 1); }), "") << builder_name;
        ADD_FAILURE() << builder_name << ": no error";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), message) << builder_name;
      }
    }
    // One name that fits keeps the documented partial load, and the comparison runs.
    TensorMap partly = prefixed;
    // The prefixed names are still there as unexpected keys, but one match is enough to turn the
    // refusal into a partial load.
    partly.insert("model.norm.weight", hf.at("model.norm.weight"));
    const fs::path partly_path = checkpoint("partly.pt", TorchValue(partly));
    Record report;
    const std::string lines = printed([&] { report = _run_driftcheck("org/tiny", partly_path.string(), kOnePrompt, 1); });
    EXPECT_EQ(report["promptsUsed"].size(), 1u) << builder_name;
    // The Transformers way drops the names that do not fit without a word, while the fallback
    // prints them and the missing ones, so the output is empty for the first builder alone.
    EXPECT_EQ(lines.empty(), builder != nullptr && std::string(builder_name) == "Transformers") << lines;
  }
  // The first way receives Hugging Face names only: a runtime-named state fits nothing there.
  const TensorMap runtime_state = runtime_named(reference(tiny_ft_));
  const std::vector<std::string> runtime_names = runtime_state.keys();
  // This refusal is rethrown by the first way instead of being swallowed, so the fallback, whose
  // model does have these names, is not tried.
  try {
    _build_ft_model("org/tiny", runtime_state);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              refusal(runtime_names.size(), {runtime_names[0], runtime_names[1], runtime_names[2]}));
  }
  EXPECT_EQ(keelyard::loaded_model_id(), "tiny");  // the base stays with the service
}

TEST_F(FinetunedTest, RefusedCheckpointsLeaveNoModelResident) {
  TensorMap prefixed;
  for (const auto& [name, tensor] : runtime::testing::random_llama_weights(wide_))
    prefixed.insert("base_model.model." + name, tensor);
  const fs::path path = checkpoint("wide-prefixed.pt", TorchValue(prefixed));
  std::size_t model_bytes = 0;
  for (const auto& item : prefixed) model_bytes += item.value().nbytes();
  // The test's own tensors must be gone before the baseline is measured, or they would hide a leak
  // of the same size.
  prefixed.clear();
  // The base model stays with the service after this call, so the baseline below already includes
  // it.
  EXPECT_THROW(_run_driftcheck("wide", path.string(), kOnePrompt, 1), ValueError);  // warms every cache
  const std::size_t before = heap_in_use();
  // The list holds a copy of the current builder made before BuilderScope replaces it, and then an
  // empty builder, so both the first way and the fallback are measured.
  for (const AutoModelForCausalLM& builder : {auto_model_for_causal_lm(), AutoModelForCausalLM()}) {
    BuilderScope scope(builder);
    EXPECT_THROW(_run_driftcheck("wide", path.string(), kOnePrompt, 1), ValueError);
    // A fine-tuned model or checkpoint left behind would add about model_bytes; a quarter of that
    // leaves room for small allocations that vary between calls.
    EXPECT_LT(heap_in_use(), before + model_bytes / 4);
  }
}

TEST_F(FinetunedTest, ACheckpointWithNonFiniteWeightsIsRefused) {
  const std::string name = "model.layers.1.self_attn.q_proj.weight";
  // Infinity and NaN are both tried, since a check that only compares a value with itself would
  // find NaN but not infinity.
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    TensorMap state = tensor_map(runtime::testing::random_llama_weights(tiny_ft_));
    // The clone gives the entry storage of its own before one element is overwritten in place.
    state[name] = state[name].clone();
    // One bad element in a 64 x 64 weight is enough for the refusal.
    state[name][2][5] = bad;
    const fs::path path = checkpoint("nonfinite.pt", TorchValue::dict({{"model_state_dict", TorchValue(state)}}));
    try {
      _run_driftcheck("tiny", path.string(), kOnePrompt, 1);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                path.string() + ": checkpoint tensor '" + name + "' holds non-finite values (NaN or Inf)");
    }
  }
}

// ---------------------------------------------------------------- checkpoints written by Python

class PythonCheckpointTest : public FinetunedTest {
 protected:
  // Skips the test's body when the system Python cannot import torch; the suite's folder and
  // registry have been set up by then.
  void SetUp() override {
    if (!testing::system_python_has_torch()) GTEST_SKIP() << "/usr/bin/python3 has no torch (install python3-torch)";
  }
  // Runs the script with the tiny config's folder and the output path; returns its stdout.
  static std::string python(const std::string& body, const fs::path& out) {
    // The preamble takes its shapes from the config.json in tiny's folder, so they follow tiny_
    // without being repeated here. It leaves `sd`, an ordered state dict, and `out`, the output
    // path, to the body, which is appended as it is and so must start at the left margin. Each
    // call rewrites the script.
    const fs::path script = root_->write("make_checkpoint.py", R"PY(
import argparse, collections, json, sys
import torch
cfg = json.load(open(sys.argv[1] + "/config.json"))
D, M, V, L = cfg["hidden_size"], cfg["intermediate_size"], cfg["vocab_size"], cfg["num_hidden_layers"]
H, KV = cfg["num_attention_heads"], cfg["num_key_value_heads"]
dh = D // H
shapes = [("model.embed_tokens.weight", (V, D))]
for i in range(L):
    p = "model.layers.%d." % i
    shapes += [(p + "input_layernorm.weight", (D,)), (p + "post_attention_layernorm.weight", (D,)),
               (p + "self_attn.q_proj.weight", (H * dh, D)), (p + "self_attn.k_proj.weight", (KV * dh, D)),
               (p + "self_attn.v_proj.weight", (KV * dh, D)), (p + "self_attn.o_proj.weight", (D, H * dh)),
               (p + "mlp.gate_proj.weight", (M, D)), (p + "mlp.up_proj.weight", (M, D)),
               (p + "mlp.down_proj.weight", (D, M))]
shapes += [("model.norm.weight", (D,)), ("lm_head.weight", (V, D))]
torch.manual_seed(0)
sd = collections.OrderedDict((name, torch.randn(shape) * 0.3) for name, shape in shapes)
out = sys.argv[2]
)PY" + body);
    // The single quotes keep a path with spaces together as one argument.
    const auto run = testing::run_command(std::string(testing::SYSTEM_PYTHON) + " '" + script.string() + "' '" +
                                          (root_->path() / "tiny").string() + "' '" + out.string() + "'");
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
};

TEST_F(PythonCheckpointTest, CheckpointsSavedByTorchLoad) {
  const fs::path path = root_->path() / "python.pt";
  // Sum and sum of squares do not depend on names or on how weights are transposed or split into
  // heads, so they compare the whole checkpoint across both layouts. They cannot show a wrong
  // position; the single element is there for that.
  const Record sums = Record::parse(python(R"PY(
torch.save({"epoch": 2, "model_state_dict": sd, "optimizer_state_dict": {"state": {}, "param_groups": [{"params": [0, 1]}]}}, out)
torch.save(sd, out + ".bare")
q = sd["model.layers.1.self_attn.q_proj.weight"]
print(json.dumps({"sum": sum(t.double().sum().item() for t in sd.values()),
                  "squares": sum((t.double() ** 2).sum().item() for t in sd.values()),
                  "q_1_19_2": q[19, 2].item()}))
)PY",
                                           path));
  const HookedTransformer model = _build_ft_model("org/tiny", _load_ft_state(path.string()));
  double sum = 0.0, squares = 0.0;
  for (const auto& [name, tensor] : model.named_parameters()) {
    sum += tensor.to(torch::kFloat64).sum().item<double>();
    squares += tensor.to(torch::kFloat64).square().sum().item<double>();
  }
  // Positive and negative weights nearly cancel, so the sum may be close to zero and a tolerance
  // relative to it would be too tight; the sum of squares gives a steady scale.
  EXPECT_NEAR(sum, sums["sum"].get<double>(), 1e-9 * std::abs(sums["squares"].get<double>()));
  EXPECT_NEAR(squares, sums["squares"].get<double>(), 1e-9 * sums["squares"].get<double>());
  // q_proj row 19 is head 1 (d_head 16), dimension 3: W_Q[1][2][3].
  EXPECT_EQ(model.blocks()[1].attn.W_Q()[1][2][3].item<float>(), sums["q_1_19_2"].get<float>());
  // The bare state dict, as torch.save(model.state_dict(), path) writes it, gives the same model.
  expect_same_weights(_build_ft_model("org/tiny", _load_ft_state(path.string() + ".bare")), model);

  const Record report = _run_driftcheck("org/tiny", path.string(), kOnePrompt, 1);
  // The same weights and greedy completions must give the same report, whether the model is built
  // inside the call or outside it. The temporary handle lives until the end of this expression, so
  // the base outlasts the scoring.
  EXPECT_EQ(report, _run_driftcheck_tl(*keelyard::load_model("tiny"), model, kOnePrompt, 1));
}

// The weights in this file are fine, and "args" is an entry that would otherwise be ignored: the
// reader refuses the file as a whole because of the object's type, which its message names.
TEST_F(PythonCheckpointTest, ACheckpointHoldingAnObjectIsRefusedByTheReader) {
  const fs::path path = root_->path() / "object.pt";
  python(R"PY(
torch.save({"model_state_dict": sd, "args": argparse.Namespace(lr=1)}, out)
)PY",
         path);
  try {
    _run_driftcheck("tiny", path.string(), kOnePrompt, 1);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Namespace"), std::string::npos) << e.what();
  }
  // The base model was loaded before the file was read, and stays with the service.
  EXPECT_EQ(keelyard::loaded_model_id(), "tiny");
}

// ---------------------------------------------------------------- the whole call

TEST_F(FinetunedTest, ComparesTheCheckpointsModelWithTheBase) {
  const fs::path path = checkpoint("ft.pt", TorchValue(tensor_map(runtime::testing::random_llama_weights(tiny_ft_))));
  // With no prompts given and a count of 3, the first three default prompts are used.
  const Record report = _run_driftcheck("org/tiny", path.string(), std::nullopt, 3);
  // The expected report comes from the tiny-ft folder, loaded as a model of its own, so it does
  // not pass through the checkpoint or _build_ft_model.
  EXPECT_EQ(report, _run_driftcheck_tl(*keelyard::load_model("tiny"), tiny_ft_model(), std::nullopt, 3));
  EXPECT_EQ(report["promptsUsed"].size(), 3u);
  // Guards the equality above: if both sides compared the base with itself, the reports would
  // agree as well.
  EXPECT_NE(report["baseOutputs"], report["ftOutputs"]);
}

TEST_F(FinetunedTest, NothingOfACallStaysResident) {
  runtime::testing::RandomLlamaOptions wide_ft = wide_;
  // Another seed with wide's shapes, so the byte count taken below from wide_ also holds for this
  // model.
  wide_ft.seed = 4;
  const fs::path path = checkpoint("wide.pt", TorchValue(tensor_map(runtime::testing::random_llama_weights(wide_ft))));
  std::size_t ft_bytes = 0;
  for (const auto& [name, tensor] : reference(wide_).named_parameters()) ft_bytes += tensor.nbytes();
  // The base loaded here stays with the service and is part of the baseline, so later growth has
  // to come from the fine-tuned side.
  _run_driftcheck("wide", path.string(), kOnePrompt, 1);  // loads the base, warms every cache
  const std::size_t before = heap_in_use();
  // Two calls, so that something kept by each of them would add up.
  for (int call = 0; call < 2; ++call) {
    _run_driftcheck("wide", path.string(), kOnePrompt, 1);
    EXPECT_LT(heap_in_use(), before + ft_bytes / 4) << "call " << call;
  }
  // Scoring that fails (a prompt that is not UTF-8 cannot be classified) lets go of it too.
  EXPECT_THROW(_run_driftcheck("wide", path.string(), std::vector<std::string>{"\xff"}, 1), ValueError);
  // The fine-tuned model is local to a block in _run_driftcheck, so the exception destroys it on
  // its way out.
  EXPECT_LT(heap_in_use(), before + ft_bytes / 4) << "failed call";
}

// ---------------------------------------------------------------- the operations

TEST_F(FinetunedTest, OperationsThroughTheCommandLine) {
  const fs::path path = checkpoint("cli.pt", TorchValue(tensor_map(runtime::testing::random_llama_weights(tiny_ft_))));
  // The command runs as a separate process and is given the same home and thread count, so it
  // reads the same registry as the calls here. SetUpTestSuite made sure the thread variable is
  // set, so getenv does not return null.
  const std::string env =
      "TARNIX_HOME='" + (root_->path() / "home").string() + "' TARNIX_NUM_THREADS=" + std::getenv("TARNIX_NUM_THREADS");

  auto call = testing::run_tarnix(R"(call driftcheck _run_driftcheck --args '{"base_model_id": "org/tiny", )"
                                  R"("ft_ckpt_path": ")" +
                                      path.string() + R"(", "prompts": null, "n_prompts": 2}')",
                                  env);
  // Fatal, because without a successful run there would be no JSON to parse in the next line.
  ASSERT_EQ(call.exit_code, 0) << call.err;
  // The report printed as JSON and parsed again must equal the one made in this process, its
  // numbers included.
  EXPECT_EQ(Record::parse(call.out), _run_driftcheck("org/tiny", path.string(), std::nullopt, 2));

  call = testing::run_tarnix(R"(call driftcheck _run_driftcheck_tl --args '{"base_model_id": "tiny", )"
                             R"("ft_model_id": "tiny-ft", "prompts": ["Hello there", "Life is"]}')",
                             env);
  ASSERT_EQ(call.exit_code, 0) << call.err;
  const std::vector<std::string> prompts = {"Hello there", "Life is"};
  // The service holds one model at a time; this handle keeps "tiny" alive while "tiny-ft" is
  // loaded.
  keelyard::ModelHandle base = keelyard::load_model("tiny");
  // Neither side passes n_prompts, so the default of 5 applies and is cut to the two prompts
  // given.
  EXPECT_EQ(Record::parse(call.out), _run_driftcheck_tl(*base, *keelyard::load_model("tiny-ft"), prompts));

  // The same id on both sides gives identical completions, so each overlap is 1.0, the mean drift
  // 0 and the consistency 1.0.
  call = testing::run_tarnix(R"(call driftcheck _run_driftcheck_tl --args '{"base_model_id": "tiny", )"
                             R"("ft_model_id": "tiny", "prompts": ["Hello there"]}')",
                             env);
  ASSERT_EQ(call.exit_code, 0) << call.err;
  EXPECT_EQ(Record::parse(call.out)["consistencyScore"], 1.0);

  // A bare text in place of a list is refused while the arguments are read, before the checkpoint
  // "x.pt" is looked for.
  call = testing::run_tarnix(R"(call driftcheck _run_driftcheck --args '{"base_model_id": "tiny", )"
                             R"("ft_ckpt_path": "x.pt", "prompts": "Hello there"}')",
                             env);
  EXPECT_EQ(call.exit_code, 1);
  EXPECT_EQ(call.err, "TypeError: _run_driftcheck() argument 'prompts' must be a list of texts\n");

  // Leaves out "prompts" and "n_prompts", which are optional, so the error is about the id alone.
  call = testing::run_tarnix(R"(call driftcheck _run_driftcheck --args '{"base_model_id": "org/unknown", )"
                             R"("ft_ckpt_path": "x.pt"}')",
                             env);
  EXPECT_EQ(call.exit_code, 1);
  // rfind from position 0 succeeds only at the very start, which makes this a prefix test; the
  // full list of names is checked in the test of unknown ids.
  EXPECT_EQ(call.err.rfind("ValueError: [driftcheck] unsupported base model 'org/unknown'. Supported: [", 0), 0u)
      << call.err;
}

}  // namespace
}  // namespace tarnix::compute::driftcheck
