/*
 * Exercises the model service end to end: registry lookups, loading, hub downloads, SAE pulls, the
 * operation table and the command line. The service keeps its registry, hub options and held model
 * in process-wide state, so the fixture points that state at a temporary home and a local HTTP hub
 * before a test and clears it afterwards. Tests write a models.json, which also makes the service
 * forget what it had read, and then call the service. Small random models stand in for real
 * weights, told apart by their width, and the hub's request counter shows whether a result came
 * from the network or from disk.
 */
#include "compute/keelyard/keelyard.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/testing/http_server.h"
#include "core/testing/run_command.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::compute::keelyard {
namespace {

namespace fs = std::filesystem;
using runtime::HookedTransformer;

// Forty hex digits, the form of a git commit id. The hub client names the snapshot folder after
// it, which the download test checks by path.
const std::string COMMIT = "89abcdef0123456789abcdef0123456789abcdef";

// Plays a hub whose repositories hold the files of local folders.
class FolderHub {
 public:
  // The handler captures this, so the object must stay where it was built. The route is registered
  // before the server starts, so no request can arrive without it.
  FolderHub() {
    server_.server().Get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           ++requests;
                           // Groups 1 and 2 make the key, such as "org/tiny". Group 3, the
                           // revision, is ignored: any revision gets the same files. find is used
                           // because operator[] would add an entry for an unknown repository.
                           auto repo = repos.find(req.matches[1].str() + "/" + req.matches[2].str());
                           // Set before the existence check, so a 404 carries the commit as well.
                           res.set_header("X-Repo-Commit", COMMIT);
                           // Group 4 may contain slashes: "layers/sae_layer2.pt" is looked up in a
                           // subfolder of the repository's folder.
                           fs::path file = repo == repos.end() ? fs::path() : repo->second / req.matches[4].str();
                           if (repo == repos.end() || !fs::is_regular_file(file)) {
                             res.status = 404;
                             return;
                           }
                           std::string content = read_file(file);
                           // HTTP wants the tag in double quotes. Being a hash of the content, it
                           // stays the same between requests as long as the file does.
                           res.set_header("ETag", "\"" + md5_hex(content) + "\"");
                           res.set_content(content, "application/octet-stream");
                         });
    server_.start();
  }
  std::string endpoint() const { return server_.url(); }
  // Has no lock although the handler reads it while serving, so fill it before the request that
  // needs it.
  std::map<std::string, fs::path> repos;
  // Atomic because the handler increments it outside the test's own thread.
  std::atomic<int> requests{0};

 private:
  // Declared last, hence destroyed first, while the map and counter its handler uses still exist.
  tarnix::testing::LocalHttpServer server_;
};

class KeelyardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh id per test keeps parallel runs, and leftovers of a crashed one, out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("tarnix-keelyard-" + uuid4());
    fs::create_directories(root_ / "home");
    ::setenv("TARNIX_HOME", (root_ / "home").c_str(), 1);
    // Puts the hub cache under root_, so a test neither finds files in the user's own cache nor
    // leaves any there.
    settings_.set("HF_HUB_CACHE", (root_ / "hf").string());
    settings_.set("HF_ENDPOINT", hub_.endpoint());
    settings_.set("HF_TOKEN", "");
    configure(settings_);
    // Must come after TARNIX_HOME is set: the next lookup then reads this test's home instead of a
    // map kept from an earlier test.
    reload_registry();
  }
  void TearDown() override {
    // The held model lives in a static that outlasts the fixture, so it is let go here before its
    // folder is deleted.
    reload_registry();
    fs::remove_all(root_);
  }

  // The reload is needed because the service keeps the first registry it reads. It also drops the
  // held model, so call this before load_model, not between loads whose instances are compared.
  void write_registry(const std::string& json) {
    atomic_write(root_ / "home" / "models.json", json);
    reload_registry();
  }

  // Writes a model once per name and afterwards just returns its folder. d_model is ignored when
  // the folder exists, so a second width needs a second name.
  fs::path tiny_model(const std::string& name, std::int64_t d_model = 32) {
    fs::path folder = root_ / "models" / name;
    if (!fs::exists(folder))
      runtime::testing::write_random_llama(folder, {.n_layers = 2, .d_model = d_model, .d_mlp = 64, .d_vocab = 300});
    return folder;
  }

  FolderHub hub_;
  fs::path root_;
  host::Settings settings_;
};

