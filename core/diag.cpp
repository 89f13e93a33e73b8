/*
 * Writes the view by its length, since it may lack a terminator.
 */
#include "core/diag.h"

#include <cstdio>

namespace tarnix {

void diag(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tarnix
