/*
 * Runs shell commands for tests and collects exit code, output and error text. Standard output
 * comes through a pipe, standard error through a temporary file that is removed after reading.
 */
#include "core/testing/run_command.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnix::testing {

CommandResult run_command(const std::string& command_line) {
  char err_path[] = "/tmp/tarnix_cmd_err_XXXXXX";
  // Creates the file and fills in the X characters of err_path in place.
  int fd = ::mkstemp(err_path);
  if (fd < 0) throw std::runtime_error("cannot make a temporary file");
  ::close(fd);
  CommandResult result;
  FILE* pipe = ::popen((command_line + " 2>" + err_path).c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command_line);
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) result.out.append(buf.data(), n);
  // Waits for the shell to end before the error file is read.
  int status = ::pclose(pipe);
  // A shell ended by a signal has no exit code and gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream err(err_path, std::ios::binary);
  std::ostringstream text;
  text << err.rdbuf();
  result.err = text.str();
  ::unlink(err_path);
  return result;
}

CommandResult run_tarnix(const std::string& arguments, const std::string& env) {
  return run_command(env + (env.empty() ? "" : " ") + TARNIX_BIN_DIR + "/tarnix " + arguments);
}

bool system_python_has_torch() {
  // Being static, the probe starts Python once per process.
  static const bool has =
      std::system((std::string(SYSTEM_PYTHON) + " -c 'import torch' >/dev/null 2>&1").c_str()) == 0;
  return has;
}

}  // namespace tarnix::testing
