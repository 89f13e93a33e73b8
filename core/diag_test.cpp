/*
 * Checks the progress line by handing it a temporary file in place of the terminal and reading
 * back what was written. The helpers cut that text at the clearing sequences, so a test can
 * compare the drawings in order. Standard output is captured separately through printed(), which
 * shows that diagnostics land there and progress text does not.
 */
#include "core/diag.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/testing/printed.h"

namespace tarnix {
namespace {

// A file standing in for the terminal: what a progress line wrote to it.
class FakeTerminal {
 public:
  FakeTerminal() : file_(std::tmpfile()) {}
  ~FakeTerminal() { std::fclose(file_); }
  std::FILE* get() const { return file_; }
  std::string text() const {
    // Reading runs to the end of the file, which leaves the position there again, so a test can
    // call text() repeatedly.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

 private:
  std::FILE* file_;
};

const std::string CLEAR = "\r\033[K";

// The drawings in order, each without its clearing prefix; a bare clear is an empty entry.
std::vector<std::string> drawings(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find(CLEAR); at != std::string::npos;) {
    std::size_t next = text.find(CLEAR, at + CLEAR.size());
    // For "\r\033[KA\r\033[K" the first pass has at = 0 and next = 5 and takes 5 - 0 - 4 = 1 byte,
    // "A"; the second finds no next and takes the empty rest.
    out.push_back(text.substr(at + CLEAR.size(), next == std::string::npos ? std::string::npos : next - at - CLEAR.size()));
    at = next;
  }
  return out;
}

bool drawn(const std::string& drawing, const std::string& what_and_count) {
  return std::regex_match(drawing, std::regex(what_and_count + ", [0-9]+\\.[0-9] s"));
}

TEST(Progress, DrawsWhatAndCountAndElapsedAndClearsWhenDone) {
  FakeTerminal terminal;
  {
    Progress progress("suppression_eval: generation", 3, terminal.get());
    for (int i = 0; i < 3; ++i) progress.step();
  }
  auto shown = drawings(terminal.text());
  // A lower bound: the first drawing, the last one and the final clear. How many steps in between
  // are drawn is left open.
  ASSERT_GE(shown.size(), 3u) << terminal.text();
  EXPECT_TRUE(drawn(shown.front(), "suppression_eval: generation 0 of 3")) << shown.front();
  EXPECT_TRUE(drawn(shown[shown.size() - 2], "suppression_eval: generation 3 of 3")) << "the last step is always drawn";
  EXPECT_EQ(shown.back(), "") << "the line is cleared at the end";
  EXPECT_EQ(terminal.text().find('\n'), std::string::npos) << "it rewrites one line";
}

TEST(Progress, DiagnosticsAppearAboveTheLineAndNestedWorkHidesTheOuter) {
  FakeTerminal terminal;
  std::string out = tarnix::testing::printed([&] {
    // With a total of 1 the single step is also the last, which is drawn however little time has
    // passed, so the exact count of ten below does not depend on speed.
    Progress outer("driftcheck: prompt", 1, terminal.get());
    diag("[driftcheck] a line");
    {
      Progress inner("inner: step", 1, terminal.get());
      inner.step();
    }
    outer.step();
  });
  EXPECT_EQ(out, "[driftcheck] a line\n");
  auto shown = drawings(terminal.text());
  ASSERT_EQ(shown.size(), 10u) << terminal.text();
  EXPECT_TRUE(drawn(shown[0], "driftcheck: prompt 0 of 1"));
  EXPECT_EQ(shown[1], "") << "cleared before the diagnostic";
  EXPECT_TRUE(drawn(shown[2], "driftcheck: prompt 0 of 1")) << "redrawn after it";
  EXPECT_EQ(shown[3], "") << "hidden while the inner work runs";
  EXPECT_TRUE(drawn(shown[4], "inner: step 0 of 1"));
  EXPECT_TRUE(drawn(shown[5], "inner: step 1 of 1"));
  EXPECT_EQ(shown[6], "");
  EXPECT_TRUE(drawn(shown[7], "driftcheck: prompt 0 of 1")) << "shown again when the inner work ends";
  EXPECT_TRUE(drawn(shown[8], "driftcheck: prompt 1 of 1"));
  EXPECT_EQ(shown[9], "");
}

TEST(Progress, WithoutATerminalNothingIsWritten) {
  std::string out = tarnix::testing::printed([] {
    Progress progress("work", 2, nullptr);
    progress.step();
    diag("[tag] line");
    progress.step();
  });
  EXPECT_EQ(out, "[tag] line\n");
}

}  // namespace
}  // namespace tarnix
