// The row and step arithmetic of collection and training, apart from the tensors, so that the
// documented full-size figures can be checked without running a full-size collection.
#pragma once
#include <algorithm>
#include <cstdint>

namespace tarnix::compute::dictforge {

// Rows of collection passes going into chunk files. The running total counts every row, also
// those dropped when a pass overfills the chunk being filled.
class ChunkCounter {
 public:
  ChunkCounter(std::int64_t chunk_size, std::int64_t n_tokens, std::int64_t existing_tokens)
      : chunk_size_(chunk_size), n_tokens_(n_tokens), total_(existing_tokens) {}

  bool wants_more() const { return total_ < n_tokens_; }
  // A pass of `rows` rows: how many of them fill the current chunk (the first ones).
  std::int64_t add_pass(std::int64_t rows) {
    const std::int64_t kept = std::min(rows, chunk_size_ - filled_);
    filled_ += kept;
    total_ += rows;
    return kept;
  }
  bool chunk_full() const { return filled_ == chunk_size_; }
  void chunk_written() { filled_ = 0; }

  std::int64_t filled() const { return filled_; }
  std::int64_t total() const { return total_; }

 private:
  std::int64_t chunk_size_;
  std::int64_t n_tokens_;
  std::int64_t filled_ = 0;
  std::int64_t total_;
};

// Training steps that a chunk of `rows` rows gives: whole batches only.
inline std::int64_t steps_per_chunk(std::int64_t rows, std::int64_t batch_size) { return rows / batch_size; }

}  // namespace tarnix::compute::dictforge
