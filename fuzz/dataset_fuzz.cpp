// Dataset files: the first byte chooses the layout (JSON Lines, JSON or CSV), the rest is the
// file. The JSON reader's own parse error is one of the loader's documented errors.
#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "engine/dryrunner/dryrunner.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto path = tarnix::fuzz::write_input_file("dataset", {".jsonl", ".json", ".csv"}, data, size);
  try {
    (void)tarnix::engine::dryrunner::load_dataset_file(path.string());
  } catch (const tarnix::Error&) {
  } catch (const tarnix::Record::parse_error&) {
  }
  return 0;
}
