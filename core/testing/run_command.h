// Running programs from tests: the tarnix binary of this build, Debian's python3.
#pragma once
#include <string>

namespace tarnix::testing {

struct CommandResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a shell command line and captures both output streams.
CommandResult run_command(const std::string& command_line);

// The tarnix binary of this build: `ENV tarnix ARGUMENTS` (env: "NAME=value ..." or empty).
CommandResult run_tarnix(const std::string& arguments, const std::string& env = "");

// Debian's own python3 (the one that sees python3-torch), and whether it has torch.
inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";
bool system_python_has_torch();

}  // namespace tarnix::testing
