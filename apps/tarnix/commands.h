// The command line's command groups. Each file of apps/tarnix adds its subcommands with
// TARNIX_CLI_COMMANDS; main parses, then runs the chosen action and prints its result as JSON.
#pragma once
#include <CLI/CLI.hpp>
#include <functional>
#include <optional>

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
};

using CommandAdder = void (*)(CLI::App& app, Invocation& invocation);
bool add_commands(CommandAdder adder);

// Prints a record the way every command does: one JSON line, or indented with --pretty.
void print_record(const Record& record, bool pretty);

// --args JSON / --args-file FILE, parsed into an object (ValueError when not an object).
Record read_args(const std::string& args_json, const std::string& args_file);

}  // namespace tarnix::cli

#define TARNIX_CLI_COMMANDS(fn) \
  [[maybe_unused]] static const bool TARNIX_CONCAT(tarnix_cli_, fn) = ::tarnix::cli::add_commands(fn)
