// The BPE model of tokenizer.json: a vocabulary and ranked merges, applied to one pre-token
// at a time.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnix::runtime::bpe {

struct Options {
  std::optional<std::string> unk_token;  // stands for characters outside the vocabulary
  bool fuse_unk = false;                 // consecutive unknown characters give one unk_token
  bool ignore_merges = false;            // a pre-token that is in the vocabulary is one token
};

// Hashes std::string and std::string_view alike, so that lookups need no copy. Not noexcept on
// purpose: libstdc++ then keeps each node's hash, and lookups stop rehashing the keys they pass.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

class Model {
 public:
  // vocab: (token, id) entries; merges in rank order (the first merges first). ValueError when an
  // id is negative or too large, or when unk_token, a merge's part or the merged token is not in
  // vocab.
  Model(std::vector<std::pair<std::string, std::int64_t>> vocab,
        const std::vector<std::pair<std::string, std::string>>& merges, Options options);

  // Appends the ids of one pre-token. Safe to call from several threads at once.
  void encode(std::string_view word, std::vector<std::int64_t>& out) const;

  std::optional<std::int64_t> token_to_id(std::string_view token) const;
  const std::string* id_to_token(std::int64_t id) const;  // nullptr when no token has the id
  std::int64_t id_limit() const { return static_cast<std::int64_t>(texts_.size()); }

 private:
  struct Merge {
    std::uint32_t rank;
    std::int32_t merged;
  };
  // Merges by the ids of their two parts, and token texts by their hash: open addressing in one
  // array each, since these lookups are most of what loading and encoding do.
  class MergeTable {
   public:
    void reserve(std::size_t count);
    void insert_or_assign(std::int32_t left, std::int32_t right, Merge merge);
    const Merge* find(std::int32_t left, std::int32_t right) const;

   private:
    struct Slot {
      std::uint64_t key = kEmpty;
      Merge merge{};
    };
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    std::size_t slot_of(std::uint64_t key) const;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
  };
  struct TokenSlot {
    std::uint32_t hash_tag = 0;
    std::int32_t id = -1;  // -1: empty
  };
  std::int32_t find_id(std::string_view token) const;      // -1 when not in the vocabulary
  std::int32_t char_id(std::string_view ch) const;         // the same for one character
  void merge_word(std::string_view word, std::vector<std::int32_t>& ids) const;

  std::vector<std::string> texts_;  // by id
  std::vector<bool> has_text_;      // ids may have gaps
  std::vector<TokenSlot> token_slots_;
  std::size_t token_mask_ = 0;
  std::vector<std::int32_t> small_char_ids_;  // ids of one-character tokens below U+0800
  MergeTable merges_;
  Options options_;
  std::optional<std::int32_t> unk_id_;

  // Words already merged; cleared when full so that it follows the text being encoded.
  static constexpr std::size_t kCacheCapacity = 1 << 16;
  mutable std::mutex cache_mutex_;
  mutable StringMap<std::vector<std::int32_t>> cache_;
};

}  // namespace tarnix::runtime::bpe
