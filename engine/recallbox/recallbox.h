// recallbox: the agent's two memory tools, registered with the registry when the library
// loads ("write_recallbox" first, then "read_recallbox").
//
// write_recallbox remembers args["value"] under args["key"] in three places, in this order:
// the sync service (only when the context's session id, service key and base address are all
// given), the session's memory file (stashkeep's patch_local_memory) and the session state's
// "memory". read_recallbox asks the sync client (load_recallbox) for the session's memory,
// handing it a copy of the state's memory as the local part; it reads no file and changes
// nothing in the context.
//
// The sync client (module "sync") and the local store (module "stashkeep") are looked up
// through the host's module loader inside each call: a missing one is an ImportError of that
// call only. Neither tool catches an error: a failed push leaves the file and the state as
// they were; a failed local store leaves the state as it was.
//
// ToolContext, as the tools read it:
// - "session_id", "api_key" (the sync service's key), "base_url" (its base address): text;
//   absent or empty (null, false, 0, "") counts as "", any other kind is a TypeError;
// - "state": a map; absent, the write keeps its change in a map of its own that no one sees
//   (the read: absent or empty, no local part). Another kind, null included, is a TypeError,
//   raised by the write after the push and the local store, by the read before load_recallbox
//   (unless empty);
// - state "memory": the session's AgentMemory; absent or empty, a new map. The write changes
//   it in place (or puts the new map in the state).
//
// Keys: a key that is empty (absent, null, false, 0, "") gives {"error": "key is required"}
// and nothing else happens. A text key is used as it is; a number or true is used by its
// JSON text (5 -> "5"), as a JSON object would name it; a list or map key is a TypeError,
// raised before any effect. The records echo the key as the arguments gave it.
#pragma once
#include "core/record.h"

namespace tarnix::engine::recallbox {

// {"ok": true, "key": KEY, "written_at": whole seconds since the Unix epoch}, or the error
// record.
Record write_recallbox(const Record& args, Record& ctx);

// {"found": bool, "key": KEY, "value": the stored value, null when not found}, or the error
// record.
Record read_recallbox(const Record& args, const Record& ctx);

}  // namespace tarnix::engine::recallbox
