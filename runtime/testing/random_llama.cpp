/*
 * Builds small random Llama models and writes them as a Hugging Face folder. The options first
 * become a checked config, which fixes the tensor shapes and special token ids; seeded weights are
 * then drawn in float32 and converted to the file's dtype on writing. The tokenizer is either
 * copied from the Llama-3 test data or generated here as a byte-level BPE. The functions for that
 * one share a single id layout, so its vocabulary, merges and special tokens must change together.
 */
#include "runtime/testing/random_llama.h"

#include <torch/torch.h>

#include "core/errors.h"
#include "core/files.h"

namespace tarnix::runtime::testing {

namespace {

// Ids of the small tokenizer: bytes 0-255, the special tokens, merges, then reserved special
// tokens up to d_vocab.
constexpr std::int64_t kSmallBos = 256, kSmallEndOfText = 257, kSmallEot = 260, kSmallFirstMerge = 261;
// The position sets the id: entry i gets kSmallBos + i, so entry 1 is kSmallEndOfText (257) and
// entry 4 is kSmallEot (260). Reordering the list would break those constants.
const char* const kSmallSpecials[] = {"<|begin_of_text|>", "<|end_of_text|>", "<|start_header_id|>",
                                      "<|end_header_id|>", "<|eot_id|>"};
constexpr std::int64_t kLlama3Vocab = 128256;

// The backslashes are doubled for C++ only; the regex itself sees single ones. Digits are split
// into runs of at most three, and a word may take one preceding character, such as a space, along
// with it.
const char* const kLlama3PreTokenizerPattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
    "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

// Each message is wrapped in its role header and "<|eot_id|>", with only its content trimmed. The
// bos token goes before the first message alone. The \n escapes are C++ ones, so the template
// holds real line breaks.
const char* const kChatTemplate =
    "{% set loop_messages = messages %}{% for message in loop_messages %}{% set content = "
    "'<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim + "
    "'<|eot_id|>' %}{% if loop.index0 == 0 %}{% set content = bos_token + content %}{% endif %}{{ content }}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<|start_header_id|>assistant<|end_header_id|>\n\n' }}"
    "{% endif %}";

// GPT-2's byte-to-character table: printable bytes stand for themselves, the rest map to
// U+0100 onwards.
std::vector<std::string> byte_level_alphabet() {
  std::vector<int> code(256, -1);
  auto printable = [](int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255); };
  int next = 256;
  // Unprintable bytes get numbers in the order they occur. Bytes 0 to 32 are the first 33 of them,
  // so the space (32) becomes 256 + 32 = 288, or U+0120.
  for (int b = 0; b < 256; ++b) code[b] = printable(b) ? b : next++;
  std::vector<std::string> out;
  for (int cp : code) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else {
      // Two UTF-8 bytes are enough: 68 bytes are unprintable, so the highest code is 323, far
      // below 0x800. For the space, 288 gives C4 A0.
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    out.push_back(s);
  }
  return out;
}

// 26 merges of a space with a letter plus 676 letter pairs, 702 in all.
constexpr std::int64_t kSmallMaxMerges = 26 + 26 * 26;

// The first `count` merges in rank order: a space before each letter, then letter pairs.
std::vector<std::pair<std::string, std::string>> small_merges(std::int64_t count) {
  const std::string space = byte_level_alphabet()[' '];
  std::vector<std::pair<std::string, std::string>> merges;
  for (char c = 'a'; c <= 'z'; ++c) merges.emplace_back(space, std::string(1, c));
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b) merges.emplace_back(std::string(1, a), std::string(1, b));
  // The count must lie between 0 and kSmallMaxMerges: a larger one would append empty pairs
  // instead of cutting the list. Callers get it from small_merge_count.
  merges.resize(count);
  return merges;
}

// The merges use the ids left after bytes and special tokens, up to the 702 available. A
// vocabulary of 300 gets 39: the 26 space merges and the pairs "aa" to "am". Below 261 the result
// would be negative, which random_llama_config rules out by refusing such sizes.
std::int64_t small_merge_count(std::int64_t vocab_size) {
  return std::min(vocab_size - kSmallFirstMerge, kSmallMaxMerges);
}

std::vector<std::pair<std::string, std::int64_t>> small_special_tokens(std::int64_t vocab_size) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (std::int64_t i = 0; i < 5; ++i) out.emplace_back(kSmallSpecials[i], kSmallBos + i);
  // Fills the ids that the merges leave over, so that the whole vocabulary has tokens. With 1000
  // ids the merges end at 962 and the reserved tokens take 963 to 999; their names count from
  // kSmallFirstMerge, so the first is number 702.
  for (std::int64_t id = kSmallFirstMerge + small_merge_count(vocab_size); id < vocab_size; ++id)
    out.emplace_back("<|reserved_special_token_" + std::to_string(id - kSmallFirstMerge) + "|>", id);
  return out;
}

