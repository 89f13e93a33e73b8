/*
 * Stores one JSON state map per session id under tarnix_home(). Loading and keeping both name the
 * file through state_file, so they agree on it. Loading checks the file's shape before it hands
 * back the map under "state"; keeping builds the whole text and checks its size before it writes.
 * Neither calls check_session_id, so a caller that wants those limits applies it first.
 */
#include "host/session_state.h"

#include <climits>

#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/http.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace tarnix::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".json";

struct StateFile {
  fs::path path;
  bool by_digest;  // then the file carries its id, so that it is never read for another
};

StateFile state_file(const std::string& session_id) {
  fs::path folder = tarnix_home() / "sessions";
  std::string name = http::percent_encode(session_id) + std::string(kExtension);
  // The extension counts towards the limit: 250 plain letters make 255 bytes and fit, 251 make 256
  // and go to the digest name.
  if (name.size() <= NAME_MAX) return {folder / name, false};
  return {folder / "long" / (sha256_hex(session_id) + std::string(kExtension)), true};
}

[[noreturn]] void unusable(const fs::path& file, const std::string& why) {
  throw ValueError("session file " + file.string() + " " + why + "; remove it to start the session afresh");
}

}  // namespace

void check_session_id(const std::string& session_id) {
  if (session_id.size() > kMaxSessionIdBytes)
    throw ValueError("the session id is " + std::to_string(session_id.size()) + " bytes; at most " +
                     std::to_string(kMaxSessionIdBytes) + " are taken");
  if (!unicode::is_valid_utf8(session_id)) throw ValueError("the session id is not valid UTF-8");
}

fs::path session_state_file(const std::string& session_id) { return state_file(session_id).path; }

Record load_session_state(const std::string& session_id) {
  fs::path file = session_state_file(session_id);
  std::error_code ec;  // nothing there, a link to nothing, a file in the way of its folder
  // status follows links, so a dangling one counts as no file, and with ec it reports trouble
  // without throwing.
  if (!fs::exists(fs::status(file, ec))) return Record::object();
  Record kept;
  try {
    kept = read_json_file(file, kMaxSessionFileBytes, "session file");
  } catch (const Record::parse_error& e) {
    unusable(file, std::string("is not valid JSON (") + e.what() + ")");
  }
  // The order matters: indexing a missing key of this non-const record would add it, so contains
  // comes first.
  if (!kept.is_object() || !kept.contains("state") || !kept["state"].is_object())
    unusable(file, "holds no \"state\" map");
  // Plain files are written without an id, so the comparison applies only where one is found.
  if (auto id = kept.find("session_id"); id != kept.end() && *id != session_id)
    unusable(file, "holds the state of another session id");
  return kept["state"];
}

void keep_session_state(const std::string& session_id, const Record& state) {
  if (!state.is_object()) throw TypeError("the session state must be a map");
  StateFile file = state_file(session_id);
  Record kept = Record::object();
  if (file.by_digest) kept["session_id"] = session_id;
  kept["state"] = state;
  std::string text = dumps(kept) + "\n";
  // This is the limit that loading passes to its reader, measured on the final text with its
  // newline. Throwing here, ahead of atomic_write, leaves the old file in place.
  if (text.size() > kMaxSessionFileBytes)
    throw ValueError("the session state is " + std::to_string(text.size()) + " bytes, more than the " +
                     std::to_string(kMaxSessionFileBytes >> 20) + " MiB a session file may hold; " +
                     file.path.string() + " keeps the state it had");
  atomic_write(file.path, text);
}

}  // namespace tarnix::host
