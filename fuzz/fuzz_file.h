// The input of a file reader's harness: the first byte chooses the file's suffix (the reader's
// layout), the rest is written as the file, in a folder of this process's own.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarnix::fuzz {

// `size` must be at least 1.
inline std::filesystem::path write_input_file(const std::string& harness, const std::vector<std::string>& suffixes,
                                              const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path folder = [&] {
    auto p = std::filesystem::temp_directory_path() / ("tarnix_fuzz_" + harness + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  std::filesystem::path path = folder / ("input" + suffixes[data[0] % suffixes.size()]);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  return path;
}

}  // namespace tarnix::fuzz
