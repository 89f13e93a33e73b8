/*
 * Turns a pre-token into vocabulary ids by applying the lowest-ranked merge until none is left.
 * The constructor fills the token table first, since unk_token and the merges are resolved to ids
 * through find_id. encode tries the whole word if ignore_merges is set, then the cache, and last
 * merge_word, which keeps its symbols as a linked list inside a vector and its possible merges in
 * a heap. After construction only the cache changes, under its mutex, and the scratch buffers
 * belong to one thread each.
 */
#include "runtime/text/bpe.h"

#include <algorithm>
#include <functional>

#include "core/errors.h"

namespace tarnix::runtime::bpe {
namespace {

// prev and next are positions in the symbols vector, -1 at the ends, so a merge relinks neighbours
// without moving anything and queued positions stay valid.
struct Symbol {
  std::int32_t id;
  std::int32_t prev;
  std::int32_t next;
  std::uint32_t bytes;  // 0 once merged into its left neighbour
};

// A pair waiting to merge: its rank in the high half, its left symbol's position in the low
// half, so that integer order is the merge order (lowest rank first, then leftmost). A queued
// pair is stale once either symbol has changed; the rank identifies the pair, so comparing it
// with the current pair's rank finds that out.
using Candidate = std::uint64_t;
// Rank 2 at position 5 gives (2 << 32) | 5, which sorts before rank 3 at position 0.
Candidate candidate(std::uint32_t rank, std::int32_t pos) {
  return (static_cast<std::uint64_t>(rank) << 32) | static_cast<std::uint32_t>(pos);
}
// The standard heap functions keep the largest element on top; comparing with greater puts the
// smallest candidate there instead.
constexpr std::greater<Candidate> later;

// Judges by the lead byte alone, so merge_word caps the result at the bytes left in the word.
std::size_t char_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

constexpr char32_t kSmallChars = 0x800;  // the one- and two-byte characters (all byte-level ones)

// The code point of a one- or two-byte character, else kSmallChars.
char32_t small_char(std::string_view ch) {
  if (ch.empty()) return kSmallChars;
  auto b0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1 && b0 < 0x80) return b0;
  // The bytes C4 A0 give (0x04 << 6) | 0x20 = 0x120.
  if (ch.size() == 2 && (b0 & 0xE0) == 0xC0) return ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3F);
  return kSmallChars;
}

// Going through uint32_t stops a sign extension of right from overwriting left. Vocabulary ids are
// not negative, so no stored key equals kEmpty.
std::uint64_t pair_key(std::int32_t left, std::int32_t right) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
}

std::size_t capacity_for(std::size_t count) {  // a power of two, at most half full
  // Staying half empty guarantees that every probe loop meets a free slot and ends. A count of 100
  // needs at least 200 slots and gets 256.
  std::size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  return capacity;
}

}  // namespace

// Must run before the first insert, because the table never grows afterwards.
void Model::MergeTable::reserve(std::size_t count) {
  slots_.assign(capacity_for(count), Slot{});
  mask_ = slots_.size() - 1;
}

// The slot that holds key, or the empty slot where it would go.
std::size_t Model::MergeTable::slot_of(std::uint64_t key) const {
  std::uint64_t h = key;  // murmur3's finaliser: ids are small sequential numbers
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  // The mask replaces a modulo, which works because the capacity is a power of two; collisions
  // move on to the next slot and wrap round.
  std::size_t slot = h & mask_;
  while (slots_[slot].key != kEmpty && slots_[slot].key != key) slot = (slot + 1) & mask_;
  return slot;
}

void Model::MergeTable::insert_or_assign(std::int32_t left, std::int32_t right, Merge merge) {
  std::uint64_t key = pair_key(left, right);
  Slot& slot = slots_[slot_of(key)];
  slot.key = key;
  slot.merge = merge;
}

