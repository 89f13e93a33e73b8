/*
 * Shows progress as thousandths of a total on standard error. update() redraws only when the
 * thousandth changes; line() erases the bar, prints, then draws it again. shown_permille_ stays -1
 * until the first draw, and that keeps line() and clear() from touching a bar that was never
 * drawn.
 */
#include "compute/dictforge/progress.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/diag.h"

namespace tarnix::compute::dictforge {

namespace {
constexpr int BAR_WIDTH = 30;
}

ProgressBar::ProgressBar(bool enabled, std::string label, std::int64_t total)
    : enabled_(enabled), label_(std::move(label)), total_(std::max<std::int64_t>(total, 1)) {}

ProgressBar::~ProgressBar() { clear(); }

void ProgressBar::update(std::int64_t done) {
  done_ = std::clamp<std::int64_t>(done, 0, total_);
  const int permille = static_cast<int>(done_ * 1000 / total_);
  if (permille != shown_permille_) draw();
}

void ProgressBar::line(const std::string& text) {
  clear();
  diag(text);
  if (shown_permille_ >= 0) draw();
}

void ProgressBar::draw() {
  if (!enabled_) return;
  shown_permille_ = static_cast<int>(done_ * 1000 / total_);
  // Rounds down: 550 thousandths fill 16 of the 30 cells.
  const int filled = shown_permille_ * BAR_WIDTH / 1000;
  std::string bar(filled, '#');
  bar.resize(BAR_WIDTH, '-');
  std::fprintf(stderr, "\r%s [%s] %5.1f%% (%lld/%lld)", label_.c_str(), bar.c_str(), shown_permille_ / 10.0,
               static_cast<long long>(done_), static_cast<long long>(total_));
  std::fflush(stderr);
}

void ProgressBar::clear() {
  if (!enabled_ || shown_permille_ < 0) return;
  std::fputs("\r\033[2K", stderr);
  std::fflush(stderr);
}

}  // namespace tarnix::compute::dictforge
