// tokenizer.json: the input is a document, then a NUL byte, then a text. The document is loaded
// as a tokenizer; a tokenizer that loads encodes the text and decodes the text's bytes as ids.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "runtime/text/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\0');
  std::string_view document = input.substr(0, split);
  std::string_view text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  try {
    auto tokenizer = tarnix::runtime::Tokenizer::from_json(tarnix::parse_json(document));
    std::vector<std::int64_t> ids = tokenizer.encode(std::string(text), true);
    (void)tokenizer.decode(ids, false);
    std::vector<std::int64_t> raw;
    for (unsigned char c : text) raw.push_back(static_cast<std::int64_t>(c) * 97 - 300);
    (void)tokenizer.decode(raw, true);
  } catch (const tarnix::Error&) {
  } catch (const tarnix::Record::parse_error&) {
  }
  return 0;
}
