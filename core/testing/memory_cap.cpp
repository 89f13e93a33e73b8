/*
 * Sets the process's address-space limit to the size it has mapped now, read from procfs, plus a
 * budget.
 */
#include "core/testing/memory_cap.h"

#include <sys/resource.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace tarnix::testing {

namespace {

std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;  // in kB
  throw std::runtime_error("no VmSize in /proc/self/status");
}

}  // namespace

void cap_address_space(std::size_t budget_bytes) {
  const rlim_t limit = mapped_bytes() + budget_bytes;
  // Soft and hard limit are equal: with 100 MiB mapped and a budget of 50 MiB, both become 150
  // MiB.
  const rlimit cap{limit, limit};
  if (::setrlimit(RLIMIT_AS, &cap) != 0) throw std::runtime_error("setrlimit(RLIMIT_AS) failed");
}

}  // namespace tarnix::testing