// No models.json exists in the new home, so these lookups see the built-in entries alone.
TEST_F(KeelyardTest, BuiltInEntries) {
  Record one = get_config("llama-3.2-1b");
  EXPECT_EQ(one["hf_name"], "meta-llama/Llama-3.2-1B-Instruct");
  EXPECT_EQ(one["d_model"], 2048);
  EXPECT_EQ(one["n_layers"], 16);
  EXPECT_TRUE(one["sae_layer"].is_number_integer());
  EXPECT_EQ(get_config("llama-3.2-3b")["d_model"], 3072);
  EXPECT_EQ(get_config("meta-llama/Llama-3.2-3B-Instruct"), get_config("llama-3.2-3b"));
  EXPECT_EQ(list_models(), (std::vector<std::string>{"llama-3.2-1b", "llama-3.2-3b"}));
  EXPECT_FALSE(is_embedding_model("llama-3.2-1b"));
}

TEST_F(KeelyardTest, ResolveModelId) {
  EXPECT_EQ(resolve_model_id("llama-3.2-1b"), "llama-3.2-1b");
  EXPECT_EQ(resolve_model_id("meta-llama/Llama-3.2-1B-Instruct"), "llama-3.2-1b");
  EXPECT_EQ(resolve_model_id("meta-llama/Llama-3.2-3B-Instruct"), "llama-3.2-3b");
  // Matching is exact: the name without "-Instruct" and the upper-case id both fail, with no
  // nearest match offered.
  for (const char* unknown : {"meta-llama/Llama-3.2-1B", "LLAMA-3.2-1B", "", "gpt2"}) {
    EXPECT_THROW(resolve_model_id(unknown), ValueError) << unknown;
    EXPECT_THROW(get_config(unknown), ValueError) << unknown;
    EXPECT_THROW(is_embedding_model(unknown), ValueError) << unknown;
  }
}

TEST_F(KeelyardTest, RegistryFileAddsAndOverridesEntries) {
  write_registry(R"({
    "llama-3.2-1b": {"sae_layer": 3, "sae_source": null, "path": "/data/llama"},
    "tiny": {"path": "/data/tiny-llama", "hf_name": "org/tiny", "d_model": 64, "sae_layer": 2,
             "sae_source": "native", "extra": [1, 2]},
    "embedder": {"hf_name": "org/embedder", "embedding": true}
  })");
  Record one = get_config("llama-3.2-1b");
  EXPECT_EQ(one["sae_layer"], 3);
  // A null in the file leaves the key absent, not present with a null value.
  EXPECT_FALSE(one.contains("sae_source"));
  EXPECT_EQ(one["d_model"], 2048);  // untouched built-in keys stay
  EXPECT_EQ(one["path"], "/data/llama");
  // Comparing the dumped text also pins the order of the keys and shows that an unknown key such
  // as "extra" is kept.
  EXPECT_EQ(get_config("tiny").dump(),
            R"({"path":"/data/tiny-llama","hf_name":"org/tiny","d_model":64,"sae_layer":2,"sae_source":"native","extra":[1,2]})");
  EXPECT_EQ(resolve_model_id("org/tiny"), "tiny");
  EXPECT_TRUE(is_embedding_model("embedder"));
  // Overriding a built-in keeps its place and adds no second id.
  EXPECT_EQ(list_models(), (std::vector<std::string>{"llama-3.2-1b", "llama-3.2-3b", "tiny", "embedder"}));
}

