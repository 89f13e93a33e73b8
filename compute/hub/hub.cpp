/*
 * Finds model files in a local cache laid out like the Hugging Face one and downloads what is
 * missing. A lookup turns a revision into a commit through refs, then looks for the file under
 * snapshots or for a marker under .no_exist, and goes to the network when neither settles it. A
 * download lands in a temporary file, becomes a blob named by its ETag, is linked into the
 * snapshot and is then recorded in refs. Names that become paths, whether from callers or from the
 * hub's answers, are checked before they are joined to the cache folder. The public functions
 * share this path and differ in which files they insist on.
 */
#include "compute/hub/hub.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/http.h"
#include "core/paths.h"
#include "host/session.h"

namespace tarnix::compute::hub {

namespace {

// Up to 10 redirects are followed, so at most 11 requests are sent by the loop in fetch; a
// redirect in the eleventh answer is an error.
constexpr int MAX_HOPS = 10;

// Empty pieces are kept, so "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// The path checks depend on this to reject doubled, leading and trailing slashes. For the last
// piece slash is npos, and substr cuts the oversized length at the end of the text.
std::vector<std::string> split_segments(const std::string& text) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    auto slash = text.find('/', start);
    parts.push_back(text.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// The parameter is unsigned char because std::isalnum is undefined for negative values, which
// plain char can hold for non-ASCII bytes.
bool is_name_char(unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; }

// A relative path whose every segment is a plain name: it cannot leave the folder it is joined to.
void check_relative_path(const std::string& text, const std::string& what) {
  // Backslashes are refused because Windows treats them as separators, which the split on '/'
  // would not see. Control characters, including line breaks, are refused too.
  bool bad = text.empty() || text.find('\\') != std::string::npos ||
             std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  for (const auto& seg : split_segments(text)) bad = bad || seg.empty() || seg == "." || seg == "..";
  if (bad) throw ValueError("invalid " + what + " '" + text + "': a relative path without '.' or '..' segments is expected");
}

// "--" is refused because repo_cache_folder writes the slash as "--": the ids "a/b" and "a--b"
// would otherwise share one folder.
void check_repo_id(const std::string& repo_id) {
  auto segments = split_segments(repo_id);
  bool bad = segments.size() > 2 || repo_id.find("--") != std::string::npos || repo_id.find("..") != std::string::npos;
  for (const auto& seg : segments)
    bad = bad || seg.empty() || seg == "." || !std::all_of(seg.begin(), seg.end(), is_name_char);
  if (bad) throw ValueError("invalid repository id '" + repo_id + "': expected NAME or ORG/NAME of letters, digits, '.', '_' and '-'");
}

// Such a revision is taken as the commit itself, so it needs no entry in refs. Shorter
// abbreviations do not qualify and are looked up like branch names.
bool is_commit_hash(const std::string& s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string trim(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Unset, empty and unknown words all count as false: " True " is true, "2" is not.
bool truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v = trim(*value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// One repository in the cache.
struct Repo {
  std::string id;
  fs::path folder;

  fs::path snapshot(const std::string& commit) const { return folder / "snapshots" / commit; }
  fs::path no_exist(const std::string& commit, const std::string& file) const { return folder / ".no_exist" / commit / file; }
  fs::path ref(const std::string& revision) const { return folder / "refs" / revision; }
  fs::path blob(const std::string& etag) const { return folder / "blobs" / etag; }
};

Repo open_repo(const std::string& repo_id, const HubOptions& options) {
  return {repo_id, repo_cache_folder(repo_id, options)};
}

// Keeps a failed lookup from leaving a repository folder behind: one that did not exist before
// is removed again unless something (a file, a link, a not-found marker) was stored in it.
class NewRepoFolder {
 public:
  explicit NewRepoFolder(const Repo& repo) : folder_(repo.folder), existed_(fs::exists(repo.folder)) {}
  ~NewRepoFolder() {
    if (existed_) return;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_directory()) return;
    fs::remove_all(folder_, ec);
  }
  NewRepoFolder(const NewRepoFolder&) = delete;
  NewRepoFolder& operator=(const NewRepoFolder&) = delete;

 private:
  fs::path folder_;
  bool existed_;
};

// A value that names a folder or file in the cache (commit, blob): one plain segment.
std::optional<std::string> path_safe(std::string value) {
  if (value.empty() || value == "." || value == ".." || !std::all_of(value.begin(), value.end(), is_name_char))
    return std::nullopt;
  return value;
}

// Reads the first line of the ref file. The content is checked as a single path segment because it
// becomes a folder name; an unusable one counts as no ref at all, which leads to a new lookup at
// the hub.
std::optional<std::string> cached_commit(const Repo& repo, const std::string& revision) {
  if (is_commit_hash(revision)) return revision;
  std::ifstream in(repo.ref(revision));
  if (!in) return std::nullopt;
  std::string commit;
  std::getline(in, commit);
  return path_safe(trim(commit));
}

std::string describe(const Repo& repo, const std::string& filename) {
  return "'" + filename + "' of repository '" + repo.id + "'";
}

[[noreturn]] void not_found(const Repo& repo, const std::string& filename, const std::string& revision) {
  throw FileNotFoundError("hub: " + describe(repo, filename) + " was not found (revision '" + revision + "')");
}

struct Located {
  fs::path path;
  std::string commit;
};

// What the cache says about a file: found, known missing, or unknown.
enum class CacheAnswer { Found, Missing, Unknown };

// A branch name with a ref is answered from the recorded commit without asking the hub, so it
// stays at that commit until a file missing there has to be fetched under the same name.
CacheAnswer ask_cache(const Repo& repo, const std::string& filename, const std::string& revision, Located& out) {
  auto commit = cached_commit(repo, revision);
  if (!commit) return CacheAnswer::Unknown;
  fs::path file = repo.snapshot(*commit) / filename;
  // fs::exists follows links, so a snapshot link whose blob was deleted does not count as found
  // and the file can be fetched again.
  if (fs::exists(file)) {
    out = {file, *commit};
    return CacheAnswer::Found;
  }
  return fs::exists(repo.no_exist(*commit, filename)) ? CacheAnswer::Missing : CacheAnswer::Unknown;
}

void remember_ref(const Repo& repo, const std::string& revision, const std::string& commit) {
  // When the revision is the commit, a ref would merely map a name to itself.
  if (revision != commit) atomic_write(repo.ref(revision), commit);
}

// Places the blob under its snapshot name as a relative link, as the Python client does; a file
// system without links gets a copy.
void link_snapshot(const fs::path& blob, const fs::path& target) {
  make_folders(target.parent_path());
  // The link is made under a unique temporary name and then renamed, because create_symlink fails
  // on an existing name while rename replaces it. For "a/b.json" the link in snapshots/COMMIT/a
  // points to ../../../blobs/ETAG.
  fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + uuid4() + ".tmp");
  std::error_code ec;
  fs::create_symlink(fs::relative(blob, target.parent_path()), temp, ec);
  if (ec) fs::copy_file(blob, temp);
  fs::rename(temp, target);
}

// Turns W/"abc" and "abc" alike into abc, so that the weak marker and the quotes do not end up in
// the blob's file name.
std::string normalise_etag(std::string etag) {
  if (etag.rfind("W/", 0) == 0) etag = etag.substr(2);
  etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
  return trim(etag);
}

// The hub's own words about a failure: its X-Error-Message header, else its JSON "error", else
// the start of the body.
std::string hub_message(const http::Response& response, const fs::path& body_file) {
  if (auto header = response.header("x-error-message")) return *header;
  std::string body;
  {
    std::ifstream in(body_file, std::ios::binary);
    body.resize(2000);
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    // Cuts the buffer to what was really read; a missing file leaves an empty body. JSON longer
    // than the buffer is truncated, fails to parse and falls through to the plain text below.
    body.resize(static_cast<std::size_t>(in.gcount()));
  }
  try {
    auto json = Record::parse(body);
    if (json.is_object() && json.contains("error") && json["error"].is_string()) return json["error"];
  } catch (const std::exception&) {
  }
  return trim(body.substr(0, 300));
}

// Removes its file on every way out of fetch, exceptions included. After the file has been renamed
// to a blob the path no longer exists, and the removal does nothing.
class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Resolves a Location header against the URL that sent it. From a URL with path /a/b, the location
// "/c" leads to /c on the same host and "c" leads to /a/c; one with a scheme replaces the URL
// entirely.
std::string join_location(const std::string& url, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  auto scheme = url.find("://");
  auto path_start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string origin = url.substr(0, path_start);
  if (location.rfind("/", 0) == 0) return origin + location;
  auto last_slash = url.rfind('/');
  return url.substr(0, last_slash + 1) + location;
}

// Temporary files of transfers that ended with their process: no live transfer is quiet for
// twice the stall time, after which it fails and removes its own file.
void remove_abandoned_downloads(const fs::path& blobs, double stall_seconds) {
  const auto cutoff = fs::file_time_type::clock::now() -
                      std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(2 * stall_seconds));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(blobs, ec)) {
    if (entry.path().extension() != ".incomplete") continue;
    std::error_code time_ec;
    // On failure last_write_time returns the smallest time, which would pass as old, so time_ec is
    // tested after the call. A file that another process removed in the meantime is skipped that
    // way.
    if (fs::last_write_time(entry.path(), time_ec) < cutoff && !time_ec) fs::remove(entry.path(), time_ec);
  }
}

// Uses steps of 1000, not 1024: 999 gives "999 B" and 1234567 gives "1.2 MB". Values beyond the
// last unit stay in TB.
std::string human_bytes(double bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 4) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// One line on standard error, redrawn a few times a second: "[hub] FILE 1.2 GB of 2.5 GB, 48.0 MB/s".
class ProgressLine {
 public:
  explicit ProgressLine(std::string name) : name_(std::move(name)), start_(Clock::now()) {}
  ~ProgressLine() {
    // Ends the redrawn line, also when an exception unwinds fetch, so that later output starts on
    // a line of its own.
    if (shown_) std::fputc('\n', stderr);
  }
  void update(std::uint64_t received, std::uint64_t total) {
    auto now = Clock::now();
    // Nothing is drawn before the first byte. After that, redraws are at least 250 ms apart,
    // except that the final state (received equal to total) is drawn regardless.
    if (received == 0 || (shown_ && now - last_ < std::chrono::milliseconds(250) && received != total)) return;
    last_ = now;
    shown_ = true;
    double seconds = std::chrono::duration<double>(now - start_).count();
    std::string line = "\r[hub] " + name_ + " " + human_bytes(static_cast<double>(received));
    if (total > 0) line += " of " + human_bytes(static_cast<double>(total));
    if (seconds > 0) line += ", " + human_bytes(static_cast<double>(received) / seconds) + "/s";
    // The trailing blanks cover leftovers of a slightly longer previous line, since "\r" moves
    // back without erasing.
    std::fputs((line + "   ").c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::string name_;
  Clock::time_point start_, last_;
  bool shown_ = false;
};

// Fetches one file into the cache; nullopt when the hub says it does not exist.
std::optional<Located> fetch(const Repo& repo, const std::string& filename, const std::string& revision,
                             const HubOptions& options) {
  make_folders(repo.folder / "blobs");
  remove_abandoned_downloads(repo.folder / "blobs", options.stall_seconds);
  TempFile temp(repo.folder / "blobs" / (uuid4() + ".incomplete"));
  // The slash at the end makes the prefix test in the loop stop at a full host name or path;
  // without it, a longer host name that begins with the endpoint's text would count as the hub and
  // be sent the token.
  std::string endpoint_prefix = options.endpoint + "/";
  http::Request request;
  request.url = endpoint_prefix + repo.id + "/resolve/" + http::percent_encode(revision) + "/" +
                http::percent_encode(filename, "/");
  // Redirects are followed by hand at the hub because the redirect answer itself carries the
  // commit and ETag headers, which an automatic follow would skip past.
  request.follow_redirects = false;
  request.timeout_seconds = 0;
  request.stall_seconds = options.stall_seconds;
  request.body_file = temp.path();
  std::optional<ProgressLine> progress;
  if (options.progress) {
    progress.emplace(repo.id + "/" + filename);
    request.on_progress = [&progress](std::uint64_t received, std::uint64_t total) { progress->update(received, total); };
  }

  std::optional<std::string> commit, etag;
  http::Response response;
  bool at_hub = true;
  for (int hop = 0;; ++hop) {
    at_hub = request.url.rfind(endpoint_prefix, 0) == 0;
    // The headers are rebuilt for each hop, so the token goes to URLs under the endpoint and is
    // dropped once a redirect leads elsewhere.
    request.headers.clear();
    if (at_hub && options.token) request.headers.emplace_back("Authorization", "Bearer " + *options.token);
    // Past the hub, the content store is left to redirect as it likes.
    request.follow_redirects = !at_hub;
    response = http::send(request);
    if (at_hub) {
      if (auto c = response.header("x-repo-commit")) commit = trim(*c);
      // x-linked-etag takes precedence over the plain ETag, which is used just for a 2xx answer
      // because on a redirect it would describe the redirect and not the file. Values from an
      // earlier hop survive when a later answer lacks them, and answers from outside the hub are
      // not read for either.
      if (auto e = response.header("x-linked-etag")) etag = normalise_etag(*e);
      else if (auto e2 = response.header("etag"); e2 && response.status / 100 == 2) etag = normalise_etag(*e2);
    }
    auto location = response.header("location");
    if (response.status / 100 != 3 || !location) break;
    if (hop == MAX_HOPS) throw RuntimeError("hub: too many redirects for " + describe(repo, filename));
    request.url = join_location(request.url, *location);
  }

  // If the hub named no commit, a revision that is itself a full hash can stand in for it.
  if (!commit && is_commit_hash(revision)) commit = revision;
  std::optional<std::string> safe_commit = commit ? path_safe(*commit) : std::nullopt;
  if (response.status == 404) {
    // The absence is recorded when the hub itself gave the 404 and the commit is known, so the
    // next lookup needs no request. A 404 from a content store returns nullopt too, but leaves no
    // marker.
    if (safe_commit && at_hub) {
      atomic_write(repo.no_exist(*safe_commit, filename), "");
      remember_ref(repo, revision, *safe_commit);
    }
    return std::nullopt;
  }
  if (response.status == 401 || response.status == 403)
    throw RuntimeError("hub: access to " + describe(repo, filename) + " was refused (HTTP " +
                       std::to_string(response.status) +
                       "): the repository is gated or private and the token (HF_TOKEN) is missing or not "
                       "allowed; accept the model's licence on the hub and set HF_TOKEN");
  if (response.status / 100 != 2)
    throw RuntimeError("hub: HTTP " + std::to_string(response.status) + " for " + describe(repo, filename) + ": " +
                       hub_message(response, temp.path()));
  // This check and the ETag check come after the status tests, so a refusal or server error is
  // reported as such and not as a missing header.
  if (!safe_commit)
    throw RuntimeError("hub: the answer for " + describe(repo, filename) +
                       (commit ? " names an unusable commit" : " has no X-Repo-Commit header") +
                       "; is HF_ENDPOINT a Hugging Face hub?");
  std::optional<std::string> blob_name = etag ? path_safe(*etag) : std::nullopt;
  if (!blob_name)
    throw RuntimeError("hub: the answer for " + describe(repo, filename) +
                       " has no usable ETag; is HF_ENDPOINT a Hugging Face hub?");

  fs::path blob = repo.blob(*blob_name);
  // Blobs are named by ETag, so files with the same ETag share one blob. If it is already there,
  // the new download is dropped by TempFile and just the link and the ref are written.
  if (!fs::exists(blob)) fs::rename(temp.path(), blob);
  fs::path target = repo.snapshot(*safe_commit) / filename;
  link_snapshot(blob, target);
  remember_ref(repo, revision, *safe_commit);
  return Located{target, *safe_commit};
}

// The file from the cache, else from the hub; nullopt when it does not exist.
std::optional<Located> locate(const Repo& repo, const std::string& filename, const std::string& revision,
                              const HubOptions& options) {
  // Both texts become parts of paths, so they are checked before the cache is touched. A revision
  // may contain slashes, which turn into subfolders of refs.
  check_relative_path(filename, "file name");
  check_relative_path(revision, "revision");
  Located found;
  switch (ask_cache(repo, filename, revision, found)) {
    case CacheAnswer::Found: return found;
    case CacheAnswer::Missing: return std::nullopt;
    case CacheAnswer::Unknown: break;
  }
  // Reached when the cache cannot tell. A file known to be missing has already returned nullopt
  // above, so offline mode does not turn that answer into an error.
  if (options.offline)
    throw FileNotFoundError("hub: " + describe(repo, filename) + " is not in the cache " + options.cache_dir.string() +
                            " and offline mode (HF_HUB_OFFLINE) forbids downloading it");
  return fetch(repo, filename, revision, options);
}

// A file a model may do without: offline, one the cache does not hold counts as absent.
std::optional<Located> locate_optional(const Repo& repo, const std::string& filename, const std::string& revision,
                                       const HubOptions& options) {
  // Online, a 404 is the one tolerated outcome: refused access and other HTTP errors still throw,
  // even for a file the model could do without.
  if (!options.offline) return locate(repo, filename, revision, options);
  Located found;
  if (ask_cache(repo, filename, revision, found) == CacheAnswer::Found) return found;
  return std::nullopt;
}

bool in_cache(const Repo& repo, const std::string& filename, const std::string& revision) {
  Located found;
  return ask_cache(repo, filename, revision, found) == CacheAnswer::Found;
}

Located require(const Repo& repo, const std::string& filename, const std::string& revision, const HubOptions& options) {
  auto found = locate(repo, filename, revision, options);
  if (!found) not_found(repo, filename, revision);
  return *found;
}

// Takes the first line without surrounding blanks. An empty one gives nullopt, so fetch sends no
// Authorization header instead of one with an empty token.
std::optional<std::string> read_token_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string token;
  std::getline(in, token);
  token = trim(token);
  if (token.empty()) return std::nullopt;
  return token;
}

fs::path hf_home(const host::Settings& settings) {
  if (auto home = settings.get("HF_HOME"); home && !home->empty()) return expand_user(*home);
  return home_dir() / ".cache" / "huggingface";
}

void check_repo_type(const std::string& repo_type) {
  if (repo_type != "model") throw ValueError("hub: repository type '" + repo_type + "' is not supported (only 'model')");
}

}  // namespace

HubOptions HubOptions::from_settings(const host::Settings& settings) {
  HubOptions options;
  if (auto endpoint = settings.get("HF_ENDPOINT"); endpoint && !trim(*endpoint).empty()) {
    // Trailing slashes are removed because fetch appends its own; a doubled slash would end up in
    // each URL and in the prefix that decides where the token is sent.
    options.endpoint = trim(*endpoint);
    while (!options.endpoint.empty() && options.endpoint.back() == '/') options.endpoint.pop_back();
  }
  // A blank HF_TOKEN counts as unset and falls back to a file: the one named by HF_TOKEN_PATH,
  // else "token" in the HF_HOME folder.
  if (auto token = settings.get("HF_TOKEN"); token && !trim(*token).empty()) {
    options.token = trim(*token);
  } else {
    auto token_path = settings.get("HF_TOKEN_PATH");
    options.token = read_token_file(token_path && !token_path->empty() ? expand_user(*token_path)
                                                                        : hf_home(settings) / "token");
  }
  options.offline = truthy(settings.get("HF_HUB_OFFLINE"));
  options.progress = truthy(settings.get("TARNIX_PROGRESS"));
  if (auto cache = settings.get("HF_HUB_CACHE"); cache && !cache->empty()) {
    options.cache_dir = expand_user(*cache);
  } else {
    options.cache_dir = hf_home(settings) / "hub";
  }
  return options;
}

// Validates the id before building a path from it, which covers both public download functions
// since they go through open_repo. "org/name" becomes the folder models--org--name.
fs::path repo_cache_folder(const std::string& repo_id, const HubOptions& options) {
  check_repo_id(repo_id);
  if (options.cache_dir.empty()) throw ValueError("hub: no cache folder set (HubOptions::cache_dir)");
  std::string name = "models--" + repo_id;
  if (auto slash = name.find('/'); slash != std::string::npos) name.replace(slash, 1, "--");
  return options.cache_dir / name;
}

fs::path hf_hub_download(const std::string& repo_id, const std::string& filename, const HubOptions& options,
                         const std::string& repo_type, const std::string& revision) {
  check_repo_type(repo_type);
  Repo repo = open_repo(repo_id, options);
  // open_repo just computes the path and creates nothing, so the guard still sees whether the
  // folder existed before.
  NewRepoFolder guard(repo);
  return require(repo, filename, revision, options).path;
}

fs::path download_model(const std::string& repo_id, const HubOptions& options, const std::string& revision) {
  Repo repo = open_repo(repo_id, options);
  NewRepoFolder guard(repo);
  // config.json is fetched first to fix the commit. If the later files were asked for by branch
  // name, a push in the middle of the download could mix files of two commits.
  Located config = require(repo, "config.json", revision, options);
  const std::string& commit = config.commit;  // every other file comes from this commit
  require(repo, "tokenizer.json", commit, options);
  // The results are ignored because a model may lack either file; the calls serve to bring them
  // into the cache.
  locate_optional(repo, "tokenizer_config.json", commit, options);
  locate_optional(repo, "generation_config.json", commit, options);
  // A cached index answers for a sharded model: no request for the single file it lacks.
  bool single = in_cache(repo, "model.safetensors", commit) ||
                (!in_cache(repo, "model.safetensors.index.json", commit) &&
                 locate_optional(repo, "model.safetensors", commit, options));
  if (!single) {
    auto index = locate_optional(repo, "model.safetensors.index.json", commit, options);
    if (!index)
      throw FileNotFoundError("hub: repository '" + repo_id +
                              "' has neither 'model.safetensors' nor 'model.safetensors.index.json'" +
                              (options.offline ? " in the cache " + options.cache_dir.string() +
                                                     ", and offline mode (HF_HUB_OFFLINE) forbids downloading them"
                                               : std::string()));
    // A missing key yields an empty object, so it ends in the same error as an empty or wrongly
    // typed map.
    Record weight_map = read_json_file(index->path).value("weight_map", Record::object());
    if (!weight_map.is_object() || weight_map.empty())
      throw ValueError("hub: " + index->path.string() + " has no \"weight_map\"");
    std::vector<std::string> shards;
    for (const auto& [name, shard] : weight_map.items()) {
      if (!shard.is_string()) throw ValueError("hub: " + index->path.string() + " names a shard that is not a text");
      // The map has one entry per tensor and many tensors share a shard, so names are collected
      // once each: a and b in s1 and c in s2 give s1, s2.
      if (std::find(shards.begin(), shards.end(), shard.get<std::string>()) == shards.end()) shards.push_back(shard);
    }
    // Each shard name from the index goes through the path check in locate, and a missing shard is
    // an error, so the returned folder is not handed out with a part lacking.
    for (const auto& shard : shards) require(repo, shard, commit, options);
  }
  return repo.snapshot(commit);
}

}  // namespace tarnix::compute::hub
