// tarnix tools [--pretty]
// tarnix tool NAME [--args JSON | --args-file FILE] [--session ID] [--ctx JSON] [--pretty]
//
// `tool` prints the tool's record and, when the call had a context, a second line with the
// context as the call left it, its service key shown as "***".
//
// Sessions: the agent's host keeps each session's state (its memory, active model) and passes
// it with every call. Here a session is named by --session ID or the context's "session_id",
// any id the memory tools take (host/session_state.h says how its file is named); its state is
// kept in $TARNIX_HOME/sessions and given to the next call of that session. --ctx members
// override what was kept (a "state" in --ctx replaces the kept one). The state is written only
// when the call changed it, so a read creates nothing. Only "state" is kept: the service key
// and address are passed again with each call, so no secret is written to disk. Without a
// session id the context lives only for its call.
#include "apps/tarnix/commands.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session_state.h"

namespace tarnix::cli {

namespace {

// The context for the output: the service key is a secret and never printed.
Record shown_context(Record ctx) {
  if (auto key = ctx.find("api_key"); key != ctx.end() && !is_empty(*key)) *key = "***";
  return ctx;
}

struct ToolOptions {
  std::string name, args, args_file, ctx, session;
};

// The session of a call and the state kept for it.
struct KeptSession {
  std::string id;
  Record state;
};

std::string checked_session_id(const std::string& id, const std::string& option) {
  try {
    host::check_session_id(id);
  } catch (const ValueError& e) {
    throw UsageError(option + ": " + e.what());
  }
  return id;
}

// --session, else the context's "session_id"; none when both are empty.
std::optional<KeptSession> session_of(const ToolOptions& opts, const std::optional<Record>& given) {
  std::optional<std::string> session_id;
  if (!opts.session.empty()) session_id = checked_session_id(opts.session, "--session");
  if (given && given->contains("session_id") && (*given)["session_id"].is_string()) {
    std::string id = checked_session_id((*given)["session_id"], "--ctx session_id");
    if (session_id && !id.empty() && id != *session_id)
      throw UsageError("--session '" + *session_id + "' and the --ctx session_id '" + id + "' differ");
    if (!session_id && !id.empty()) session_id = id;
  }
  if (!session_id) return std::nullopt;
  return KeptSession{*session_id, host::load_session_state(*session_id)};
}

// The call's context: the kept session state, the session id, then the members of --ctx.
Record session_context(const KeptSession& session, const std::optional<Record>& given) {
  Record context = {{"session_id", session.id}, {"state", session.state}};
  if (given)
    for (const auto& [name, value] : given->items()) context[name] = value;
  return context;
}

void keep_changed_state(const KeptSession& session, const Record& context) {
  auto state = context.find("state");
  if (state == context.end() || !state->is_object() || *state == session.state) return;
  host::keep_session_state(session.id, *state);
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
      std::optional<Record> given;
      if (!opts.ctx.empty()) given = parse_json_option("--ctx", opts.ctx);
      std::optional<KeptSession> session = session_of(opts, given);
      inv.session.ctx = session ? session_context(*session, given) : given;
      Record result = host::call("registry", "call_tool", Record{{"name", opts.name}, {"args", arguments}}, inv.session);
      if (session) keep_changed_state(*session, *inv.session.ctx);
      print_record(result, inv.pretty);
      if (inv.session.ctx) print_record(shown_context(*inv.session.ctx), inv.pretty);
      return std::nullopt;
    };
  });
}

}  // namespace

TARNIX_CLI_COMMANDS(add_tool_commands);

}  // namespace tarnix::cli