TEST_F(KeelyardTest, MalformedRegistryIsAnErrorNamingTheFile) {
  // Covers broken syntax, wrong shapes and wrong kinds, then numbers out of range:
  // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, and 1e999 overflows a
  // double. The last document nests 100000 arrays, which could exhaust the stack of a parser that
  // recurses per level.
  const std::string documents[] = {
      R"({"tiny": )",
      R"(["tiny"])",
      R"({"tiny": "org/tiny"})",
      R"({"tiny": {"d_model": "64"}})",
      R"({"tiny": {"embedding": "yes"}})",
      R"({"tiny": {"sae_files": "sae.pt"}})",
      R"({"tiny": {"sae_layers": {"3": 5}}})",
      R"({"tiny": {"d_model": -1}})",
      R"({"tiny": {"n_layers": 18446744073709551615}})",
      R"({"tiny": {"sae_layer": 1e999}})",
      "{\"tiny\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const std::string& document : documents) {
    write_registry(document);
    try {
      // Asks for a built-in id on purpose: a bad entry for "tiny" fails the lookup of every id,
      // since the file is checked as a whole.
      get_config("llama-3.2-1b");
      ADD_FAILURE() << "accepted " << document;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("models.json"), std::string::npos) << e.what();
    }
  }
}

TEST_F(KeelyardTest, RegistryThatIsNoRegularFileIsRefusedWithoutReading) {
  const fs::path file = root_ / "home" / "models.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // reading a FIFO with no writer would wait for ever
  reload_registry();
  try {
    get_config("llama-3.2-1b");
    ADD_FAILURE() << "read a FIFO as the registry";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("models.json"), std::string::npos) << e.what();
  }
  fs::remove(file);
  // The link leads to a device that never reaches end of file, so the check has to look at the
  // link's target. The FIFO is removed first because create_symlink fails on an existing path.
  fs::create_symlink("/dev/zero", file);
  reload_registry();
  EXPECT_THROW(get_config("llama-3.2-1b"), ValueError);
}

TEST_F(KeelyardTest, LoadModelFromPathKeepsTheInstance) {
  fs::path a = tiny_model("a", 32), b = tiny_model("b", 48);
  // The path of "b" is taken from root_/home, so "../models/b" is root_/models/b. It also has an
  // hf_name, but the hub holds no org/b: loading succeeds only if the path wins.
  write_registry(R"({"a": {"path": ")" + a.string() + R"("}, "b": {"path": "../models/b", "hf_name": "org/b"}})");
  EXPECT_EQ(get_loaded_model(), nullptr);

  ModelHandle first = load_model("a");
  EXPECT_EQ(first->cfg().d_model, 32);
  EXPECT_EQ(load_model("a"), first);  // the same instance, no new build
  EXPECT_EQ(get_loaded_model(), first);
  EXPECT_EQ(loaded_model_id(), "a");

  // Another key replaces the held model; the handle a caller kept stays usable.
  ModelHandle second = load_model("org/b");  // a hub name resolves to its key; a relative path to models.json's folder
  EXPECT_EQ(second->cfg().d_model, 48);
  EXPECT_EQ(loaded_model_id(), "b");
  EXPECT_EQ(get_loaded_model(), second);
  // load_model emptied its own slot before building "b", which leaves this handle as the sole
  // owner of "a".
  EXPECT_EQ(first.use_count(), 1);  // only this test still holds it
  // The last dimension of the logits is the vocabulary size, 300 in tiny_model.
  EXPECT_EQ(first->forward(first->to_tokens("hi")).size(-1), 300);
}

TEST_F(KeelyardTest, MissingFolderOrSourceIsAnError) {
  // "gone" fails at the folder check, "bare" because it has neither path nor hf_name, and
  // "unknown" earlier, when the id is resolved.
  write_registry(R"({"gone": {"path": "/nonexistent/tarnix-model"}, "bare": {"d_model": 8}})");
  EXPECT_THROW(load_model("gone"), FileNotFoundError);
  EXPECT_THROW(load_model("bare"), ValueError);
  EXPECT_THROW(load_model("unknown"), ValueError);
  EXPECT_EQ(get_loaded_model(), nullptr);
}

