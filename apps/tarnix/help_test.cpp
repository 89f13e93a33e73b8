// `tarnix call MODULE OP --help` of the real modules: every argument shows the kind its
// documentation gives, and where it takes one of a fixed set of values, the set.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/testing/run_command.h"

namespace tarnix {
namespace {

TEST(OperationHelp, ShowsTheDocumentedKindsAndValues) {
  struct Case {
    std::string module_op;
    std::string shown;  // a part of the help, lines and their indentation included
  };
  const Case cases[] = {
      {"twinsmith run_twinsmith",
       "  count   integer  default 8\n"
       "          1 to 64, others clamped; a fraction is cut toward zero, a whole number's text is read\n"
       "  mode    text     default \"pairs\"\n"
       "          one of \"pairs\", \"triplet\", \"simcse\", in any case\n"},
      {"twinsmith write_pairs_json", "  pairs  list  required\n"},
      {"rowsmith generate_topic_rows", "  count  integer  default 5\n"},
      {"tilecast to_card", "  tool_name  text  required\n             with a card: run_full_inspection, "},
      {"tilecast to_card", " run_red_team\n             never a card: embed_train_start, "},
      {"tilecast to_card", "write_recallbox; any other name gets none either\n  result     map   required\n"},
      {"dryrunner prepare_simulation_args", "  args  map  required\n"},
      {"dryrunner _normalize_row", "  row  map  required\n"},
      {"stashkeep memory_from_sync_events", "  events  list  required\n"},
      {"sync push_events", "  events      list  required\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module_op);
    auto help = tarnix::testing::run_tarnix("call " + c.module_op + " --help");
    ASSERT_EQ(help.exit_code, 0) << help.err;
    EXPECT_NE(help.out.find(c.shown), std::string::npos) << help.out;
    for (std::size_t start = 0, end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = help.out.substr(start, end - start);
      EXPECT_FALSE(std::regex_search(line, std::regex("^  \\w+ +any( |$)"))) << "a kind of its own: " << line;
      EXPECT_LE(line.size(), 100u) << "lines fit a terminal: " << line;
    }
  }
}

}  // namespace
}  // namespace tarnix
