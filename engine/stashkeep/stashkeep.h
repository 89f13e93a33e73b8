// stashkeep: the agent's key/value memory of each session, kept as one JSON file per session.
//
// Memory folder `_MEMORY_DIR`: $TARNIX_HOME/recallbox, that is ~/.tarnix/recallbox unless
// TARNIX_HOME moves it. It is fixed, as an absolute path, by the first call that needs it
// (loading the library touches neither the environment nor the disk) and made by the first
// save or patch.
//
// Memory file of a session: `_memory_path` maps "/", backslash, colon and NUL in the id to "_"
// and appends ".json", so every file lies directly in the memory folder whatever the id holds
// (also ".", ".." or an empty id: the name always ends in ".json" and holds no separator). Two
// ids that differ only in those characters share a file. No length limit: an id whose name
// passes the 255 bytes of a file name cannot have a file, so its save or patch fails before
// touching anything (RuntimeError, "file name too long") and its load gives an empty map.
// The content is the memory as one
// JSON object on one line: ", " between members, ": " after names, no final newline,
// non-ASCII characters as themselves, members in the map's order. A value without a JSON form
// (NaN, infinities, binary) is written as a JSON text of its text form ("nan", "inf", "-inf").
//
// Beyond a plain read-change-write, so that no memory is ever lost:
// - every save replaces the file atomically (a new file beside it, renamed over it);
// - saves and patches of one session are serialised across threads and processes by an
//   advisory lock (flock) on NAME.json.lock beside the file, held from the read to the rename.
//   The lock file stays. Beside a name near 255 bytes, the lock's and the set-aside copy's
//   names are cut short to fit (core/files.h beside): two such sessions may share a lock. Loads take no lock: they see the old file or the new one;
// - a patch that finds content it cannot use (unreadable, not UTF-8, not JSON, no object)
//   first renames it to NAME.json.corrupt-YYYYMMDDTHHMMSSZ (plus "-N" when that name is
//   taken). An empty file holds nothing and is simply replaced.
//
// Errors: file-system failures of saves and patches are RuntimeError with the system's
// message (a memory folder that cannot be made: "Cannot make folder PATH: REASON"); a memory that cannot be serialised (text that is not UTF-8) is ValueError and
// leaves the file as it was. Loads never fail.
#pragma once
#include <filesystem>
#include <string>

#include "core/record.h"

namespace tarnix::engine::stashkeep {

// A JSON object; keys keep their insertion order (a key set again keeps its place).
using AgentMemory = Record;

const std::filesystem::path& _MEMORY_DIR();

// The session's file inside _MEMORY_DIR(). Touches no file.
std::filesystem::path _memory_path(const std::string& session_id);

// The stored memory, or an empty map: for an empty id, a missing file, a path that is no
// regular file, an unreadable, non-UTF-8 or invalid file, or a top level that is no object.
AgentMemory load_local_memory(const std::string& session_id);

// Replaces the session's file with `memory` (TypeError unless it is an object). An empty id
// does nothing.
void save_local_memory(const std::string& session_id, const AgentMemory& memory);

// Sets `key` to `value` in the session's file and returns the whole memory as written. With
// an empty id, returns {key: value} and touches nothing.
AgentMemory patch_local_memory(const std::string& session_id, const std::string& key,
                               const Record& value);

// The memory that the "session.meta" events of `events` (a list; TypeError otherwise) set, in
// list order; a later event wins for the same key. The type is "event_type" when that is not
// empty, else "type"; the keys come from event["payload"]["patch"]["memory"]. Entries that
// are no map, of another type, or whose payload, patch or memory has the wrong kind add
// nothing.
AgentMemory memory_from_sync_events(const Record& events);

}  // namespace tarnix::engine::stashkeep
