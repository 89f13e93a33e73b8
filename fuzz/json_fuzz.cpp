// JSON from outside: the nesting-limited parse (which must build what the library's own parser
// builds), printing, copying and the checked integer reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.h"
#include "core/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnix::Record value;
  try {
    value = tarnix::parse_json(text);
  } catch (const tarnix::Error&) {
    return 0;
  } catch (const tarnix::Record::parse_error&) {
    return 0;
  }
  if (tarnix::Record::parse(text) != value) __builtin_trap();
  tarnix::Record copy = value;
  (void)tarnix::dumps(copy, 2);
  (void)copy.dump();
  try {
    (void)tarnix::json_integer(value, "value", -1000, 1000);
  } catch (const tarnix::Error&) {
  }
  return 0;
}