Record small_tokenizer_json(std::int64_t vocab_size) {
  const auto alphabet = byte_level_alphabet();
  Record vocab = Record::object();
  // A byte's id is its own value; only its spelling comes from the alphabet.
  for (int b = 0; b < 256; ++b) vocab[alphabet[b]] = b;
  Record merges = Record::array();
  std::int64_t id = kSmallFirstMerge;
  for (const auto& [a, b] : small_merges(small_merge_count(vocab_size))) {
    // Merged tokens are numbered in rank order from 261. The ids 256 to 260 are skipped here
    // because the special tokens appear in added_tokens instead.
    vocab[a + b] = id++;
    // A plain space can separate the two halves, since the space byte itself is spelled U+0120 in
    // the alphabet.
    merges.push_back(a + " " + b);
  }
  Record added = Record::array();
  for (const auto& [token, token_id] : small_special_tokens(vocab_size))
    added.push_back({{"id", token_id},
                     {"content", token},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  Record bos = {{"SpecialToken", {{"id", "<|begin_of_text|>"}, {"type_id", 0}}}};
  Record seq_a = {{"Sequence", {{"id", "A"}, {"type_id", 0}}}};
  Record seq_b = {{"Sequence", {{"id", "B"}, {"type_id", 1}}}};
  // In a pair the second sequence gets a bos token of its own, with type id 1 like the sequence it
  // precedes.
  Record bos_b = {{"SpecialToken", {{"id", "<|begin_of_text|>"}, {"type_id", 1}}}};
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", kLlama3PreTokenizerPattern}}}, {"behavior", "Isolated"}, {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}}}}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {bos, seq_a}},
        {"pair", {bos, seq_a, bos_b, seq_b}},
        {"special_tokens",
         {{"<|begin_of_text|>", {{"id", "<|begin_of_text|>"}, {"ids", {kSmallBos}}, {"tokens", {"<|begin_of_text|>"}}}}}}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merges}}},
  };
}

Record small_tokenizer_config(std::int64_t vocab_size) {
  Record decoder = Record::object();
  // Uses the same list as added_tokens in tokenizer.json, so the two files agree on ids. The keys
  // are strings because JSON object keys have to be.
  for (const auto& [token, token_id] : small_special_tokens(vocab_size))
    decoder[std::to_string(token_id)] = {{"content", token},   {"lstrip", false},      {"normalized", false},
                                         {"rstrip", false},    {"single_word", false}, {"special", true}};
  return {{"added_tokens_decoder", decoder},
          {"bos_token", "<|begin_of_text|>"},
          {"chat_template", kChatTemplate},
          {"clean_up_tokenization_spaces", true},
          {"eos_token", "<|eot_id|>"},
          {"model_input_names", {"input_ids", "attention_mask"}},
          {"model_max_length", 131072},
          {"tokenizer_class", "PreTrainedTokenizerFast"}};
}

torch::Dtype file_dtype(const std::string& name) {
  if (name == "F32") return torch::kFloat32;
  if (name == "BF16") return torch::kBFloat16;
  if (name == "F16") return torch::kFloat16;
  throw ValueError("random model dtype must be F32, BF16 or F16, got " + name);
}

void write_json(const std::filesystem::path& path, const Record& value) { atomic_write(path, dumps(value, 2) + "\n"); }

}  // namespace

// Lies in the source tree fixed at build time. The tokenizer files must already be there when the
// llama3 kind is written.
std::filesystem::path llama3_tokenizer_folder() {
  return std::filesystem::path(TARNIX_SOURCE_DIR) / ".cache/testdata/llama3_1/package/models";
}

HookedTransformerConfig random_llama_config(const RandomLlamaOptions& o) {
  HookedTransformerConfig c;
  c.n_layers = o.n_layers;
  c.d_model = o.d_model;
  c.n_heads = o.n_heads;
  c.n_key_value_heads = o.n_key_value_heads;
  // Zero or less means derived: d_model 64 with 4 heads gives 16. The inner test avoids a division
  // by zero when there are no heads.
  c.d_head = o.d_head > 0 ? o.d_head : (o.n_heads > 0 ? o.d_model / o.n_heads : 0);
  c.d_mlp = o.d_mlp;
  c.d_vocab = o.d_vocab;
  c.n_ctx = o.n_ctx;
  c.eps = 1e-5;
  c.rope_theta = o.rope_theta;
  if (o.llama3_rope_scaling) c.rope_scaling = {"llama3", 32.0, 1.0, 4.0, 8192};
  c.tie_word_embeddings = o.tie_word_embeddings;
  if (o.tokenizer == TokenizerKind::llama3) {
    if (o.d_vocab != kLlama3Vocab) throw ValueError("the Llama-3 tokenizer needs d_vocab = 128256");
    c.bos_token_id = 128000;
    c.eos_token_ids = {128001, 128009};
  } else {
    // 261 ids cover the 256 bytes and 5 special tokens, with no merges at all.
    if (o.d_vocab < kSmallFirstMerge)
      throw ValueError("the small tokenizer needs d_vocab >= " + std::to_string(kSmallFirstMerge));
    c.bos_token_id = kSmallBos;
    c.eos_token_ids = {kSmallEndOfText, kSmallEot};
  }
  // Round trip through config.json so that an inconsistent shape fails here, as it would on load.
  return HookedTransformerConfig::from_hf_config(c.to_hf_config());
}

