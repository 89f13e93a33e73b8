// tarnix tools [--pretty]
// tarnix tool NAME [--args JSON | --args-file FILE] [--ctx JSON] [--pretty]
//
// `tool` prints the tool's record and, when a context was given, a second line with the
// context as the call left it, its service key shown as "***". The context lives only for
// that call.
#include "apps/tarnix/commands.h"
#include "core/errors.h"
#include "core/files.h"
#include "host/module.h"

namespace tarnix::cli {

namespace {

// The modules that register agent tools when they are loaded.
const char* const kToolModules[] = {"recallbox"};

void load_tool_modules() {
  for (const char* module : kToolModules) host::load_module(module);
}

// The context for the output: the service key is a secret and never printed.
Record shown_context(Record ctx) {
  if (auto key = ctx.find("api_key"); key != ctx.end() && !is_empty(*key)) *key = "***";
  return ctx;
}

void add_tool_commands(CLI::App& app, Invocation& inv) {
  auto* tools = app.add_subcommand("tools", "List the agent tools and their function-calling schemas");
  tools->add_flag("--pretty", inv.pretty, "Indent the JSON result");
  tools->callback([&inv] {
    inv.action = [&inv]() -> std::optional<Record> {
      load_tool_modules();
      return host::call("registry", "list_tools", Record::object(), inv.session);
    };
  });

  struct ToolOptions {
    std::string name, args, args_file, ctx;
  };
  static ToolOptions opts;
  auto* tool = app.add_subcommand("tool", "Run one agent tool");
  tool->add_option("NAME", opts.name, "Tool name")->required();
  auto* args = tool->add_option("--args", opts.args, "Arguments as a JSON object");
  tool->add_option("--args-file", opts.args_file, "Arguments from a JSON file")->excludes(args);
  auto* ctx = tool->add_option("--ctx", opts.ctx, "The tool context (session id, service key and address, state) as a JSON object");
  tool->add_flag("--pretty", inv.pretty, "Indent the JSON output");
  tool->callback([&inv, ctx] {
    bool with_ctx = ctx->count() > 0;
    inv.action = [&inv, with_ctx]() -> std::optional<Record> {
      Record arguments = read_args(opts.args, opts.args_file);
      if (with_ctx) {
        Record context = parse_json(opts.ctx);
        if (!context.is_object()) throw ValueError("the tool context must be a JSON object");
        inv.session.ctx = std::move(context);
      }
      load_tool_modules();
      Record result = host::call("registry", "call_tool", Record{{"name", opts.name}, {"args", arguments}}, inv.session);
      print_record(result, inv.pretty);
      if (inv.session.ctx) print_record(shown_context(*inv.session.ctx), inv.pretty);
      return std::nullopt;
    };
  });
}

}  // namespace

TARNIX_CLI_COMMANDS(add_tool_commands);

}  // namespace tarnix::cli
