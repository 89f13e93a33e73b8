// tarnix modules; tarnix call MODULE OP [--args JSON | --args-file FILE] [--pretty]
#include "apps/tarnix/commands.h"
#include "host/module.h"

namespace tarnix::cli {

namespace {

void add_module_commands(CLI::App& app, Invocation& inv) {
  auto* modules = app.add_subcommand("modules", "List the modules in the plug-in folders");
  modules->callback([&inv] {
    inv.action = []() -> std::optional<Record> {
      Record out = Record::array();
      for (const auto& name : host::available_modules()) out.push_back(name);
      return out;
    };
  });

  struct CallOptions {
    std::string module, op, args, args_file;
  };
  static CallOptions opts;
  auto* call = app.add_subcommand("call", "Call one operation of a module");
  call->add_option("MODULE", opts.module, "Module name")->required();
  call->add_option("OP", opts.op, "Operation name")->required();
  auto* args = call->add_option("--args", opts.args, "Arguments as a JSON object");
  call->add_option("--args-file", opts.args_file, "Arguments from a JSON file")->excludes(args);
  call->add_flag("--pretty", inv.pretty, "Indent the JSON result");
  call->callback([&inv] {
    inv.action = [&inv]() -> std::optional<Record> {
      Record arguments = read_args(opts.args, opts.args_file);
      return host::call(opts.module, opts.op, arguments, inv.session);
    };
  });
}

}  // namespace

TARNIX_CLI_COMMANDS(add_module_commands);

}  // namespace tarnix::cli
