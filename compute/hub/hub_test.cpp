/*
 * Runs the hub client against a fake hub on a local HTTP server, and checks the cache it leaves on
 * disk, its errors and the requests it made. The fixture points the options at the fake and at a
 * fresh temporary cache; a test then adjusts the served files or the options, calls a download
 * function and compares the results. The request log is written by the server's handlers and read
 * by the tests, so a mutex guards it. The served files have no lock and are changed only between
 * downloads. The settings test at the end needs no server.
 */
#include "compute/hub/hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/testing/http_server.h"
#include "host/session.h"

namespace tarnix::compute::hub {
namespace {

// The fake answers with this one commit whatever revision is asked for, so it is also the snapshot
// folder name the tests expect.
const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";
const std::string TOKEN = "hf_secret_token_value";

// The content also fixes the ETag, which is its MD5, so a test can work out a blob's name from the
// bytes it serves.
struct HubFile {
  std::string content;
  bool large = false;  // served through the content store, as LFS files are
};

// Plays a Hugging Face hub: resolve URLs under /hub, large files redirected to /cdn.
class FakeHub {
 public:
  // The handlers capture this, so the object must stay where it was built. Both routes are
  // registered before the server starts, and the port is known once the constructor returns.
  FakeHub() {
    auto& s = server_.server();
    // The captures are owner, name, revision and file. Only the last may contain slashes, so
    // "sae/layer8.safetensors" arrives whole as the fourth.
    s.Get(R"(/hub/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before any branch, so redirects, refusals and failures count as requests too.
      record(req);
      std::string repo = req.matches[1].str() + "/" + req.matches[2].str();
      std::string file = req.matches[4];
      // A relative Location keeps the client on the hub itself, which is the case where the token
      // has to survive the redirect. Revision and file are carried over unchanged.
      if (repo == "org/renamed") {
        res.status = 307;
        res.set_header("Location", "/hub/org/tiny/resolve/" + req.matches[3].str() + "/" + file);
        return;
      }
      // The commit header is sent even with the failure, so a client that stored the ref as soon
      // as it saw a commit would be caught by the test that expects no repository folder.
      if (repo == "org/broken") {
        res.status = 500;
        res.set_header("X-Repo-Commit", COMMIT);
        res.set_content(R"({"error": "Internal Error - the hub is down"})", "application/json");
        return;
      }
      // The whole header is compared, so a missing token and a wrong one are refused alike. This
      // comes before the commit header is set, so a refusal reveals no commit.
      if (repo == "org/gated" && req.get_header_value("Authorization") != "Bearer " + TOKEN) {
        res.status = 401;
        res.set_content(R"({"error": "Access to model org/gated is restricted."})", "application/json");
        return;
      }
      // Set before the file lookup so that a 404 carries the commit as well; the test for missing
      // files expects its marker under that commit.
      res.set_header("X-Repo-Commit", COMMIT);
      // Files are looked up by name alone, so every repository that gets this far serves the same
      // set.
      auto it = files.find(file);
      if (it == files.end()) {
        res.status = 404;
        res.set_header("X-Error-Code", "EntryNotFound");
        res.set_content("Entry not found", "text/plain");
        return;
      }
      std::string etag = md5_hex(it->second.content);
      // The hub's ETag travels in the linked header, since the redirect's target answers with a
      // different one. The Location is absolute, unlike the renamed repository's, and the tests
      // expect no token after it although the same server answers.
      if (it->second.large) {
        res.status = 302;
        res.set_header("X-Linked-Etag", "\"" + etag + "\"");
        res.set_header("Location", server_.url("/cdn/" + file));
        return;
      }
      // Sent as a weak, quoted ETag, while the tests expect a bare hash as the blob name: W/"abc"
      // has to become abc.
      res.set_header("ETag", "W/\"" + etag + "\"");
      res.set_content(it->second.content, "application/octet-stream");
    });
    s.Get(R"(/cdn/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // A fixed value that matches no content's MD5, so a blob named after the wrong response
      // shows up in the link check.
      res.set_header("ETag", "\"content-store-etag\"");
      res.set_content(files.at(req.matches[1]).content, "application/octet-stream");
    });
    server_.start();
  }

