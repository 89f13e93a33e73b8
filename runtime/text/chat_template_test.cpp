#include "runtime/text/chat_template.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "runtime/text/jinja.h"

namespace tarnix::runtime {
namespace {

TEST(ChatTemplate, Llama30OneUserMessage) {
  std::string tpl = read_file(std::string(TARNIX_SOURCE_DIR) + "/runtime/text/testdata/llama-3.0.jinja");
  Record messages = Record::array({{{"role", "user"}, {"content", " Hi "}}});
  EXPECT_EQ(apply_chat_template(tpl, messages, true, "<|begin_of_text|>", "<|eot_id|>"),
            "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");
}

}  // namespace
}  // namespace tarnix::runtime
