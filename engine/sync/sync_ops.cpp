// The sync client's operations for the host and the memory tools.
#include "engine/sync/sync.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::sync {

using host::Session;
using host::string_arg;

// Absent or null values count as empty text, as in the tool context they come from.
TARNIX_SIGNATURE(sync, push_events, "Sends events to the sync service for a session", {"session_id", text, ""},
                 Parameter{"events", list}.checked_by_operation(), {"api_key", text, ""}, {"base_url", text, ""});
TARNIX_OPERATION(sync, push_events, (const Record& args, Session&) {
  push_events(string_arg(args, "session_id", ""), host::required(args, "events"),
              string_arg(args, "api_key", ""), string_arg(args, "base_url", ""));
  return Record();
});

TARNIX_SIGNATURE(sync, load_recallbox, "A session's memory from the sync service joined with a local copy",
                 {"session_id", text, ""}, {"api_key", text, ""}, {"base_url", text, ""}, {"local", any, nullptr});
TARNIX_OPERATION(sync, load_recallbox, (const Record& args, Session&) {
  Record local = args.is_object() && args.contains("local") ? args.at("local") : Record::object();
  return load_recallbox(string_arg(args, "session_id", ""), string_arg(args, "api_key", ""),
                        string_arg(args, "base_url", ""), local);
});

}  // namespace tarnix::engine::sync
