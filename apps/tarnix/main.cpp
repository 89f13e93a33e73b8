// tarnix: the command-line host. Exit codes: 0 success, 1 the engine raised ("Kind: message"
// on standard error), 2 a usage error.
#include <cstdio>
#include <iostream>
#include <vector>

#include "apps/tarnix/commands.h"
#include "core/errors.h"
#include "core/files.h"

namespace tarnix::cli {

namespace {

std::vector<CommandAdder>& adders() {
  static std::vector<CommandAdder> a;
  return a;
}

}  // namespace

bool add_commands(CommandAdder adder) {
  adders().push_back(adder);
  return true;
}

void print_record(const Record& record, bool pretty) {
  std::string text = pretty ? dumps(record, 2) : record.dump();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Record read_args(const std::string& args_json, const std::string& args_file) {
  if (!args_json.empty() && !args_file.empty()) throw ValueError("give --args or --args-file, not both");
  if (args_json.empty() && args_file.empty()) return Record::object();
  Record args = args_file.empty() ? parse_json(args_json) : read_json_file(args_file);
  if (!args.is_object()) throw ValueError("the arguments must be a JSON object");
  return args;
}

}  // namespace tarnix::cli

int main(int argc, char** argv) {
  using namespace tarnix;
  CLI::App app{"tarnix: look inside small decoder-only language models"};
  app.set_version_flag("--version", "tarnix 0.1.0");
  app.require_subcommand(1);
  cli::Invocation invocation;
  invocation.session.settings = host::Settings::from_environment();
  for (auto adder : cli::adders()) adder(app, invocation);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  try {
    if (!invocation.action) return 0;
    if (auto result = invocation.action()) cli::print_record(*result, invocation.pretty);
    return 0;
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "ValueError: " << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << error_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }
}
