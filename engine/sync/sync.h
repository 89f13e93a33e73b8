// sync: the client of the host's sync service, which keeps the events of each session.
//
// Protocol (JSON over HTTP). BASE is the base address without trailing "/"; ID is the
// session id percent-encoded as one path segment (everything but letters, digits and
// "-._~" is escaped, and an id of only dots is escaped whole, so no id can step out of
// the path).
//
//   POST BASE/api/sessions/ID/events
//     Authorization: Bearer KEY
//     Content-Type: application/json
//     {"events": [EVENT, ...]}
//   -> any 2xx status: the service has stored the events after the session's earlier ones.
//      The answer's body is ignored.
//
//   GET BASE/api/sessions/ID/events
//     Authorization: Bearer KEY
//   -> 2xx with {"events": [EVENT, ...]}: the session's events in the order they were
//      stored; a session the service has never seen answers {"events": []}.
//
// Every request is bounded by TIMEOUT_SECONDS. Failures are errors, never quiet fallbacks:
// a transport failure (no connection, time-out) is http::HttpError, a RuntimeError; any
// other status than 2xx, and a GET answer without an "events" list, are RuntimeError.
// Messages name the method, the address without its query and the status. The key is sent
// only in the Authorization header (which never follows a redirect to another host) and
// appears in no message, record or log.
#pragma once
#include <string>

#include "core/record.h"
#include "engine/stashkeep/stashkeep.h"

namespace tarnix::engine::sync {

using stashkeep::AgentMemory;

inline constexpr double TIMEOUT_SECONDS = 10.0;

// BASE/api/sessions/ID/events for `session_id`.
std::string events_url(const std::string& base_url, const std::string& session_id);

// Sends `events` (a list; TypeError otherwise) for the session. ValueError when the session
// id, the key or the base address is empty: the memory tools call it only with all three.
void push_events(const std::string& session_id, const Record& events, const std::string& api_key,
                 const std::string& base_url);

// The session's memory: `local` (a map) with the memory that the service's events set
// (stashkeep::memory_from_sync_events) laid over it. A key that the service holds takes
// the service's value, in its local place when `local` has it; keys only the service holds
// follow in the fold's order. With the session id, the key or the base address empty, no
// request is made and the result is a copy of `local`.
AgentMemory load_recallbox(const std::string& session_id, const std::string& api_key,
                           const std::string& base_url, const AgentMemory& local);

}  // namespace tarnix::engine::sync