// The hub's or the network's message, then what to do, as two sentences.
TEST_F(KeelyardTest, AModelThatCannotBeFetchedSaysWhatToDoInASentenceOfItsOwn) {
  write_registry(R"({"tiny": {"hf_name": "org/absent"}})");
  for (const auto& [name, value] : {std::pair{"HF_HUB_OFFLINE", "1"}, std::pair{"HF_ENDPOINT", "http://127.0.0.1:1"}}) {
    SCOPED_TRACE(name);
    // A copy per round, so the offline setting of the first does not carry over and hide the
    // connection failure of the second.
    host::Settings settings = settings_;
    settings.set(name, value);
    configure(settings);
    try {
      load_model("tiny");
      ADD_FAILURE() << "expected an error";
    } catch (const Error& e) {
      const std::string message = e.what();
      const auto next = message.find(" To use it: download it while online");
      ASSERT_NE(next, std::string::npos) << message;
      // The character before the space must be a full stop and the one before that must not, so a
      // message that already ends in one gains no second.
      EXPECT_EQ(message[next - 1], '.') << message;
      EXPECT_NE(message[next - 2], '.') << message;
    }
  }
}

TEST_F(KeelyardTest, LoadModelDownloadsByHubNameThenUsesTheCache) {
  hub_.repos["org/tiny"] = tiny_model("hub-tiny");
  write_registry(R"({"tiny": {"hf_name": "org/tiny"}})");
  ModelHandle model = load_model("tiny");
  EXPECT_EQ(model->cfg().d_model, 32);
  EXPECT_GT(hub_.requests.load(), 0);
  // The cache folder joins the repository name with "--" in place of the slash, and the snapshot
  // is named by the X-Repo-Commit header.
  EXPECT_TRUE(fs::exists(root_ / "hf" / "models--org--tiny" / "snapshots" / COMMIT / "model.safetensors"));

  // A new process (here: a forgotten model) builds from the cache with no request.
  reload_registry();
  int before = hub_.requests;
  EXPECT_EQ(load_model("tiny")->cfg().d_model, 32);
  EXPECT_EQ(hub_.requests, before);
}

TEST_F(KeelyardTest, LoadingShowsProgressOnlyWhenAsked) {
  write_registry(R"({"a": {"path": ")" + tiny_model("a").string() + R"("}, "b": {"path": ")" +
                 tiny_model("b").string() + R"("}})");
  ::testing::internal::CaptureStderr();
  load_model("a");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  settings_.set("TARNIX_PROGRESS", "1");
  // Changing settings_ alone does nothing: the service works from the options it built at the last
  // configure.
  configure(settings_);
  ::testing::internal::CaptureStderr();
  // Loads "b" because "a" is still held and would be returned before any progress line is written.
  load_model("b");
  std::string shown = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a prefix. It stops before the seconds, which differ from run
  // to run.
  EXPECT_EQ(shown.rfind("[model] loading 'b' from " + tiny_model("b").string() + " ...\n[model] 'b' loaded in ", 0), 0u)
      << shown;
}

// These names are not in the registry, so resolve_weights falls through to the hub. It turns the
// hub client's ValueError into FileNotFoundError, so a malformed name and an absent repository
// fail alike. The service's held model is not involved.
TEST_F(KeelyardTest, RuntimeResolvesHubNamesThroughTheService) {
  hub_.repos["org/other"] = tiny_model("other", 48);
  EXPECT_EQ(HookedTransformer::from_pretrained("org/other").cfg().d_model, 48);
  EXPECT_THROW(HookedTransformer::from_pretrained("org/absent"), FileNotFoundError);
  EXPECT_THROW(HookedTransformer::from_pretrained("not a name"), FileNotFoundError);
}

TEST_F(KeelyardTest, ModelArgUsesTheDefaultId) {
  fs::path a = tiny_model("a");
  // Gives the default id a local path, so that loading it does not go to the hub.
  write_registry(R"({"llama-3.2-1b": {"path": ")" + a.string() + R"("}, "a": {"path": ")" + a.string() + R"("}})");
  host::Session session;
  // model_arg configures the service from the session, so a session without these settings would
  // replace the fixture's hub and cache.
  session.settings = settings_;
  EXPECT_EQ(model_id_arg(Record::object()), "llama-3.2-1b");
  EXPECT_EQ(model_id_arg({{"model_id", nullptr}}), "llama-3.2-1b");
  ModelHandle model = model_arg(Record::object(), session);
  EXPECT_EQ(loaded_model_id(), "llama-3.2-1b");
  EXPECT_EQ(model_arg({{"model_id", "a"}}, session)->cfg().d_model, 32);
  // Both entries share one folder, yet the held id changes: the service compares keys, not paths.
  EXPECT_EQ(loaded_model_id(), "a");
  EXPECT_THROW(model_arg({{"model_id", 3}}, session), TypeError);
}