  std::map<std::string, HubFile> files;

  std::string endpoint() const { return server_.url("/hub"); }
  // Returns a copy made under the lock, so a test can walk through it without holding the mutex.
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() { return requests().size(); }

 private:
  // A request without an Authorization header is logged with an empty string, which is what the
  // tests compare against when no token may be sent.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(req.path, req.get_header_value("Authorization"));
  }
  tarnix::testing::LocalHttpServer server_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's cache, and makes
    // each one start with an empty cache.
    cache_ = fs::temp_directory_path() / ("tarnix-hub-" + uuid4());
    options_.endpoint = hub_.endpoint();
    options_.cache_dir = cache_;
    hub_.files["config.json"] = {R"({"hidden_size": 64})"};
    // The size matters: the progress test expects these 100000 bytes to be shown as 100.0 kB, and
    // the cache-hit test checks the same length.
    hub_.files["model.safetensors"] = {std::string(100000, 'w'), true};
    hub_.files["sae/layer8.safetensors"] = {"sae bytes", true};
  }
  void TearDown() override { fs::remove_all(cache_); }

  // The folder name is the repository id with its slash turned into "--" and "models--" in front,
  // so org/tiny becomes models--org--tiny.
  fs::path repo_folder(const std::string& name = "models--org--tiny") const { return cache_ / name; }

  FakeHub hub_;
  fs::path cache_;
  HubOptions options_;
};

TEST_F(HubTest, DownloadsIntoTheCacheLayout) {
  fs::path path = hf_hub_download("org/tiny", "config.json", options_);
  EXPECT_EQ(path, repo_folder() / "snapshots" / COMMIT / "config.json");
  EXPECT_EQ(read_file(path), hub_.files["config.json"].content);
  ASSERT_TRUE(fs::is_symlink(path));
  std::string etag = md5_hex(hub_.files["config.json"].content);
  // The link is relative to its own folder: two steps up from snapshots/COMMIT is the repository
  // folder, where blobs lies. A relative target still holds when the whole cache is moved.
  EXPECT_EQ(fs::read_symlink(path), fs::path("../../blobs") / etag);
  EXPECT_EQ(read_file(repo_folder() / "refs" / "main"), COMMIT);
  auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "/hub/org/tiny/resolve/main/config.json");
  EXPECT_EQ(requests[0].second, "");  // no token configured, no header
}

// The sae/ subfolder puts the link one level deeper than in the layout test, so its target needs
// three steps up instead of two.
TEST_F(HubTest, LargeFilesFollowTheRedirectWithoutTheToken) {
  options_.token = TOKEN;
  fs::path path = hf_hub_download("org/tiny", "sae/layer8.safetensors", options_);
  EXPECT_EQ(read_file(path), "sae bytes");
  // The blob is named by the hub's linked ETag, not by the content store's own.
  EXPECT_EQ(fs::read_symlink(path), fs::path("../../../blobs") / md5_hex("sae bytes"));
  auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].second, "Bearer " + TOKEN);
  EXPECT_EQ(requests[1].first, "/cdn/sae/layer8.safetensors");
  EXPECT_EQ(requests[1].second, "");
}

TEST_F(HubTest, RenamedRepositoryRedirectKeepsTheToken) {
  options_.token = TOKEN;
  fs::path path = hf_hub_download("org/renamed", "config.json", options_);
  // The cache folder keeps the name that was asked for, not the one the redirect led to, so a
  // later call with the old name finds its files.
  EXPECT_EQ(path, repo_folder("models--org--renamed") / "snapshots" / COMMIT / "config.json");
  auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].first, "/hub/org/tiny/resolve/main/config.json");
  EXPECT_EQ(requests[1].second, "Bearer " + TOKEN);
}

