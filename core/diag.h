// Diagnostics: single bracket-tagged lines on standard output, flushed at once.
#pragma once
#include <string_view>

namespace tarnix {

void diag(std::string_view line);

}  // namespace tarnix