const Model::Merge* Model::MergeTable::find(std::int32_t left, std::int32_t right) const {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[slot_of(pair_key(left, right))];
  return slot.key == kEmpty ? nullptr : &slot.merge;
}

Model::Model(std::vector<std::pair<std::string, std::int64_t>> vocab,
             const std::vector<std::pair<std::string, std::string>>& merges, Options options)
    : options_(std::move(options)) {
  token_slots_.assign(capacity_for(vocab.size()), TokenSlot{});
  token_mask_ = token_slots_.size() - 1;
  for (auto& [token, id] : vocab) {
    // Ids are kept as int32 in the slots and symbols, with -1 reserved for "none".
    if (id < 0 || id > INT32_MAX) throw ValueError("Vocabulary id out of range for \"" + token + "\"");
    if (static_cast<std::size_t>(id) >= texts_.size()) {
      texts_.resize(id + 1);
      has_text_.resize(id + 1, false);
    }
    std::size_t hash = StringHash{}(token);
    std::size_t slot = hash & token_mask_;
    while (token_slots_[slot].id >= 0 && texts_[token_slots_[slot].id] != token) slot = (slot + 1) & token_mask_;
    // The slot comes from the hash's low bits and the tag from its high half, so find_id can
    // dismiss most other tokens in a probe run without comparing text.
    token_slots_[slot] = {static_cast<std::uint32_t>(hash >> 32), static_cast<std::int32_t>(id)};
    // The token is moved only after hashing and probing have read it.
    texts_[id] = std::move(token);
    has_text_[id] = true;
  }
  small_char_ids_.assign(kSmallChars, -1);
  for (std::size_t id = 0; id < texts_.size(); ++id) {
    if (char32_t cp = small_char(texts_[id]); has_text_[id] && cp < kSmallChars) {
      small_char_ids_[cp] = static_cast<std::int32_t>(id);
    }
  }
  auto id_of = [&](std::string_view token, const char* what) {
    std::int32_t id = find_id(token);
    if (id < 0) throw ValueError(std::string(what) + " \"" + std::string(token) + "\" is not in the vocabulary");
    return id;
  };
  if (options_.unk_token) unk_id_ = id_of(*options_.unk_token, "unk_token");
  merges_.reserve(merges.size());
  std::string joined;
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [left, right] = merges[rank];
    joined.assign(left).append(right);
    // The merged token is found by its text: parts "a" and "b" need "ab" in the vocabulary. The
    // rank is simply the merge's place in the list.
    std::int32_t merged = id_of(joined, "Merge token");
    // A repeated merge takes its later rank, as the reference tokenizers do.
    merges_.insert_or_assign(id_of(left, "Merge token"), id_of(right, "Merge token"),
                             {static_cast<std::uint32_t>(rank), merged});
  }
}

std::int32_t Model::find_id(std::string_view token) const {
  std::size_t hash = StringHash{}(token);
  auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t slot = hash & token_mask_;; slot = (slot + 1) & token_mask_) {
    const TokenSlot& s = token_slots_[slot];
    if (s.id < 0) return -1;
    if (s.hash_tag == tag && texts_[s.id] == token) return s.id;
  }
}

std::int32_t Model::char_id(std::string_view ch) const {
  // The direct table is complete for this range, so its -1 is final and no hash lookup follows.
  if (char32_t cp = small_char(ch); cp < kSmallChars) return small_char_ids_[cp];
  return find_id(ch);
}

std::optional<std::int64_t> Model::token_to_id(std::string_view token) const {
  std::int32_t id = find_id(token);
  if (id < 0) return std::nullopt;
  return id;
}

const std::string* Model::id_to_token(std::int64_t id) const {
  if (id < 0 || id >= id_limit() || !has_text_[id]) return nullptr;
  return &texts_[id];
}

