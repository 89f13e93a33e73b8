// Diagnostics: single bracket-tagged lines on standard output, flushed at once. (The tarnix
// binary makes standard error its standard output while a command runs, so that its own
// standard output carries the result alone.)
//
// Long work also shows a progress line, on standard error and only while that is a terminal:
// "suppression_eval: generation 3 of 30, 12.4 s", rewritten in place after each step and
// cleared when the work ends. A diagnostic printed meanwhile appears above it, the progress
// line redrawn below.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarnix {

void diag(std::string_view line);

// A line for whoever watches the terminal (a model loading), on standard error, flushed at once
// and, like a diagnostic, above the progress line.
void note(std::string_view line);

// Standard error when it is a terminal, else nullptr (no progress is shown).
std::FILE* terminal_stderr();

class Progress {
 public:
  // `what` names the work and its unit ("suppression_eval: generation"); `total` steps. With
  // no terminal, nothing is ever written.
  Progress(std::string what, std::int64_t total, std::FILE* terminal = terminal_stderr());
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more step done.
  void step();

 private:
  friend void print_above_progress(std::FILE* stream, std::string_view line);
  void draw();
  void clear();

  using Clock = std::chrono::steady_clock;
  std::string what_;
  std::int64_t total_, done_ = 0;
  std::FILE* terminal_;
  Clock::time_point start_ = Clock::now(), drawn_at_{};
  Progress* outer_ = nullptr;  // the progress line this one hides while it runs
};

}  // namespace tarnix
