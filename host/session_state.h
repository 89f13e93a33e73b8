// The state that the command-line host keeps for each agent session between tool calls (the
// agent's memory, the active model), in $TARNIX_HOME/sessions.
//
// Every session id that the memory tools take is taken here too ("team/alice:1", "w2/ü", "..",
// "/etc/passwd", an id with NUL or thousands of characters), and named so that two ids never
// share a file and no id names a file outside the folder:
// - sessions/NAME.json, NAME being the id percent-encoded (every byte but ASCII letters,
//   digits and "-._~" as %XX), holding {"state": {...}}. A plain id ("demo", "s1") is its own
//   NAME;
// - when NAME.json would pass the 255 bytes of a file name, sessions/long/SHA.json, SHA being
//   the id's SHA-256 in hex, holding {"session_id": ID, "state": {...}}: a file that holds
//   another id is an error, never that session's state.
// Ids longer than kMaxSessionIdBytes (a resource limit) and ids that are not UTF-8 text are
// refused by check_session_id.
//
// Reading creates nothing and takes only a regular file of at most kMaxSessionFileBytes;
// keeping replaces the file atomically and refuses a state too large to be read back.
// Errors: ValueError for an id refused, a file that is no regular file, too large, not JSON or
// without a "state" map; FileNotFoundError never (no file is no state); RuntimeError when the
// disk refuses ("Cannot make folder ...").
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/record.h"

namespace tarnix::host {

inline constexpr std::size_t kMaxSessionIdBytes = 64 << 10;
inline constexpr std::uintmax_t kMaxSessionFileBytes = 4 << 20;

// ValueError when the id is longer than kMaxSessionIdBytes or is not valid UTF-8.
void check_session_id(const std::string& session_id);

// The session's file (it need not exist). Touches no file.
std::filesystem::path session_state_file(const std::string& session_id);

// The state kept for the session, or an empty map when it has no file.
Record load_session_state(const std::string& session_id);

// Replaces the session's file with `state` (a map; TypeError otherwise).
void keep_session_state(const std::string& session_id, const Record& state);

}  // namespace tarnix::host
