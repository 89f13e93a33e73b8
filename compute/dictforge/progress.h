// A one-line progress bar on standard error, redrawn in place; silent unless enabled (the
// command enables it when standard error is a terminal). The documented lines on standard
// output are never mixed into it: the bar is cleared before each of them.
#pragma once
#include <cstdint>
#include <string>

namespace tarnix::compute::dictforge {

class ProgressBar {
 public:
  ProgressBar(bool enabled, std::string label, std::int64_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(std::int64_t done);
  // Prints a documented line on standard output (flushed), keeping the bar below it.
  void line(const std::string& text);

 private:
  void draw();
  void clear();
  bool enabled_;
  std::string label_;
  std::int64_t total_;
  std::int64_t done_ = 0;
  int shown_permille_ = -1;
};

}  // namespace tarnix::compute::dictforge
