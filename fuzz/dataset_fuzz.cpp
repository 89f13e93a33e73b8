// Dataset files: the first byte chooses the layout (JSON Lines, JSON or CSV), the rest is the
// file. The JSON reader's own parse error is one of the loader's documented errors.
#include <unistd.h>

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
    auto p = std::filesystem::temp_directory_path() / ("tarnix_fuzz_dataset_" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const suffixes[] = {".jsonl", ".json", ".csv"};
  std::filesystem::path path = folder() / (std::string("d") + suffixes[data[0] % 3]);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data + 1),
                                                               static_cast<std::streamsize>(size - 1));
  try {
    (void)tarnix::engine::dryrunner::load_dataset_file(path.string());
  } catch (const tarnix::Error&) {
  } catch (const tarnix::Record::parse_error&) {
  }
  return 0;
}
