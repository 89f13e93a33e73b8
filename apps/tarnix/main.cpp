// tarnix: the command-line host. Exit codes: 0 success, 1 the engine raised ("Kind: message"
// on standard error), 2 a usage error (one line naming what to change).
//
// Standard output carries the command's result alone, so that it pipes into any JSON reader.
// While the command runs, the process's standard output is standard error: the bracket-tagged
// lines a module prints, and anything a library prints, land there in the order printed.
//
// A library's own error (LibTorch's, the JSON library's) shows its first line only: LibTorch
// appends a C++ backtrace that says nothing to a user. TARNIX_DEBUG=1 shows the whole text.
// Messages carry outside text (a service's error body, a file's name), so their control
// characters are shown escaped: the one line printed cannot be followed by a forged one or
// steer the terminal.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <vector>

#include "apps/tarnix/commands.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/literal.h"

namespace tarnix::cli {

namespace {

std::vector<CommandAdder>& adders() {
  static std::vector<CommandAdder> a;
  return a;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

bool debug(const host::Settings& settings) {
  auto value = settings.get("TARNIX_DEBUG");
  return value && !value->empty() && *value != "0";
}

// The engine's hints name the command "tarnix ..."; a user who ran build/bin/tarnix is told
// that, so that the hint runs as it is printed.
std::string as_invoked(std::string message, const std::string& invoked) {
  if (invoked.find('/') == std::string::npos) return message;
  for (const std::string lead : {"Run: ", "("}) {
    const std::string from = lead + "tarnix ", to = lead + invoked + " ";
    for (auto at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
      message.replace(at, from.size(), to);
  }
  return message;
}

// An engine error as the user sees it: its kind, and its message (a library's: the first line).
void report(const std::exception& e, const char* kind, const Invocation& inv) {
  bool own = dynamic_cast<const Error*>(&e) != nullptr;
  std::string message;
  if (own) message = escape_controls(e.what());
  else if (debug(inv.session.settings)) message = e.what();  // a backtrace, line by line
  else message = escape_controls(first_line(e.what()));
  std::cerr << kind << ": " << as_invoked(message, inv.invoked) << std::endl;
}

// The first word when it names no command: "tarnix frobnicate" is an unknown command, which
// CLI11 would report as a missing one.
std::optional<std::string> unknown_command(const CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return std::nullopt;
  std::string word = argv[1];
  std::vector<std::string> names;
  for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(sub->get_name());
  if (std::find(names.begin(), names.end(), word) != names.end()) return std::nullopt;
  std::string message = "unknown command '" + word + "'";
  if (auto near = host::closest_name(word, names); !near.empty()) message += " (did you mean '" + near + "'?)";
  std::string listing;
  for (const auto& name : names) listing += (listing.empty() ? "" : ", ") + name;
  return message + "; the commands are " + listing + " (see tarnix --help)";
}

// The standard output the command was given, once reserve_stdout_for_results has run.
std::FILE*& results() {
  static std::FILE* stream = stdout;
  return stream;
}

// Keeps the given standard output for results and makes standard error the process's standard
// output. Without a standard error to send it to, everything stays where it was.
void reserve_stdout_for_results() {
  std::fflush(stdout);
  int kept = ::dup(STDOUT_FILENO);
  if (kept < 0) return;
  std::FILE* stream = ::fdopen(kept, "w");
  if (!stream) {
    ::close(kept);
    return;
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(stream);
    return;
  }
  results() = stream;
}

int usage_error(const std::string& message) {
  std::cerr << "tarnix: " << escape_controls(message) << std::endl;
  return 2;
}

}  // namespace

bool add_commands(CommandAdder adder) {
  adders().push_back(adder);
  return true;
}

void print_text(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), results());
  std::fflush(results());
}

void print_record(const Record& record, bool pretty) { print_text((pretty ? dumps(record, 2) : record.dump()) + "\n"); }

void add_pretty_flag(CLI::App& command, Invocation& invocation) {
  command.add_flag("--pretty", invocation.pretty, "Indent the JSON output");
}

Record parse_json_option(const std::string& option, const std::string& text) {
  Record value;
  try {
    value = parse_json(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw UsageError(option + " is not valid JSON (error at character " + std::to_string(e.byte) + ")");
  } catch (const ValueError& e) {
    throw UsageError(option + ": " + e.what());  // invalid UTF-8, nesting too deep, 1e999
  }
  if (!value.is_object()) throw UsageError(option + " must be a JSON object, {\"name\": value, ...}");
  return value;
}

namespace {

// Arguments are records, not data sets: a file larger than this is a mistake (a FIFO or a link
// to /dev/zero is refused outright).
constexpr std::uintmax_t kMaxArgsFileBytes = 16 << 20;

// "-" is standard input, held to the same bound as a file.
std::string read_args_file(const std::string& args_file) {
  if (args_file == "-") {
    std::string text;
    text.resize(kMaxArgsFileBytes + 1);
    std::cin.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::cin.gcount()));
    if (text.size() > kMaxArgsFileBytes)
      throw UsageError("--args-file -: standard input holds more than " + std::to_string(kMaxArgsFileBytes >> 20) +
                       " MiB of arguments");
    return text;
  }
  try {
    return read_regular_file(args_file, kMaxArgsFileBytes, "--args-file");
  } catch (const Error& e) {
    throw UsageError(e.what());
  }
}

}  // namespace

Record read_args(const std::string& args_json, const std::string& args_file) {
  if (!args_file.empty()) return parse_json_option("--args-file " + args_file, read_args_file(args_file));
  if (!args_json.empty()) return parse_json_option("--args", args_json);
  return Record::object();
}

const CLI::Validator& args_file_check() {
  static const CLI::Validator check(
      [](std::string& value) { return value == "-" ? std::string() : CLI::ExistingFile(value); }, "FILE or -");
  return check;
}

}  // namespace tarnix::cli

int main(int argc, char** argv) {
  using namespace tarnix;
  CLI::App app{"tarnix: look inside small decoder-only language models"};
  app.set_version_flag("--version", "tarnix 0.1.0");
  app.require_subcommand(1);
  cli::Invocation invocation;
  invocation.invoked = argv[0];
  invocation.session.settings = host::Settings::from_environment();
  // Progress lines (downloads, model loading) only where a person watches.
  if (::isatty(STDERR_FILENO)) invocation.session.settings.set("TARNIX_PROGRESS", "1");
  for (auto adder : cli::adders()) adder(app, invocation);

  if (auto unknown = cli::unknown_command(app, argc, argv)) return cli::usage_error(*unknown);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return cli::usage_error(std::string(e.what()) + " (see --help)");
  }
  try {
    if (!invocation.action) return 0;
    cli::reserve_stdout_for_results();
    if (auto result = invocation.action()) cli::print_record(*result, invocation.pretty);
    return 0;
  } catch (const cli::UsageError& e) {
    return cli::usage_error(e.what());
  } catch (const nlohmann::json::exception& e) {
    cli::report(e, "ValueError", invocation);
    return 1;
  } catch (const std::exception& e) {
    cli::report(e, error_kind(e), invocation);
    return 1;
  }
}