TEST_F(HubTest, ACacheFilledByPythonIsReusedWithoutAnyRequest) {
  // The layout the Python client leaves behind.
  fs::path repo = repo_folder();
  // The blob's name is no hash of its content, so this passes only if a cached file is taken as it
  // is, without checking it against its name.
  atomic_write(repo / "blobs" / "abc123", "cached config");
  // The trailing newline has to be trimmed, or the commit read from the ref would name no snapshot
  // folder.
  atomic_write(repo / "refs" / "main", COMMIT + "\n");
  fs::create_directories(repo / "snapshots" / COMMIT);
  fs::create_symlink("../../blobs/abc123", repo / "snapshots" / COMMIT / "config.json");

  EXPECT_EQ(read_file(hf_hub_download("org/tiny", "config.json", options_)), "cached config");
  // A full commit as the revision names the snapshot folder directly; there is no ref file called
  // by the commit here.
  EXPECT_EQ(read_file(hf_hub_download("org/tiny", "config.json", options_, "model", COMMIT)), "cached config");
  EXPECT_EQ(hub_.request_count(), 0u);
}

TEST_F(HubTest, ASecondDownloadIsACacheHit) {
  hf_hub_download("org/tiny", "model.safetensors", options_);
  // The first download takes two requests, one to the hub and one to the content store, so the
  // count is compared with itself rather than with a fixed number.
  std::size_t after_first = hub_.request_count();
  fs::path again = hf_hub_download("org/tiny", "model.safetensors", options_);
  EXPECT_EQ(hub_.request_count(), after_first);
  EXPECT_EQ(fs::file_size(again), 100000u);
  // Nothing temporary is left beside the blob.
  std::size_t blobs = 0;
  for (const auto& entry : fs::directory_iterator(repo_folder() / "blobs")) {
    // A finished blob is named by a bare hash and has no extension, whereas an unfinished one ends
    // in .incomplete.
    EXPECT_EQ(entry.path().extension(), "") << entry.path();
    ++blobs;
  }
  EXPECT_EQ(blobs, 1u);
}

TEST_F(HubTest, GatedRepositoryNeedsTheToken) {
  try {
    hf_hub_download("org/gated", "config.json", options_);
    FAIL() << "expected a refusal";
  } catch (const RuntimeError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("gated"), std::string::npos) << message;
    EXPECT_NE(message.find("HF_TOKEN"), std::string::npos) << message;
    EXPECT_NE(message.find("org/gated"), std::string::npos) << message;
  }
  // The same call succeeds once the token is set, so the refusal must not have been remembered in
  // the cache the way a missing file is.
  options_.token = TOKEN;
  EXPECT_EQ(read_file(hf_hub_download("org/gated", "config.json", options_)), hub_.files["config.json"].content);
}

TEST_F(HubTest, WrongTokenIsNeverShown) {
  options_.token = "hf_wrong_token";
  try {
    hf_hub_download("org/gated", "config.json", options_);
    FAIL() << "expected a refusal";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).find("hf_wrong_token"), std::string::npos) << e.what();
  }
}

TEST_F(HubTest, MissingFileNamesRepositoryAndFileAndIsRemembered) {
  try {
    hf_hub_download("org/tiny", "absent.safetensors", options_);
    FAIL() << "expected FileNotFoundError";
  } catch (const FileNotFoundError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("org/tiny"), std::string::npos) << message;
    EXPECT_NE(message.find("absent.safetensors"), std::string::npos) << message;
  }
  // The marker sits under the commit, not the branch name, so a file added in a later commit is
  // not hidden by it.
  EXPECT_TRUE(fs::exists(repo_folder() / ".no_exist" / COMMIT / "absent.safetensors"));
  std::size_t count = hub_.request_count();
  // The second call throws the same error type, but answers from the marker: the request count
  // stays put.
  EXPECT_THROW(hf_hub_download("org/tiny", "absent.safetensors", options_), FileNotFoundError);
  EXPECT_EQ(hub_.request_count(), count);
}

TEST_F(HubTest, ServerErrorCarriesTheHubsMessageAndLeavesNothingBehind) {
  try {
    hf_hub_download("org/broken", "config.json", options_);
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("500"), std::string::npos) << message;
    EXPECT_NE(message.find("the hub is down"), std::string::npos) << message;
  }
  EXPECT_FALSE(fs::exists(repo_folder("models--org--broken"))) << "a failed lookup leaves the cache as it was";
}