TEST_F(KeelyardTest, SaePullDownloadsTheNamedFilesOnce) {
  fs::path repo = root_ / "sae-repo";
  atomic_write(repo / "layers" / "sae_layer2.pt", "native checkpoint");
  atomic_write(repo / "norm_layer2.pt", "statistics");
  atomic_write(repo / "hub_sae.safetensors", "hub sae");
  hub_.repos["org/saes"] = repo;
  // Three ways to a local name: "layers/sae_layer2.pt" keeps its last component, "hubbed" has no
  // sae_path and gets "sae_layer" + 5 + ".pt", and "np" takes "custom.pt" from its sae_path while
  // downloading hub_sae.safetensors.
  write_registry(R"({
    "tiny": {"sae_layer": 2, "sae_repo": "org/saes", "sae_files": ["layers/sae_layer2.pt", "norm_layer2.pt"]},
    "hubbed": {"sae_source": "huggingface", "sae_layer": 5, "hf_repo": "org/saes", "hf_file": "hub_sae.safetensors"},
    "np": {"sae_source": "neuronpedia", "sae_path": "x/custom.pt", "neuronpedia_hf_repo": "org/saes",
           "neuronpedia_hf_file": "hub_sae.safetensors"}
  })");

  Record pulled = sae_pull("tiny");
  fs::path folder = root_ / "home" / "sae" / "tiny";
  EXPECT_EQ(pulled["folder"], folder.string());
  ASSERT_EQ(pulled["files"].size(), 2u);
  EXPECT_EQ(pulled["files"][0]["file"], "sae_layer2.pt");
  EXPECT_EQ(pulled["files"][0]["status"], "downloaded");
  EXPECT_EQ(read_file(folder / "sae_layer2.pt"), "native checkpoint");
  EXPECT_EQ(read_file(folder / "norm_layer2.pt"), "statistics");

  int before = hub_.requests;
  Record again = sae_pull("tiny");
  EXPECT_EQ(again["files"][1]["status"], "present");
  // A file already in the folder costs no request, not even one to compare versions.
  EXPECT_EQ(hub_.requests, before);

  EXPECT_EQ(sae_pull("hubbed")["files"][0]["file"], "sae_layer5.pt");
  EXPECT_EQ(read_file(root_ / "home" / "sae" / "hubbed" / "sae_layer5.pt"), "hub sae");
  EXPECT_EQ(sae_pull("np")["files"][0]["file"], "custom.pt");
}

TEST_F(KeelyardTest, SaePullSaysWhenNothingIsNamed) {
  // The first entry has neither sae_repo nor hf_repo to download from. The second names "d/",
  // whose last component is empty and so gives no file name.
  write_registry(R"({"files-without-repo": {"sae_files": ["a.pt"]}, "bad-name": {"sae_repo": "org/x", "sae_files": ["d/"]}})");
  try {
    sae_pull("llama-3.2-1b");
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("names no SAE files"), std::string::npos) << message;
    EXPECT_NE(message.find("sae_files"), std::string::npos) << message;
  }
  EXPECT_THROW(sae_pull("files-without-repo"), ValueError);
  EXPECT_THROW(sae_pull("bad-name"), ValueError);
  EXPECT_THROW(sae_pull("unknown-model"), ValueError);
  // A refused pull leaves no empty folder behind.
  EXPECT_FALSE(fs::exists(root_ / "home" / "sae" / "llama-3.2-1b"));
}

