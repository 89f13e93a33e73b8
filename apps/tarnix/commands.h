// The command line's command groups. Each file of apps/tarnix adds its subcommands with
// TARNIX_CLI_COMMANDS; main parses, then runs the chosen action and prints its result as JSON.
#pragma once
#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <stdexcept>

#include "core/record.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::cli {

struct Invocation {
  // Set by the chosen subcommand's callback; its result is printed as JSON on standard output.
  // An action that prints for itself returns std::nullopt.
  std::function<std::optional<Record>()> action;
  bool pretty = false;
  host::Session session;
  std::string invoked = "tarnix";  // the binary as the user ran it (argv[0]), for hints
};

// A command line the user must change (bad option value, malformed JSON): exit code 2 and one
// line naming the option, unlike the engine's errors (exit code 1, "Kind: message").
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using CommandAdder = void (*)(CLI::App& app, Invocation& invocation);
bool add_commands(CommandAdder adder);

// Prints a record the way every command does: one JSON line, or indented with --pretty. Like
// print_text, it writes to the command's standard output, which carries results alone.
void print_record(const Record& record, bool pretty);
void print_text(const std::string& text);

// The JSON object an option carries (--args, --ctx): UsageError naming the option when the text
// is not JSON or not an object.
Record parse_json_option(const std::string& option, const std::string& text);

// --args JSON / --args-file FILE, parsed into an object (an empty object when neither is given);
// the file "-" is standard input.
Record read_args(const std::string& args_json, const std::string& args_file);
// --args-file's check: an existing file, or "-".
const CLI::Validator& args_file_check();

// Adds the --pretty flag every JSON-printing command takes.
void add_pretty_flag(CLI::App& command, Invocation& invocation);

}  // namespace tarnix::cli

#define TARNIX_CLI_COMMANDS(fn) \
  [[maybe_unused]] static const bool TARNIX_CONCAT(tarnix_cli_, fn) = ::tarnix::cli::add_commands(fn)