TEST_F(HubTest, AFailedLookupLeavesTheCacheAsItWas) {
  // With no listener the connection itself fails, so there is no status and no commit, unlike the
  // server error above.
  options_.endpoint = "http://127.0.0.1:1";  // nothing listens there
  EXPECT_THROW(download_model("org/tiny", options_), RuntimeError);
  EXPECT_FALSE(fs::exists(repo_folder()));
  options_.endpoint = hub_.endpoint();
  hf_hub_download("org/tiny", "config.json", options_);
  options_.endpoint = "http://127.0.0.1:1";
  // This file is not cached yet, so the client has to try the network. The config.json downloaded
  // before must survive that failure.
  EXPECT_THROW(hf_hub_download("org/tiny", "model.safetensors", options_), RuntimeError);
  EXPECT_TRUE(fs::exists(repo_folder() / "snapshots" / COMMIT / "config.json")) << "what was cached stays";
}

TEST_F(HubTest, ProgressOfEachDownloadOnStandardErrorWhenAsked) {
  ::testing::internal::CaptureStderr();
  // The two halves use different files because a second call for config.json would be a cache hit
  // and transfer nothing to report.
  hf_hub_download("org/tiny", "config.json", options_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing unless asked";
  options_.progress = true;
  ::testing::internal::CaptureStderr();
  hf_hub_download("org/tiny", "model.safetensors", options_);
  std::string shown = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a prefix. The leading carriage return lets each update
  // overwrite the line before it.
  EXPECT_EQ(shown.rfind("\r[hub] org/tiny/model.safetensors ", 0), 0u) << shown;
  EXPECT_NE(shown.find("100.0 kB of 100.0 kB"), std::string::npos) << shown;
  EXPECT_EQ(shown.back(), '\n') << "the line is ended once the download is";
}

TEST_F(HubTest, TheNextDownloadRemovesWhatAnInterruptedOneLeft) {
  hf_hub_download("org/tiny", "config.json", options_);
  const fs::path blobs = repo_folder() / "blobs";
  // Both leftovers start with the current time; only this one is then set back by three times the
  // stall limit. Age alone must decide, since the two names end alike.
  atomic_write(blobs / "abandoned.incomplete", "half a file");
  atomic_write(blobs / "live.incomplete", "a transfer in progress");
  fs::last_write_time(blobs / "abandoned.incomplete",
                      fs::file_time_type::clock::now() - std::chrono::seconds(static_cast<int>(3 * options_.stall_seconds)));
  // Another file than the first is asked for, because a cache hit would start no download and so
  // give no occasion for the cleanup.
  hf_hub_download("org/tiny", "model.safetensors", options_);
  EXPECT_FALSE(fs::exists(blobs / "abandoned.incomplete"));
  EXPECT_TRUE(fs::exists(blobs / "live.incomplete")) << "a file another process may still be writing stays";
}

TEST_F(HubTest, OfflineModeUsesOnlyTheCache) {
  hf_hub_download("org/tiny", "config.json", options_);
  std::size_t count = hub_.request_count();
  options_.offline = true;
  EXPECT_EQ(read_file(hf_hub_download("org/tiny", "config.json", options_)), hub_.files["config.json"].content);
  try {
    hf_hub_download("org/tiny", "model.safetensors", options_);
    FAIL() << "expected FileNotFoundError";
  } catch (const FileNotFoundError& e) {
    // The message has to name the setting, so that a user can tell a file withheld by offline mode
    // from one the hub does not have.
    EXPECT_NE(std::string(e.what()).find("HF_HUB_OFFLINE"), std::string::npos) << e.what();
  }
  EXPECT_EQ(hub_.request_count(), count);
}

TEST_F(HubTest, NamesThatWouldLeaveTheCacheAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string repo, file, revision;
  };
  // Most cases are paths that climb out or start at the root. "org--x/name" is refused for another
  // reason: its folder models--org--x--name would be the same as that of "org/x--name".
  const Case cases[] = {
      {"../outside", "config.json", "main"},   {"org/..", "config.json", "main"},
      {"org/name/extra", "config.json", "main"}, {"/abs", "config.json", "main"},
      {"org/na me", "config.json", "main"},    {"org--x/name", "config.json", "main"},
      {"", "config.json", "main"},             {"org/tiny", "../../../etc/passwd", "main"},
      {"org/tiny", "/etc/passwd", "main"},     {"org/tiny", "a/../b", "main"},
      {"org/tiny", "a\\..\\b", "main"},        {"org/tiny", "a//b", "main"},
      {"org/tiny", "", "main"},                {"org/tiny", "config.json", "../../x"},
  };
  for (const auto& c : cases)
    EXPECT_THROW(hf_hub_download(c.repo, c.file, options_, "model", c.revision), ValueError)
        << c.repo << " " << c.file << " " << c.revision;
  EXPECT_THROW(hf_hub_download("org/tiny", "config.json", options_, "dataset"), ValueError);
  // Checked once after the whole table, so a single request from any of the cases fails the test.
  EXPECT_EQ(hub_.request_count(), 0u);
}

