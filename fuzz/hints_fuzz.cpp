// Training configurations: the first byte chooses the reader (YAML or JSON), the rest is the
// file, walked for its hints. yaml-cpp's own syntax error is one of the reader's documented
// errors.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "engine/dryrunner/dryrunner.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto path = tarnix::fuzz::write_input_file("hints", {".yaml", ".json"}, data, size);
  try {
    (void)tarnix::engine::dryrunner::_try_training_hints(path);
  } catch (const tarnix::Error&) {
  } catch (const YAML::ParserException&) {
  }
  return 0;
}
