// Helpers for dictforge's tests: tiny settings in a scratch folder, a corpus of digit
// documents (the small byte-level tokenizer gives one token per digit, so token counts are
// exact), the fixture model and captured standard output.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "compute/dictforge/dictforge.h"
#include "core/files.h"
#include "core/testing/printed.h"
#include "core/testing/temp_dir.h"
#include "runtime/hooked_transformer.h"
#include "runtime/testing/random_llama.h"

namespace tarnix::compute::dictforge::testing {

namespace fs = std::filesystem;

inline constexpr std::int64_t FIXTURE_D_MODEL = 64;

// A random 3-layer Llama (d_model 64, the small byte-level tokenizer), written once per process.
inline const fs::path& fixture_model_folder() {
  static tarnix::testing::TempDir dir;
  static const fs::path folder = runtime::testing::write_random_llama(
      dir / "tiny", {.n_layers = 3, .d_model = FIXTURE_D_MODEL, .seed = 5});
  return folder;
}

inline runtime::HookedTransformer& fixture_model() {
  static runtime::HookedTransformer model = runtime::HookedTransformer::from_pretrained(fixture_model_folder().string());
  return model;
}

// Passes of 4 sequences of 8 tokens (32 rows), chunks of 100 rows, 600 rows per layer: the
// documented figures scaled down (a first chunk after 4 passes, 28 rows dropped; a short last
// file of 96 rows).
inline TrainerSettings tiny_settings(const fs::path& sae_dir, const fs::path& corpus) {
  TrainerSettings s;
  s.sae_dir = sae_dir;
  s.corpus_id = corpus.string();
  s.device = "cpu";
  s.model_name = fixture_model_folder().string();
  s.n_layers = 3;
  s.d_model = FIXTURE_D_MODEL;
  s.n_features = 96;
  s.batch_size = 32;
  s.n_tokens = 600;
  s.seq_len = 8;
  s.collect_batch = 4;
  s.chunk_size = 100;
  s.save_every = 20;
  s.epochs = 2;
  s.log_every = 5;
  s.b_pre_rows = 50;
  return s;
}

// Documents of digits, each `length` code points, the i-th made of digit (i % 10).
inline std::vector<std::string> digit_documents(int count, std::size_t length) {
  std::vector<std::string> docs;
  for (int i = 0; i < count; ++i) docs.emplace_back(length, static_cast<char>('0' + i % 10));
  return docs;
}

inline fs::path write_corpus(const fs::path& file, const std::vector<std::string>& docs) {
  std::string lines;
  for (const auto& d : docs) lines += Record{{"text", d}}.dump() + "\n";
  atomic_write(file, lines);
  return file;
}

// The lines a call prints on standard output.
template <class Fn>
std::vector<std::string> printed_lines(Fn&& fn) {
  const std::string out = tarnix::testing::printed(std::forward<Fn>(fn));
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  return lines;
}

}  // namespace tarnix::compute::dictforge::testing
