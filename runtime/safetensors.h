// safetensors files: an 8-byte little-endian header length, a JSON header naming each
// tensor's dtype, shape and byte range, then the raw little-endian data. Files are mapped;
// tensors are views of the mapping or, on request, read into memory of their own. Every
// inconsistency is a ValueError naming the file, never a crash.
#pragma once
#include <torch/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnix::runtime {

using StateDict = std::map<std::string, torch::Tensor>;

// How tensors come out of a file: views of its private mapping (no copy; the mapping lives as
// long as any of them), or tensors of their own read from the file, so that nothing stays
// mapped and no page of the file is counted twice beside a copy the caller makes.
enum class TensorMemory { mapped, owned };

class SafetensorsFile {
 public:
  // FileNotFoundError when missing; ValueError when the header is malformed, a byte range lies
  // outside the data, overlaps another or does not match its shape and dtype.
  static SafetensorsFile open(const std::filesystem::path& path);

  // Tensor names in header order.
  const std::vector<std::string>& names() const;
  bool contains(const std::string& name) const;
  // "F32", "BF16", "F16", ... as the header states it.
  const std::string& dtype(const std::string& name) const;
  std::vector<std::int64_t> shape(const std::string& name) const;
  // The LibTorch dtype of the stored data; ValueError for one LibTorch cannot hold.
  torch::ScalarType stored_type(const std::string& name) const;
  // The "__metadata__" strings.
  const std::map<std::string, std::string>& metadata() const;

  // The tensor in its stored dtype, sharing the mapped (copy-on-write) memory; the mapping
  // lives as long as any tensor taken from it. F16 is converted to float32, because the CPU
  // kernels have no half-precision matmul. KeyError for an unknown name, ValueError for a
  // dtype LibTorch cannot hold. With TensorMemory::owned, a tensor of its own read from the
  // file (the mapping is left untouched); RuntimeError when reading fails.
  torch::Tensor get(const std::string& name, TensorMemory memory = TensorMemory::mapped) const;

  // Reads the tensor's bytes from the file into dst, which must be a contiguous CPU tensor of
  // its stored dtype and element count (ValueError otherwise; RuntimeError when reading fails):
  // a caller can gather several tensors into one buffer without a copy of each.
  void read_into(const std::string& name, const torch::Tensor& dst) const;

  const std::filesystem::path& path() const;

  SafetensorsFile();
  ~SafetensorsFile();
  SafetensorsFile(SafetensorsFile&&) noexcept;
  SafetensorsFile& operator=(SafetensorsFile&&) noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The tensors of a Hugging Face folder, found by name and read only when asked for:
// model.safetensors, or the shards that model.safetensors.index.json lists (its "weight_map").
// FileNotFoundError when neither exists; ValueError for an index that names a file outside the
// folder or a tensor its shard lacks.
class SafetensorsFolder {
 public:
  static SafetensorsFolder open(const std::filesystem::path& folder);
  // Tensor names in name order.
  std::vector<std::string> names() const;
  bool contains(const std::string& name) const;
  // The file holding the tensor; KeyError for an unknown name.
  const SafetensorsFile& file_of(const std::string& name) const;

 private:
  std::vector<SafetensorsFile> files_;
  std::map<std::string, std::size_t> file_index_;  // tensor name -> files_ index
};

// Every tensor of one file.
StateDict load_safetensors(const std::filesystem::path& path, TensorMemory memory = TensorMemory::mapped);

// Every tensor of a Hugging Face folder (SafetensorsFolder's files, with its errors).
StateDict load_safetensors_folder(const std::filesystem::path& folder, TensorMemory memory = TensorMemory::mapped);

// Writes the tensors (F32, BF16, F16, I64, I32, I8, U8, BOOL) in the given order, atomically,
// streaming them to the file (no second copy of the data in memory).
void save_safetensors(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, torch::Tensor>>& tensors,
                      const std::map<std::string, std::string>& metadata = {});

}  // namespace tarnix::runtime
