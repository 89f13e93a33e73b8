// Collection: passes of collect_batch sequences of seq_len tokens, cut from the concatenated
// token lists of the corpus's documents, with only the one hook point cached and no logits.
// Each pass's rows go straight into one preallocated chunk buffer (the rows beyond a full
// chunk are dropped, as the running total still counts them), so host memory holds one chunk
// and one pass at a time.
#include <torch/torch.h>

#include "compute/dictforge/corpus.h"
#include "compute/dictforge/counting.h"
#include "compute/dictforge/dictforge.h"
#include "compute/dictforge/progress.h"
#include "core/diag.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/numbers.h"
#include "core/unicode.h"
#include "runtime/hooked_transformer.h"
#include "runtime/torch_file.h"

namespace tarnix::compute::dictforge {

namespace {

std::string tag(int layer) { return "[layer " + std::to_string(layer) + "] "; }

// Token ids waiting to be cut into sequences; consumed from the front.
class TokenBuffer {
 public:
  void append(const std::vector<std::int64_t>& ids) { ids_.insert(ids_.end(), ids.begin(), ids.end()); }
  std::size_t size() const { return ids_.size() - start_; }
  // The first n ids as a [rows, n / rows] tensor, removed from the buffer.
  torch::Tensor take(std::int64_t rows, std::int64_t n) {
    torch::Tensor t = torch::tensor(at::ArrayRef<std::int64_t>(ids_.data() + start_, n), torch::kInt64).view({rows, -1});
    start_ += n;
    if (start_ * 2 > ids_.size()) {
      ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    return t;
  }

 private:
  std::vector<std::int64_t> ids_;
  std::size_t start_ = 0;
};

// The next chunk file's path: numbering goes on from the count of existing files, past any
// number that already names a file (a lower-numbered one was removed by hand).
class ChunkWriter {
 public:
  ChunkWriter(int layer, const TrainerSettings& s, std::int64_t first_index)
      : layer_(layer), s_(s), index_(first_index) {}

  void write(const torch::Tensor& rows) {
    fs::path path;
    do {
      path = s_.acts_dir() / ("chunk_layer" + std::to_string(layer_) + "_" + std::to_string(index_++) + ".pt");
    } while (fs::exists(path));
    runtime::save_tensor(path, rows);
  }

 private:
  int layer_;
  const TrainerSettings& s_;
  std::int64_t index_;
};

}  // namespace

void collect_activations(runtime::HookedTransformer& model, int layer, const TrainerSettings& s) {
  const std::vector<fs::path> existing = chunk_paths(layer, s);
  const auto existing_count = static_cast<std::int64_t>(existing.size());
  const std::int64_t existing_tokens = existing_count * s.chunk_size;
  if (existing_tokens >= s.n_tokens) {
    diag(tag(layer) + "found " + std::to_string(existing_count) + " chunks (" + thousands(existing_tokens) +
         " tokens), skipping collection");
    return;
  }
  diag(tag(layer) + "collecting " + thousands(s.n_tokens) + " activations...");
  make_folders(s.acts_dir());
  remove_stale_temporaries(s.acts_dir(), [&](std::string_view target) { return is_chunk_name(layer, target); });
  std::unique_ptr<SampleStream> stream = load_dataset(s.corpus_id, "train", true, s.rows_url);
  runtime::Tokenizer& tokenizer = model.tokenizer();
  tokenizer.set_padding_side("right");
  const std::string hook = "blocks." + std::to_string(layer) + ".hook_resid_post";
  const std::int64_t pass_tokens = s.seq_len * s.collect_batch;
  const torch::Device device(s.device);

  ChunkCounter count(s.chunk_size, s.n_tokens, existing_tokens);
  ChunkWriter writer(layer, s, existing_count);
  torch::Tensor chunk;  // [chunk_size, d_model] in the activations' dtype, allocated at the first pass
  TokenBuffer buffer;
  ProgressBar bar(s.progress, tag(layer) + "collect", s.n_tokens);
  bar.update(count.total());

  model.eval();
  torch::NoGradGuard no_grad;
  while (count.wants_more()) {
    std::optional<Record> sample = stream->next();
    if (!sample) break;
    buffer.append(tokenizer.encode(unicode::prefix(sample_text(*sample), s.doc_chars), false));
    while (static_cast<std::int64_t>(buffer.size()) >= pass_tokens && count.wants_more()) {
      torch::Tensor tokens = buffer.take(s.collect_batch, pass_tokens).to(device);
      runtime::CacheResult result = model.run_with_cache(tokens, hook, runtime::ReturnType::none);
      const torch::Tensor& acts = result.cache[hook];
      if (acts.size(-1) != s.d_model)
        throw ValueError(hook + " has width " + std::to_string(acts.size(-1)) + ", but D_MODEL is " +
                         std::to_string(s.d_model));
      torch::Tensor rows = acts.reshape({-1, s.d_model});
      if (!chunk.defined()) chunk = torch::empty({s.chunk_size, s.d_model}, torch::dtype(rows.scalar_type()));
      const std::int64_t start = count.filled();
      const std::int64_t kept = count.add_pass(rows.size(0));
      chunk.slice(0, start, start + kept).copy_(rows.slice(0, 0, kept));
      bar.update(count.total());
      if (count.chunk_full()) {
        writer.write(chunk);
        count.chunk_written();
        bar.line(tag(layer) + thousands(count.total()) + " / " + thousands(s.n_tokens) + " tokens");
      }
    }
  }
  if (count.filled() > 0) writer.write(chunk.slice(0, 0, count.filled()));
  bar.line(tag(layer) + "collection complete");
}

}  // namespace tarnix::compute::dictforge
