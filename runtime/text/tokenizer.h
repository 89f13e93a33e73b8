// Hugging Face tokenizer.json (BPE with byte-level pre-tokenisation, as Llama-3 ships it).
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
  // From already-read documents (tokenizer_config may be null).
  static Tokenizer from_json(const Record& tokenizer_json, const Record& tokenizer_config = nullptr,
                             const Record& generation_config = nullptr);

  std::vector<std::int64_t> encode(const std::string& text, bool add_special_tokens = true) const;
  std::string decode(const std::vector<std::int64_t>& ids, bool skip_special_tokens = false) const;

  std::optional<std::int64_t> bos_token_id() const;
  std::optional<std::int64_t> eos_token_id() const;       // the first of eos_token_ids
  const std::vector<std::int64_t>& eos_token_ids() const;
  std::string bos_token() const;                          // "" when none
  std::string eos_token() const;
  const std::string& padding_side() const;                // "right" unless configured
  std::int64_t vocab_size() const;

  // The raw token text of an id as the vocabulary stores it, and its decoded text.
  std::optional<std::int64_t> token_to_id(const std::string& token) const;
  std::string id_to_token(std::int64_t id) const;

  // The chat template of tokenizer_config.json ("" when none).
  const std::string& chat_template() const;
  // Renders the chat template with messages (a list of {"role", "content"} maps).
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