// Take "abc" with merges (b, c) at rank 0 and (a, b) at rank 1. Both pairs are queued; (b, c) pops
// first and leaves a, bc. When (a, b) pops, position 0 now pairs a with bc, which has no merge, so
// the candidate is dropped and the ids are those of a and bc.
void Model::merge_word(std::string_view word, std::vector<std::int32_t>& ids) const {
  thread_local std::vector<Symbol> symbols;
  thread_local std::vector<Candidate> heap;
  symbols.clear();
  heap.clear();
  bool last_was_unknown = false;
  for (std::size_t i = 0; i < word.size();) {
    std::size_t n = std::min(char_length(static_cast<unsigned char>(word[i])), word.size() - i);
    if (std::int32_t id = char_id(word.substr(i, n)); id >= 0) {
      symbols.push_back({id, 0, 0, static_cast<std::uint32_t>(n)});
      last_was_unknown = false;
    } else if (unk_id_) {
      if (options_.fuse_unk && last_was_unknown) {
        // back() exists here, because last_was_unknown is set only once an unknown symbol has been
        // pushed.
        symbols.back().bytes += n;
      } else {
        symbols.push_back({*unk_id_, 0, 0, static_cast<std::uint32_t>(n)});
      }
      last_was_unknown = true;
    }  // else: the character is dropped, as the reference tokenizers do without an unk_token
    i += n;
  }
  const auto count = static_cast<std::int32_t>(symbols.size());
  for (std::int32_t i = 0; i < count; ++i) {
    symbols[i].prev = i - 1;
    symbols[i].next = i + 1 < count ? i + 1 : -1;
  }
  auto consider = [&](std::int32_t pos) {
    if (pos < 0 || symbols[pos].next < 0) return;
    if (const Merge* m = merges_.find(symbols[pos].id, symbols[symbols[pos].next].id)) {
      heap.push_back(candidate(m->rank, pos));
      std::push_heap(heap.begin(), heap.end(), later);
    }
  };
  for (std::int32_t i = 0; i + 1 < count; ++i) consider(i);

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Candidate top = heap.back();
    heap.pop_back();
    auto rank = static_cast<std::uint32_t>(top >> 32);
    auto pos = static_cast<std::int32_t>(top & 0xFFFFFFFF);
    Symbol& left = symbols[pos];
    // The left symbol was absorbed by its neighbour, or has become the last one and has no
    // partner.
    if (left.bytes == 0 || left.next < 0) continue;
    Symbol& right = symbols[left.next];
    const Merge* m = merges_.find(left.id, right.id);
    if (!m || m->rank != rank) continue;
    left.id = m->merged;
    left.bytes += right.bytes;
    right.bytes = 0;
    left.next = right.next;
    if (left.next >= 0) symbols[left.next].prev = pos;
    // The merge made two new pairs, one on each side of the new symbol; the old candidates for
    // those places fail the rank check when popped.
    consider(left.prev);
    consider(pos);
  }
  ids.clear();
  // Merges keep the leftmost position, so vector order is still text order.
  for (const Symbol& s : symbols) {
    if (s.bytes > 0) ids.push_back(s.id);
  }
}

void Model::encode(std::string_view word, std::vector<std::int64_t>& out) const {
  if (word.empty()) return;
  // Tested before the cache, so a word that is itself a token takes no lock.
  if (options_.ignore_merges) {
    if (std::int32_t id = find_id(word); id >= 0) {
      out.push_back(id);
      return;
    }
  }
  {
    // The lock is held during the copy, since another thread may clear the map.
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(word); it != cache_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return;
    }
  }
  // Merging runs unlocked. Two threads may work on the same word at once, but they get equal ids
  // and emplace keeps the first entry.
  std::vector<std::int32_t> ids;
  merge_word(word, ids);
  out.insert(out.end(), ids.begin(), ids.end());
  std::lock_guard lock(cache_mutex_);
  if (cache_.size() >= kCacheCapacity) cache_.clear();
  cache_.emplace(std::string(word), std::move(ids));
}

}  // namespace tarnix::runtime::bpe
