// tarnix tools [--pretty]
// tarnix tool NAME [--args JSON | --args-file FILE] [--session ID] [--ctx JSON] [--pretty]
//
// `tool` prints the tool's record and, when the call had a context, a second line with the
// context as the call left it, its service key shown as "***".
//
// Sessions: the agent's host keeps each session's state (its memory, active model) and passes
// it with every call. Here a session is named by --session ID or the context's "session_id";
// its state is kept in $TARNIX_HOME/sessions/ID.json (written atomically after each call) and
// given to the next call of that session. --ctx members override what was kept (a "state" in
// --ctx replaces the kept one). Only "state" is kept: the service key and address are passed
// again with each call, so no secret is written to disk. Without a session id the context lives
// only for its call.
#include <regex>

#include "apps/tarnix/commands.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "host/module.h"

namespace tarnix::cli {

namespace {

// The context for the output: the service key is a secret and never printed.
Record shown_context(Record ctx) {
  if (auto key = ctx.find("api_key"); key != ctx.end() && !is_empty(*key)) *key = "***";
  return ctx;
}

// Session ids name files: plain names only, so that no id reaches outside the sessions folder.
fs::path session_file(const std::string& session_id) {
  static const std::regex plain("[A-Za-z0-9_.-]+");
  if (!std::regex_match(session_id, plain) || session_id == "." || session_id == "..")
    throw UsageError("session id '" + session_id + "' must be letters, digits, '.', '_' or '-' (it names a file)");
  return tarnix_home() / "sessions" / (session_id + ".json");
}

Record kept_state(const fs::path& file) {
  if (!fs::exists(file)) return Record::object();
  Record kept = read_json_file(file);
  if (!kept.is_object() || !kept.contains("state") || !kept["state"].is_object())
    throw ValueError("session file " + file.string() + " holds no \"state\" map; remove it to start the session afresh");
  return kept["state"];
}

struct ToolOptions {
  std::string name, args, args_file, ctx, session;
};

// The call's context: the kept session state, the session id, then the members of --ctx.
std::optional<Record> call_context(const ToolOptions& opts, std::optional<std::string>& session_id) {
  std::optional<Record> given;
  if (!opts.ctx.empty()) given = parse_json_option("--ctx", opts.ctx);
  if (!opts.session.empty()) session_id = opts.session;
  if (given && given->contains("session_id") && (*given)["session_id"].is_string()) {
    std::string id = (*given)["session_id"];
    if (session_id && !id.empty() && id != *session_id)
      throw UsageError("--session '" + *session_id + "' and the --ctx session_id '" + id + "' differ");
    if (!session_id && !id.empty()) session_id = id;
  }
  if (!session_id) return given;
  Record context = {{"session_id", *session_id}, {"state", kept_state(session_file(*session_id))}};
  if (given)
    for (const auto& [name, value] : given->items()) context[name] = value;
  return context;
}

void keep_state(const std::string& session_id, const Record& context) {
  auto state = context.find("state");
  if (state == context.end() || !state->is_object()) return;
  atomic_write(session_file(session_id), dumps(Record{{"state", *state}}) + "\n");
}

void add_tool_commands(CLI::App& app, Invocation& inv) {
  auto* tools = app.add_subcommand("tools", "List the agent tools and their function-calling schemas");
  add_pretty_flag(*tools, inv);
  tools->callback([&inv] {
    inv.action = [&inv]() -> std::optional<Record> {
      return host::call("registry", "list_tools", Record::object(), inv.session);
    };
  });

  static ToolOptions opts;
  auto* tool = app.add_subcommand("tool", "Run one agent tool");
  tool->add_option("NAME", opts.name, "Tool name (tarnix tools lists them)")->required();
  auto* args = tool->add_option("--args", opts.args, "Arguments as a JSON object");
  tool->add_option("--args-file", opts.args_file, "Arguments from a JSON file (- reads standard input)")
      ->excludes(args)
      ->check(args_file_check());
  tool->add_option("--session", opts.session, "Session id: its state is kept between calls in $TARNIX_HOME/sessions");
  tool->add_option("--ctx", opts.ctx,
                   "The tool context (session id, service key and address, state) as a JSON object; its members "
                   "override the kept session state");
  add_pretty_flag(*tool, inv);
  tool->callback([&inv] {
    inv.action = [&inv]() -> std::optional<Record> {
      Record arguments = read_args(opts.args, opts.args_file);
      std::optional<std::string> session_id;
      inv.session.ctx = call_context(opts, session_id);
      Record result = host::call("registry", "call_tool", Record{{"name", opts.name}, {"args", arguments}}, inv.session);
      if (session_id) keep_state(*session_id, *inv.session.ctx);
      print_record(result, inv.pretty);
      if (inv.session.ctx) print_record(shown_context(*inv.session.ctx), inv.pretty);
      return std::nullopt;
    };
  });
}

}  // namespace

TARNIX_CLI_COMMANDS(add_tool_commands);

}  // namespace tarnix::cli