TEST_F(HubTest, ModelFolderWithShardsAndOptionalFiles) {
  // Without the single weights file the client has to go by the index, which maps tensor names to
  // shards. The first shard is listed twice there, for "a" and "c".
  hub_.files.erase("model.safetensors");
  hub_.files["tokenizer.json"] = {R"({"model": {}})"};
  hub_.files["generation_config.json"] = {R"({"eos_token_id": 2})"};
  hub_.files["model.safetensors.index.json"] = {
      R"({"metadata": {}, "weight_map": {"a": "model-00001-of-00002.safetensors",
          "b": "model-00002-of-00002.safetensors", "c": "model-00001-of-00002.safetensors"}})"};
  hub_.files["model-00001-of-00002.safetensors"] = {"shard one", true};
  hub_.files["model-00002-of-00002.safetensors"] = {"shard two", true};

  fs::path folder = download_model("org/tiny", options_);
  EXPECT_EQ(folder, repo_folder() / "snapshots" / COMMIT);
  for (const char* name : {"config.json", "tokenizer.json", "generation_config.json", "model.safetensors.index.json"})
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_EQ(read_file(folder / "model-00001-of-00002.safetensors"), "shard one");
  EXPECT_EQ(read_file(folder / "model-00002-of-00002.safetensors"), "shard two");
  // The fake never had this file, so its 404 must not fail the whole download.
  EXPECT_FALSE(fs::exists(folder / "tokenizer_config.json"));
  // Every file after the first is asked for at the commit the first one fixed.
  for (const auto& [path, auth] : hub_.requests())
    if (path.rfind("/hub/", 0) == 0 && path.find("config.json") == std::string::npos)
      EXPECT_NE(path.find("/resolve/" + COMMIT + "/"), std::string::npos) << path;

  // The first call met 404s for model.safetensors and tokenizer_config.json. Repeating it without
  // a request therefore needs their markers as well as the cached files.
  std::size_t count = hub_.request_count();
  EXPECT_EQ(download_model("org/tiny", options_), folder);
  EXPECT_EQ(hub_.request_count(), count);  // known-missing files are remembered too
}

