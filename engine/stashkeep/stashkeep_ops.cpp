// stashkeep's operations for the host: JSON arguments named as the functions' parameters.
#include "core/errors.h"
#include "engine/stashkeep/stashkeep.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::stashkeep {

using host::required;
using host::Session;
using host::string_arg;

TARNIX_SIGNATURE(stashkeep, _memory_path, "The memory file of a session", {"session_id", text});
// The path goes out as text, because an operation's result here is a Record.
TARNIX_OPERATION(stashkeep, _memory_path, (const Record& args, Session&) {
  return Record(_memory_path(string_arg(args, "session_id")).string());
});

TARNIX_SIGNATURE(stashkeep, load_local_memory, "A session's memory from its file", {"session_id", text});
// AgentMemory is an alias of Record, so the loaded map is returned without conversion.
TARNIX_OPERATION(stashkeep, load_local_memory, (const Record& args, Session&) {
  return load_local_memory(string_arg(args, "session_id"));
});

TARNIX_SIGNATURE(stashkeep, save_local_memory, "Writes a session's memory to its file", {"session_id", text},
                 Parameter{"memory", map}.checked_by_operation());
TARNIX_OPERATION(stashkeep, save_local_memory, (const Record& args, Session&) {
  save_local_memory(string_arg(args, "session_id"), required(args, "memory"));
  return Record();
});

TARNIX_SIGNATURE(stashkeep, patch_local_memory, "Sets one key of a session's memory file", {"session_id", text},
                 {"key", text}, {"value", any});
// The result is the whole map as written, not just the changed key; a NaN passed as value is seen
// there as the text "nan".
TARNIX_OPERATION(stashkeep, patch_local_memory, (const Record& args, Session&) {
  return patch_local_memory(string_arg(args, "session_id"), string_arg(args, "key"),
                            required(args, "value"));
});

TARNIX_SIGNATURE(stashkeep, memory_from_sync_events, "A memory map rebuilt from sync events", 
                 Parameter{"events", list}.checked_by_operation());
TARNIX_OPERATION(stashkeep, memory_from_sync_events, (const Record& args, Session&) {
  return memory_from_sync_events(required(args, "events"));
});

}  // namespace tarnix::engine::stashkeep
