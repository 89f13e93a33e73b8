// tarnix modules [--pretty]
// tarnix call MODULE OP [--args JSON | --args-file FILE] [--pretty]
// tarnix call [MODULE [OP]] --help
//
// Help of `call` comes from the modules themselves: with a module, its operations and their
// one-line summaries; with an operation too, its parameters (kind, required or default, and the
// notes that name their values), from the signature the operation declares. CLI11's own help
// flag is replaced on `call` so that MODULE and OP can be read before help is printed.
#include <sstream>

#include "apps/tarnix/commands.h"
#include "host/module.h"

namespace tarnix::cli {

namespace {

// Filled by CLI11 while it parses and read later by the action, so an empty string here means that
// the argument was not given.
struct CallOptions {
  std::string module, op, args, args_file;
  bool help = false;
};

// Callers pass the longest name plus 2 as the width: with "info" and "tokenize" it is 10, so they
// get 6 and 2 spaces. Text that reaches the width still gets two spaces, which keeps columns
// apart.
std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + "  " : text + std::string(width - text.size(), ' ');
}

// Goes over the names twice, first to find the column width, then to write the lines. An operation
// without a signature is still listed, with an empty summary.
std::string module_help(const host::OperationTable& table) {
  std::size_t width = 0;
  for (const auto& op : table.names()) width = std::max(width, op.size() + 2);
  std::ostringstream out;
  out << "Operations of " << table.module << " (tarnix call " << table.module << " OP --help for its parameters):\n";
  for (const auto& op : table.names()) {
    const host::Signature* signature = table.signature(op);
    out << "  " << padded(op, width) << (signature ? signature->summary : "") << "\n";
  }
  return out.str();
}

// The order of the tests matters: a required parameter never shows its fallback, and a null
// fallback reads as "optional". Other defaults appear as JSON, so a string keeps its quotes.
std::string parameter_note(const host::Parameter& p) {
  if (p.required) return "required";
  if (p.fallback.is_null()) return "optional";
  return "default " + p.fallback.dump();
}

// A parameter's note on lines of its own below it, from the kind column on, wrapped between
// words to fit a terminal's width.
std::string note_lines(const std::string& note, std::size_t indent) {
  constexpr std::size_t WIDTH = 100;
  const std::string margin(indent, ' ');
  std::string out, line;
  std::istringstream words(note);
  for (std::string word; words >> word;) {
    if (!line.empty() && indent + line.size() + 1 + word.size() > WIDTH) {
      out += margin + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return line.empty() ? out : out + margin + line + "\n";
}

std::string operation_help(const host::OperationTable& table, const std::string& op) {
  table.at(op);  // ImportError listing the module's operations when it has no such one
  std::ostringstream out;
  out << "Usage: tarnix call " << table.module << " " << op << " [--args JSON | --args-file FILE] [--pretty]\n";
  const host::Signature* signature = table.signature(op);
  if (!signature) return out.str() + "\n(this operation declares no parameters; its arguments are not checked)\n";
  out << "\n" << signature->summary << "\n\n";
  if (signature->parameters.empty()) return out.str() + "It takes no arguments.\n";
  std::size_t name_width = 0, kind_width = 0;
  for (const auto& p : signature->parameters) {
    name_width = std::max(name_width, p.name.size() + 2);
    kind_width = std::max(kind_width, std::string(host::kind_name(p.kind)).size() + 2);
  }
  out << "Arguments (members of the --args object):\n";
  for (const auto& p : signature->parameters) {
    out << "  " << padded(p.name, name_width) << padded(host::kind_name(p.kind), kind_width) << parameter_note(p) << "\n";
    for (const auto& note : p.notes) out << note_lines(note, 2 + name_width);
  }
  return out.str();
}

void add_module_commands(CLI::App& app, Invocation& inv) {
  auto* modules = app.add_subcommand("modules", "List the modules in the plug-in folders");
  add_pretty_flag(*modules, inv);
  modules->callback([&inv] {
    inv.action = []() -> std::optional<Record> {
      Record out = Record::array();
      for (const auto& name : host::available_modules()) out.push_back(name);
      return out;
    };
  });

  static CallOptions opts;
  auto* call = app.add_subcommand("call", "Call one operation of a module (tarnix call MODULE --help lists them)");
  call->set_help_flag();
  call->add_flag("-h,--help", opts.help, "Print help: with MODULE, its operations; with OP too, its arguments");
  call->add_option("MODULE", opts.module, "Module name (tarnix modules lists them)");
  call->add_option("OP", opts.op, "Operation name");
  auto* args = call->add_option("--args", opts.args, "Arguments as a JSON object");
  call->add_option("--args-file", opts.args_file, "Arguments from a JSON file (- reads standard input)")
      ->excludes(args)
      ->check(args_file_check());
  add_pretty_flag(*call, inv);
  call->callback([&inv, call] {
    if (opts.help && opts.module.empty()) {
      inv.action = [call]() -> std::optional<Record> {
        print_text(call->help());
        return std::nullopt;
      };
      return;
    }
    inv.action = [&inv]() -> std::optional<Record> {
      if (!opts.help && opts.op.empty())
        throw UsageError(std::string(opts.module.empty() ? "call needs MODULE and OP" : "call needs OP") +
                         " (tarnix call " + (opts.module.empty() ? "MODULE" : opts.module) +
                         " --help lists the operations)");
      const host::OperationTable& table = host::load_module(opts.module);
      if (opts.help) {
        print_text(opts.op.empty() ? module_help(table) : operation_help(table, opts.op));
        return std::nullopt;
      }
      return host::call(opts.module, opts.op, read_args(opts.args, opts.args_file), inv.session);
    };
  });
}

}  // namespace

TARNIX_CLI_COMMANDS(add_module_commands);

}  // namespace tarnix::cli