// A sharded model as the Python client's snapshot download leaves it: no .no_exist markers.
TEST_F(HubTest, ModelFolderFromAPythonSnapshotOfShardsMakesNoRequest) {
  fs::path repo = repo_folder();
  atomic_write(repo / "refs" / "main", COMMIT);
  std::vector<std::string> files = {"config.json", "tokenizer.json", "tokenizer_config.json",
                                    "generation_config.json", "model.safetensors.index.json",
                                    "model-00001-of-00001.safetensors"};
  for (const auto& name : files) {
    // Blobs are named by the MD5 of the file name, not of the content, because most of these files
    // hold the same "{}" and would otherwise share one blob.
    atomic_write(repo / "blobs" / md5_hex(name), name == "model.safetensors.index.json"
                                                     ? R"({"weight_map": {"a": "model-00001-of-00001.safetensors"}})"
                                                     : "{}");
    fs::create_directories(repo / "snapshots" / COMMIT);
    fs::create_symlink("../../blobs/" + md5_hex(name), repo / "snapshots" / COMMIT / name);
  }
  hub_.files.erase("model.safetensors");
  EXPECT_EQ(download_model("org/tiny", options_), repo / "snapshots" / COMMIT);
  EXPECT_EQ(hub_.request_count(), 0u);

  // Offline, files the snapshot lacks that a model may do without are simply absent.
  fs::remove(repo / "snapshots" / COMMIT / "generation_config.json");
  fs::remove(repo / "snapshots" / COMMIT / "tokenizer_config.json");
  options_.offline = true;
  EXPECT_EQ(download_model("org/tiny", options_), repo / "snapshots" / COMMIT);
  // A shard named by the index is required, unlike the two files removed before, so its absence
  // must raise an error.
  fs::remove(repo / "snapshots" / COMMIT / "model-00001-of-00001.safetensors");
  EXPECT_THROW(download_model("org/tiny", options_), FileNotFoundError);
  // With the index gone too, no weights of either form are left, and the error has to point to
  // offline mode as the cause.
  fs::remove(repo / "snapshots" / COMMIT / "model.safetensors.index.json");
  try {
    download_model("org/tiny", options_);
    FAIL() << "expected FileNotFoundError";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("HF_HUB_OFFLINE"), std::string::npos) << e.what();
  }
  EXPECT_EQ(hub_.request_count(), 0u);
}

TEST_F(HubTest, ModelFolderNeedsWeights) {
  hub_.files.erase("model.safetensors");
  hub_.files["tokenizer.json"] = {"{}"};
  try {
    download_model("org/tiny", options_);
    FAIL() << "expected FileNotFoundError";
  } catch (const FileNotFoundError& e) {
    // The index is the name expected in the message, so the error tells the user that both forms
    // of weights were looked for.
    EXPECT_NE(std::string(e.what()).find("model.safetensors.index.json"), std::string::npos) << e.what();
  }
}

TEST(HubOptions, FromSettings) {
  fs::path home = fs::temp_directory_path() / ("tarnix-hf-home-" + uuid4());
  // The newline after the token must be trimmed, as it would otherwise end up inside the
  // Authorization header.
  atomic_write(home / "token", "hf_from_login\n");

  host::Settings s;
  // Only the home folder is set at first, so the cache folder and the token must both be derived
  // from it and the rest must take its defaults.
  s.set("HF_HOME", home.string());
  HubOptions o = HubOptions::from_settings(s);
  EXPECT_EQ(o.cache_dir, home / "hub");
  EXPECT_EQ(o.endpoint, DEFAULT_ENDPOINT);
  EXPECT_EQ(o.token, "hf_from_login");
  EXPECT_FALSE(o.offline);
  EXPECT_FALSE(o.progress);

  s.set("TARNIX_PROGRESS", "1");
  EXPECT_TRUE(HubOptions::from_settings(s).progress);
  // The more specific settings must win over what HF_HOME gives, even though the token file is
  // still there.
  s.set("HF_HUB_CACHE", "/elsewhere/cache");
  // The trailing slash has to go, since paths such as "/org/tiny/resolve/..." are appended to the
  // endpoint.
  s.set("HF_ENDPOINT", "https://mirror.example/");
  s.set("HF_TOKEN", "hf_env");
  s.set("HF_HUB_OFFLINE", "1");
  o = HubOptions::from_settings(s);
  EXPECT_EQ(o.cache_dir, "/elsewhere/cache");
  EXPECT_EQ(o.endpoint, "https://mirror.example");
  EXPECT_EQ(o.token, "hf_env");
  EXPECT_TRUE(o.offline);

  // An empty value counts as off, just like "0" and "false", so a setting that is present but
  // blank does not cut off the network.
  for (const char* off : {"0", "false", ""}) {
    s.set("HF_HUB_OFFLINE", off);
    EXPECT_FALSE(HubOptions::from_settings(s).offline) << off;
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace tarnix::compute::hub
