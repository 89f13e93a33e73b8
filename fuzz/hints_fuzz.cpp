// Training configurations: the first byte chooses the reader (YAML or JSON), the rest is the
// file, walked for its hints. yaml-cpp's own syntax error is one of the reader's documented
// errors.
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/errors.h"
#include "engine/dryrunner/dryrunner.h"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("tarnix_fuzz_hints_" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const suffixes[] = {".yaml", ".json"};
  std::filesystem::path path = folder() / (std::string("algo") + suffixes[data[0] % 2]);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data + 1),
                                                               static_cast<std::streamsize>(size - 1));
  try {
    (void)tarnix::engine::dryrunner::_try_training_hints(path);
  } catch (const tarnix::Error&) {
  } catch (const YAML::ParserException&) {
  }
  return 0;
}