TEST_F(KeelyardTest, SaeFolderStaysUnderTheHome) {
  fs::path sae = root_ / "home" / "sae";
  EXPECT_EQ(sae_folder("tiny"), sae / "tiny");
  EXPECT_EQ(sae_folder("org/Model-1B"), sae / "org" / "Model-1B");  // the id unresolved, "/" kept
  EXPECT_FALSE(fs::exists(sae));                                     // creates nothing
  // "a/../../x" starts inside the folder but climbs out of it, and "a/" ends in an empty part.
  // Both are refused, not normalized.
  for (const std::string bad : {"", ".", "..", "../x", "a/../../x", "/etc", "a/", "a\\b"})
    EXPECT_THROW(sae_folder(bad), ValueError) << bad;
  // Being registered does not exempt an id from the check. Joined as it stands, this one would
  // lead from home/sae to home/escape.
  write_registry(R"({"../escape": {"sae_repo": "org/saes", "sae_files": ["a.pt"]}})");
  EXPECT_THROW(sae_pull("../escape"), ValueError);
  EXPECT_FALSE(fs::exists(root_ / "home" / "escape"));
}

TEST_F(KeelyardTest, OperationTable) {
  host::Session session;
  // Goes through the operation table by module and operation name and must give the same record as
  // the direct call.
  EXPECT_EQ(host::call("keelyard", "get_config", {{"model_id", "llama-3.2-1b"}}, session), get_config("llama-3.2-1b"));
  EXPECT_EQ(host::call("keelyard", "resolve_model_id", {{"model_id", "meta-llama/Llama-3.2-1B-Instruct"}}, session),
            "llama-3.2-1b");
  EXPECT_EQ(host::call("keelyard", "is_embedding_model", {{"model_id", "llama-3.2-3b"}}, session), false);
  EXPECT_EQ(host::call("keelyard", "list_models", Record::object(), session),
            Record::array({"llama-3.2-1b", "llama-3.2-3b"}));
}

TEST_F(KeelyardTest, CommandLine) {
  atomic_write(root_ / "sae-repo" / "sae_layer2.pt", "native checkpoint");
  hub_.repos["org/saes"] = root_ / "sae-repo";
  write_registry(R"({"tiny": {"sae_layer": 2, "sae_repo": "org/saes", "sae_files": ["sae_layer2.pt"]}})");
  // The command runs as a process of its own, which settings_ cannot reach, so the hub and cache
  // go through its environment. TARNIX_HOME is not listed because SetUp already set it in the
  // environment the child inherits.
  std::string env = "HF_ENDPOINT=" + hub_.endpoint() + " HF_HUB_CACHE=" + (root_ / "hf").string();

  auto config = tarnix::testing::run_tarnix(R"(call keelyard get_config --args '{"model_id":"llama-3.2-1b"}')", env);
  EXPECT_EQ(config.exit_code, 0) << config.err;
  // Parsing the whole of stdout also checks that nothing but the JSON result is printed there.
  EXPECT_EQ(Record::parse(config.out), get_config("llama-3.2-1b"));

  auto pulled = tarnix::testing::run_tarnix("sae pull tiny", env);
  EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
  EXPECT_EQ(Record::parse(pulled.out)["files"][0]["status"], "downloaded");
  EXPECT_EQ(read_file(root_ / "home" / "sae" / "tiny" / "sae_layer2.pt"), "native checkpoint");

  auto none = tarnix::testing::run_tarnix("sae pull llama-3.2-1b", env);
  EXPECT_EQ(none.exit_code, 1);
  // On failure stdout stays empty and the message goes to stderr, so a script reading the output
  // never takes an error for a result.
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind("ValueError: model 'llama-3.2-1b' names no SAE files", 0), 0u) << none.err;
  EXPECT_NE(none.err.find("put an SAE checkpoint there yourself"), std::string::npos) << none.err;

  // A checkpoint already in place is named as the file lumscope loads, not asked for.
  const fs::path checkpoint = root_ / "home" / "sae" / "llama-3.2-1b" / "sae_layer8.pt";
  atomic_write(checkpoint, "native checkpoint");
  auto present = tarnix::testing::run_tarnix("sae pull llama-3.2-1b", env);
  // Still a failure, since the entry names nothing to download. Only the advice changes: it points
  // to the existing file and drops the request to supply one.
  EXPECT_EQ(present.exit_code, 1);
  EXPECT_NE(present.err.find("its SAE checkpoint " + checkpoint.string() +
                             " exists already, and it is the file lumscope loads"),
            std::string::npos)
      << present.err;
  EXPECT_EQ(present.err.find("yourself"), std::string::npos) << present.err;
}

}  // namespace
}  // namespace tarnix::compute::keelyard