StateDict random_llama_weights(const RandomLlamaOptions& o) {
  const HookedTransformerConfig c = random_llama_config(o);
  torch::NoGradGuard no_grad;
  // One generator feeds all tensors, so equal options give equal weights, and adding, removing or
  // moving a draw changes every tensor drawn after it.
  auto gen = at::make_generator<at::CPUGeneratorImpl>(o.seed);
  auto normal = [&](std::vector<std::int64_t> shape, double std) {
    return torch::empty(shape, torch::kFloat32).normal_(0.0, std, gen);
  };
  // Norm weights scatter around 1 instead of 0, with a fixed deviation that init_std does not
  // affect.
  auto norm_weight = [&] { return normal({c.d_model}, 0.1).add_(1.0); };
  const auto D = c.d_model, dh = c.d_head;
  StateDict w;
  w["model.embed_tokens.weight"] = normal({c.d_vocab, D}, o.init_std);
  for (std::int64_t i = 0; i < c.n_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    w[p + "input_layernorm.weight"] = norm_weight();
    // Shapes are output by input. The head count times d_head need not equal d_model, since d_head
    // can be set separately.
    w[p + "self_attn.q_proj.weight"] = normal({c.n_heads * dh, D}, o.init_std);
    w[p + "self_attn.k_proj.weight"] = normal({c.n_key_value_heads * dh, D}, o.init_std);
    w[p + "self_attn.v_proj.weight"] = normal({c.n_key_value_heads * dh, D}, o.init_std);
    w[p + "self_attn.o_proj.weight"] = normal({D, c.n_heads * dh}, o.init_std);
    w[p + "post_attention_layernorm.weight"] = norm_weight();
    w[p + "mlp.gate_proj.weight"] = normal({c.d_mlp, D}, o.init_std);
    w[p + "mlp.up_proj.weight"] = normal({c.d_mlp, D}, o.init_std);
    w[p + "mlp.down_proj.weight"] = normal({D, c.d_mlp}, o.init_std);
  }
  w["model.norm.weight"] = norm_weight();
  // Drawn last, so tied and untied models with the same seed agree in all their other weights.
  if (!c.tie_word_embeddings) w["lm_head.weight"] = normal({c.d_vocab, D}, o.init_std);
  return w;
}

std::filesystem::path write_random_llama(const std::filesystem::path& folder, const RandomLlamaOptions& o) {
  const HookedTransformerConfig c = random_llama_config(o);
  // The config and the dtype name are checked before the folder is created, so a bad option leaves
  // nothing on disk.
  const torch::Dtype dtype = file_dtype(o.dtype);
  std::filesystem::create_directories(folder);

  Record config = c.to_hf_config();
  config["torch_dtype"] = o.dtype == "F32" ? "float32" : o.dtype == "BF16" ? "bfloat16" : "float16";
  write_json(folder / "config.json", config);

  std::vector<std::pair<std::string, torch::Tensor>> tensors;
  // The StateDict is a std::map, so the tensors are written in name order, not in the order they
  // were drawn.
  for (auto& [name, t] : random_llama_weights(o)) tensors.emplace_back(name, t.to(dtype));
  save_safetensors(folder / "model.safetensors", tensors, {{"format", "pt"}});

  if (o.tokenizer == TokenizerKind::llama3) {
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
      atomic_write(folder / name, read_file(llama3_tokenizer_folder() / name));
  } else {
    write_json(folder / "tokenizer.json", small_tokenizer_json(c.d_vocab));
    write_json(folder / "tokenizer_config.json", small_tokenizer_config(c.d_vocab));
  }
  // Relies on the bos id being set, which both tokenizer branches of random_llama_config do.
  write_json(folder / "generation_config.json",
             {{"bos_token_id", *c.bos_token_id}, {"eos_token_id", c.eos_token_ids}, {"do_sample", false}});
  return folder;
}

}  // namespace tarnix::runtime::testing
