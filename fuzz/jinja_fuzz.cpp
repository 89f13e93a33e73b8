// Chat templates: the input is a template, rendered over a small conversation as a tokenizer does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errors.h"
#include "runtime/text/chat_template.h"

namespace {

const tarnix::Record& messages() {
  static const tarnix::Record value = tarnix::Record::array({
      {{"role", "system"}, {"content", "Be brief."}},
      {{"role", "user"}, {"content", "Hello, how are you?"}},
      {{"role", "assistant"}, {"content", "Fine, thanks."}},
      {{"role", "user"}, {"content", "What is 2 + 2?"}},
  });
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string source(reinterpret_cast<const char*>(data), size);
  try {
    (void)tarnix::runtime::apply_chat_template(source, messages(), true, "<s>", "</s>");
  } catch (const tarnix::Error&) {
  }
  return 0;
}
