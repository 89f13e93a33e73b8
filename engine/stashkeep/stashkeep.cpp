#include "engine/stashkeep/stashkeep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/errors.h"
#include "core/files.h"
#include "core/numbers.h"
#include "core/paths.h"

namespace tarnix::engine::stashkeep {

namespace fs = std::filesystem;

namespace {

std::string system_message(const std::string& what, const fs::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

// The file a save or patch writes. An id whose file name is longer than a file system takes
// fails here, before any folder or file is touched.
fs::path writable_memory_path(const std::string& session_id) {
  fs::path path = _memory_path(session_id);
  std::size_t name_bytes = path.filename().string().size();
  if (name_bytes > NAME_MAX)
    throw RuntimeError("Cannot write a memory file in " + _MEMORY_DIR().string() +
                       ": file name too long (the session id makes a name of " + std::to_string(name_bytes) +
                       " bytes; at most " + std::to_string(NAME_MAX) + ")");
  make_folders(_MEMORY_DIR());
  return path;
}

// Exclusive flock on NAME.json.lock for the life of the object; closing the file releases it.
class SessionLock {
 public:
  explicit SessionLock(const fs::path& memory_file) {
    fs::path lock_file = beside(memory_file, ".lock");
    fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw RuntimeError(system_message("Cannot open", lock_file, errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd_);
      throw RuntimeError(system_message("Cannot lock", lock_file, err));
    }
  }
  ~SessionLock() { ::close(fd_); }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  int fd_ = -1;
};

struct StoredMemory {
  AgentMemory memory = AgentMemory::object();
  bool unusable = false;  // the file has content that a load discards
};

StoredMemory read_stored(const fs::path& path) {
  std::error_code ec;
  // With ec the check does not throw. A missing path, a folder or a failed check counts as no
  // content, not as unusable content.
  if (!fs::is_regular_file(path, ec)) return {};
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception&) {
    return {AgentMemory::object(), true};
  }
  if (text.empty()) return {};
  try {
    Record parsed = parse_json(text);
    if (parsed.is_object()) return {std::move(parsed), false};
  } catch (const std::exception&) {
  }
  // Reached after a parse error and after valid JSON of another kind, such as [1, 2].
  return {AgentMemory::object(), true};
}

// JSON has no NaN, infinity or bytes: such values are stored as their text form.
Record json_form(const Record& value) {
  // Arrays and objects are rebuilt by recursion, so a NaN deep inside a list also becomes text.
  // Keys are left as they are.
  switch (value.type()) {
    case Record::value_t::number_float: {
      double x = value.get<double>();
      return std::isfinite(x) ? value : Record(repr_double(x));
    }
    case Record::value_t::binary:
      return Record(value.dump());
    case Record::value_t::array: {
      Record out = Record::array();
      for (const auto& item : value) out.push_back(json_form(item));
      return out;
    }
    case Record::value_t::object: {
      Record out = Record::object();
      for (const auto& [key, item] : value.items()) out[key] = json_form(item);
      return out;
    }
    default:
      return value;
  }
}

// `memory` must hold JSON forms only (json_form).
std::string memory_text(const AgentMemory& memory) {
  try {
    return dumps(memory);
  } catch (const nlohmann::json::type_error& e) {
    throw ValueError(std::string("Cannot serialise the memory: ") + e.what());
  }
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

// Runs under the session lock, so no other patch can take the name between check and rename.
void set_aside(const fs::path& path) {
  std::string suffix = ".corrupt-" + utc_stamp();
  fs::path aside = beside(path, suffix);
  for (int n = 1; fs::exists(fs::symlink_status(aside)); ++n) aside = beside(path, suffix + "-" + std::to_string(n));
  if (::rename(path.c_str(), aside.c_str()) != 0)
    throw RuntimeError(system_message("Cannot move aside", path, errno));
}

}  // namespace

const fs::path& _MEMORY_DIR() {
  // A local static is initialised once even when threads race for it, and an absolute path
  // survives a change of the working directory.
  static const fs::path dir = fs::absolute(tarnix_home() / "recallbox");
  return dir;
}

fs::path _memory_path(const std::string& session_id) {
  std::string name = session_id;
  // NUL is replaced too, because the system calls take c_str() and would end the path there.
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '_';
  return _MEMORY_DIR() / (name + ".json");
}

AgentMemory load_local_memory(const std::string& session_id) {
  if (session_id.empty()) return AgentMemory::object();
  return read_stored(_memory_path(session_id)).memory;
}

void save_local_memory(const std::string& session_id, const AgentMemory& memory) {
  if (!memory.is_object()) throw TypeError("the memory must be a map");
  if (session_id.empty()) return;
  std::string text = memory_text(json_form(memory));
  fs::path path = writable_memory_path(session_id);
  SessionLock lock(path);
  atomic_write(path, text);
}

AgentMemory patch_local_memory(const std::string& session_id, const std::string& key,
                               const Record& value) {
  if (session_id.empty()) {
    AgentMemory memory = AgentMemory::object();
    memory[key] = value;
    return memory;
  }
  fs::path path = writable_memory_path(session_id);
  SessionLock lock(path);
  StoredMemory stored = read_stored(path);
  stored.memory[key] = value;
  AgentMemory written = json_form(stored.memory);
  std::string text = memory_text(written);
  if (stored.unusable) set_aside(path);
  atomic_write(path, text);
  return written;
}

AgentMemory memory_from_sync_events(const Record& events) {
  if (!events.is_array()) throw TypeError("the sync events must be a list");
  AgentMemory memory = AgentMemory::object();
  for (const Record& event : events) {
    if (!event.is_object()) continue;
    const Record& event_type = member(event, "event_type");
    const Record& type = is_empty(event_type) ? member(event, "type") : event_type;
    if (!type.is_string() || type.get_ref<const std::string&>() != "session.meta") continue;
    // A copy, not a reference, because an empty payload is replaced on the next line.
    Record payload = member(event, "payload");
    if (is_empty(payload)) payload = Record::object();
    Record patch = payload.is_object() ? member(payload, "patch") : Record::object();
    if (!patch.is_object()) continue;
    const Record& chunk = member(patch, "memory");
    if (!chunk.is_object()) continue;
    for (const auto& [key, value] : chunk.items()) memory[key] = value;
  }
  return memory;
}

}  // namespace tarnix::engine::stashkeep
