// Jinja chat templates as Hugging Face tokenizers render them (trim_blocks and lstrip_blocks
// on, loop controls, tojson keeping non-ASCII characters).
#pragma once
#include <string>

#include "core/record.h"

namespace tarnix::runtime {

// Renders template_text with the context the tokenizers give a chat template: messages,
// add_generation_prompt, bos_token, eos_token, tools and documents (None), and any extra
// variables (a map that may replace all but messages and add_generation_prompt). Unknown
// syntax fails with a ValueError naming the line and column; raise_exception(msg) in the
// template raises a ValueError with msg.
std::string apply_chat_template(const std::string& template_text, const Record& messages,
                                bool add_generation_prompt, const std::string& bos_token,
                                const std::string& eos_token,
                                const Record& extra = Record::object());

}  // namespace tarnix::runtime
