/*
 * Prints whole lines to stdout or stderr around a live progress line on the terminal. One mutex
 * covers both: a printed line first clears the shown progress, then redraws it below. Running
 * Progress objects form a stack linked through outer_, so they must be destroyed in the reverse
 * order of their construction.
 */
#include "core/diag.h"

#include <unistd.h>

#include <mutex>

namespace tarnix {

namespace {

// Redrawing more often than this only makes the terminal flicker.
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);

// Built on first use, so it is ready even for a diagnostic printed during static initialization.
std::mutex& lines_mutex() {
  static std::mutex m;
  return m;
}

// The progress line on screen, the innermost of those running.
Progress*& shown() {
  static Progress* p = nullptr;
  return p;
}

std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(elapsed).count());
  return text;
}

}  // namespace

void print_above_progress(std::FILE* stream, std::string_view line) {
  std::lock_guard lock(lines_mutex());
  Progress* progress = shown();
  if (progress) progress->clear();
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
  if (progress) progress->draw();
}

void diag(std::string_view line) { print_above_progress(stdout, line); }

void note(std::string_view line) { print_above_progress(stderr, line); }

std::FILE* terminal_stderr() { return ::isatty(STDERR_FILENO) == 1 ? stderr : nullptr; }

Progress::Progress(std::string what, std::int64_t total, std::FILE* terminal)
    : what_(std::move(what)), total_(total), terminal_(terminal) {
  if (!terminal_) return;
  std::lock_guard lock(lines_mutex());
  outer_ = shown();
  if (outer_) outer_->clear();
  shown() = this;
  draw();
}

Progress::~Progress() {
  if (!terminal_) return;
  std::lock_guard lock(lines_mutex());
  clear();
  shown() = outer_;
  if (outer_) outer_->draw();
}

void Progress::step() {
  if (!terminal_) return;
  std::lock_guard lock(lines_mutex());  // a diagnostic from another thread may redraw the line
  ++done_;
  // An outer progress only counts while an inner one is shown. The last step ignores the redraw
  // interval, so 5 of 5 appears even right after 4 of 5.
  if (shown() == this && (done_ >= total_ || Clock::now() - drawn_at_ >= REDRAW_EVERY)) draw();
}

// Like clear(), it takes no lock: the caller already holds lines_mutex(), which is not recursive,
// so locking again here would deadlock.
void Progress::draw() {
  drawn_at_ = Clock::now();
  std::string line = "\r\033[K" + what_ + " " + std::to_string(done_) + " of " + std::to_string(total_) + ", " +
                     seconds_text(drawn_at_ - start_);
  std::fputs(line.c_str(), terminal_);
  std::fflush(terminal_);
}

void Progress::clear() {
  std::fputs("\r\033[K", terminal_);
  std::fflush(terminal_);
}

}  // namespace tarnix
