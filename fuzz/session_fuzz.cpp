// The command line's session state: a session id, from --session (any bytes) or from the
// "session_id" of --ctx (JSON), and the session file found for it. The first byte chooses
// where the id comes from; up to the first newline is that id or --ctx text, the rest is the
// session file. Whatever they hold, the file must lie inside the sessions folder, and a state
// that was read, merged with --ctx and kept must read back as it was kept.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/files.h"
#include "host/session_state.h"

namespace {

namespace fs = std::filesystem;

// TARNIX_HOME, set before anything reads it.
const fs::path& home() {
  static const fs::path path = [] {
    auto p = fs::temp_directory_path() / ("tarnix_fuzz_session_" + std::to_string(::getpid()));
    ::setenv("TARNIX_HOME", p.c_str(), 1);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path sessions = home() / "sessions";
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t newline = rest.find('\n');
  std::string_view head = rest.substr(0, newline);
  std::string_view file_text = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

  tarnix::Record given = tarnix::Record::object();
  std::string session_id(head);
  if (data[0] % 2 == 1) {
    try {
      given = tarnix::parse_json(head);
    } catch (const tarnix::Error&) {
      return 0;
    } catch (const tarnix::Record::parse_error&) {
      return 0;
    }
    if (!given.is_object() || !given.contains("session_id") || !given["session_id"].is_string()) return 0;
    session_id = given["session_id"];
  }
  if (session_id.empty()) return 0;
  try {
    tarnix::host::check_session_id(session_id);
  } catch (const tarnix::ValueError&) {
    return 0;
  }

  fs::path file = tarnix::host::session_state_file(session_id);
  if (file.parent_path() != sessions && file.parent_path() != sessions / "long") __builtin_trap();
  tarnix::make_folders(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(file_text.data(),
                                                                static_cast<std::streamsize>(file_text.size()));
  try {
    tarnix::Record context = {{"session_id", session_id}, {"state", tarnix::host::load_session_state(session_id)}};
    for (const auto& [name, value] : given.items()) context[name] = value;
    const tarnix::Record& state = context["state"];
    if (state.is_object()) {
      tarnix::host::keep_session_state(session_id, state);
      if (tarnix::host::load_session_state(session_id) != state) __builtin_trap();
    }
  } catch (const tarnix::Error&) {
  }
  fs::remove_all(sessions);
  return 0;
}
