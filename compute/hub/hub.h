// The hub client: files of a model repository on a Hugging Face-compatible hub, kept in the
// Hugging Face cache layout so that a cache a Python user already filled is reused as it is.
//
//   CACHE/models--ORG--NAME/blobs/ETAG                 the file's bytes
//   CACHE/models--ORG--NAME/snapshots/COMMIT/FILE      relative symbolic link to the blob
//   CACHE/models--ORG--NAME/refs/REVISION              the commit that REVISION named
//   CACHE/models--ORG--NAME/.no_exist/COMMIT/FILE      an empty marker: FILE is not in COMMIT
//
// Lookup order for a file: when the cache knows the revision's commit (refs/REVISION, or the
// revision is itself a commit) and the snapshot has the file, it is returned with no request at
// all; a .no_exist marker answers "not found" with no request either. So "main" is never
// refreshed once cached: remove refs/main to pick up a newer commit. Otherwise, and only when
// not offline, the file is fetched from ENDPOINT/REPO/resolve/REVISION/FILE:
//   - redirects inside the endpoint (a renamed repository) are followed with the token; a
//     redirect elsewhere (the content store) is followed without it, the token never leaves
//     the endpoint;
//   - the commit comes from the X-Repo-Commit header of the hub's answer, the blob name from
//     X-Linked-Etag (large files) or ETag; when the hub sends no commit the revision is used
//     if it is a full 40-digit commit, else the download fails with a RuntimeError naming the
//     missing header (the snapshot folder cannot be named without it); an answer without an
//     ETag fails the same way;
//   - the body streams into a temporary file in blobs/ and is renamed into place, so a broken
//     transfer never leaves a file the next run would trust; the ".incomplete" files that an
//     interrupted process left there are removed by the next download into that repository
//     (once quieter than any live transfer can be: twice stall_seconds);
//   - with `progress`, a line on standard error shows the bytes and the rate of each download.
// A lookup that fails leaves the cache as it was: a repository folder made for it is removed
// again when nothing was stored in it.
// Errors: a 404 (or a .no_exist marker) is a FileNotFoundError naming the repository and the
// file; 401/403 a RuntimeError saying the repository is gated or private and the token is
// missing or not allowed; other statuses and transport failures a RuntimeError; offline mode
// with the file missing from the cache a FileNotFoundError. No message shows the token, and
// nothing is printed: callers decide what the user sees.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tarnix::host {
class Settings;
}

namespace tarnix::compute::hub {

namespace fs = std::filesystem;

inline constexpr const char* DEFAULT_ENDPOINT = "https://huggingface.co";

// Where the hub is and who the user is. The host reads the environment; modules take this.
struct HubOptions {
  std::string endpoint = DEFAULT_ENDPOINT;  // no trailing slash
  std::optional<std::string> token;         // sent as "Authorization: Bearer ..." to the endpoint only
  bool offline = false;                     // no request at all; the cache alone answers
  fs::path cache_dir;                       // the hub cache folder (holds models--ORG--NAME)
  double stall_seconds = 60.0;              // a transfer that moves nothing this long fails
  bool progress = false;                    // a progress line per download on standard error

  // HF_ENDPOINT; HF_TOKEN, else the token file that the Python client's login writes
  // ($HF_TOKEN_PATH, else $HF_HOME/token); HF_HUB_OFFLINE ("1", "true", "yes", "on");
  // cache: $HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub; progress:
  // TARNIX_PROGRESS (the command line sets it when standard error is a terminal).
  static HubOptions from_settings(const host::Settings& settings);
};

// The local path of one repository file, fetched when the cache lacks it. repo_id is "NAME" or
// "ORG/NAME"; filename a relative path inside the repository. Ids and names with "." or ".."
// segments, absolute paths, backslashes or characters outside [A-Za-z0-9._-] (and "/" between
// segments) are a ValueError: nothing the caller passes can reach outside the cache folder.
// Only repo_type "model" is supported (ValueError otherwise).
fs::path hf_hub_download(const std::string& repo_id, const std::string& filename,
                         const HubOptions& options, const std::string& repo_type = "model",
                         const std::string& revision = "main");

// The snapshot folder of a model by hub name, holding config.json, tokenizer.json,
// tokenizer_config.json and generation_config.json (the last two when the repository has them)
// and model.safetensors, or model.safetensors.index.json and every shard it names. All files
// come from one commit: the first file fixes it. A cache that already holds them makes no
// request (a cached index answers for a sharded model); offline, optional files the cache
// lacks are taken as absent.
fs::path download_model(const std::string& repo_id, const HubOptions& options,
                        const std::string& revision = "main");

// The cache folder of a repository: CACHE/models--ORG--NAME (validated as above).
fs::path repo_cache_folder(const std::string& repo_id, const HubOptions& options);

}  // namespace tarnix::compute::hub
