// Hugging Face tokenizer.json (BPE with byte-level pre-tokenisation, as Llama-3 ships it).
//
// Encoding follows the Hugging Face tokenizers: added tokens are found in the text first, the
// rest is pre-tokenised (Split with a PCRE2 pattern, ByteLevel), each pre-token BPE-encoded,
// and the post-processor's template (BOS in front for Llama-3) applied when add_special_tokens.
// Components the file may name but this class does not implement (normalizers, other models,
// pre-tokenizers, post-processors or decoders) are a ValueError when loading, never silently
// ignored. encode and decode may be called from several threads at once.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace tarnix::runtime {

class Tokenizer {
 public:
  // A folder with tokenizer.json, and optionally tokenizer_config.json and
  // generation_config.json (eos ids, bos/eos tokens, chat_template, padding_side).
  static Tokenizer from_folder(const std::filesystem::path& folder);
  // From already-read documents (tokenizer_config may be null). A Record keeps key order, which
  // makes parsing a full-size tokenizer.json into one slow (seconds): from_folder reads the
  // files itself.
  static Tokenizer from_json(const Record& tokenizer_json, const Record& tokenizer_config = nullptr,
                             const Record& generation_config = nullptr);

  // ValueError when text is not valid UTF-8.
  std::vector<std::int64_t> encode(const std::string& text, bool add_special_tokens = true) const;
  // As the transformers tokenizer decodes: bytes that are not valid UTF-8 become U+FFFD, ids
  // without a token give nothing, and the clean-up of spaces before punctuation (" ." -> ".",
  // " 's" -> "'s", ...) applies when tokenizer_config.json sets clean_up_tokenization_spaces
  // (Llama-3 does). The second form chooses the clean-up; false gives the exact text.
  std::string decode(const std::vector<std::int64_t>& ids, bool skip_special_tokens = false) const;
  std::string decode(const std::vector<std::int64_t>& ids, bool skip_special_tokens,
                     bool clean_up_tokenization_spaces) const;
  bool clean_up_tokenization_spaces() const;

  // bos: tokenizer_config.json's bos_token, else generation_config.json's bos_token_id.
  // eos: tokenizer_config.json's eos_token, then generation_config.json's eos_token_id (a
  // number or a list), without repeats.
  std::optional<std::int64_t> bos_token_id() const;
  std::optional<std::int64_t> eos_token_id() const;       // the first of eos_token_ids
  const std::vector<std::int64_t>& eos_token_ids() const;
  std::string bos_token() const;                          // "" when none
  std::string eos_token() const;
  // tokenizer_config.json's padding_side, else "right"; the setter takes "left" or "right"
  // (ValueError otherwise). Nothing in this class pads: the side is for callers that do.
  const std::string& padding_side() const;
  void set_padding_side(const std::string& side);
  // One past the largest id, added tokens included (128256 for Llama-3).
  std::int64_t vocab_size() const;

  // The raw token text of an id as the vocabulary stores it (added tokens first); id_to_token
  // throws IndexError for an id without a token.
  std::optional<std::int64_t> token_to_id(const std::string& token) const;
  std::string id_to_token(std::int64_t id) const;

  // The chat template of tokenizer_config.json, or of chat_template.jinja beside it, which wins
  // ("" when none).
  const std::string& chat_template() const;
  // Renders the chat template with messages (a list of {"role", "content"} maps), bos_token and
  // eos_token; ValueError when there is no chat template.
  std::string apply_chat_template(const Record& messages, bool add_generation_prompt = false) const;

  Tokenizer();
  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnix::runtime
