/*
 * Cuts text into plain stretches and added tokens by walking byte tries. split runs split_with
 * over the whole text with the raw trie, then again with the normalized trie over just the
 * stretches left plain. split_with asks Trie::find for the next hit, rejects or widens it by the
 * token's flags, and emits segments in text order. The segments are views into the caller's text,
 * which must outlive them.
 */
#include "runtime/text/added_tokens.h"

#include <algorithm>
#include <tuple>

#include "core/unicode.h"

namespace tarnix::runtime::added_tokens {
namespace {

// Unicode White_Space, the blanks that lstrip and rstrip take.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so skipping them lands on a character boundary.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The character that ends text[..end) and where it starts.
std::pair<char32_t, std::size_t> char_before(std::string_view text, std::size_t end) {
  // end must be above 0; split_with checks that before each call.
  std::size_t start = end - 1;
  while (start > 0 && is_continuation(text[start])) --start;
  return {unicode::decode(text.substr(start, end - start)).front(), start};
}

// The character that starts text[begin..) and its length.
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t begin) {
  std::size_t end = begin + 1;
  while (end < text.size() && is_continuation(text[end])) ++end;
  return {unicode::decode(text.substr(begin, end - begin)).front(), end - begin};
}

}  // namespace

void Matcher::Trie::add(std::string_view content, std::int32_t token) {
  // Empty content has no first byte, and its token would sit on the root, which find never reads.
  if (content.empty()) return;
  first_bytes.set(static_cast<unsigned char>(content.front()));
  std::int32_t node = 0;
  for (char c : content) {
    auto byte = static_cast<unsigned char>(c);
    auto& children = nodes[node].children;
    auto it = std::lower_bound(children.begin(), children.end(), byte,
                               [](const auto& child, unsigned char b) { return child.first < b; });
    if (it != children.end() && it->first == byte) {
      node = it->second;
    } else {
      // The child is linked before nodes grows, because emplace_back may move the nodes and leave
      // children and it dangling.
      auto child = static_cast<std::int32_t>(nodes.size());
      children.insert(it, {byte, child});
      nodes.emplace_back();
      node = child;
    }
  }
  // A token listed twice keeps its first entry.
  if (nodes[node].token < 0) nodes[node].token = token;
}

std::tuple<std::size_t, std::size_t, std::int32_t> Matcher::Trie::find(std::string_view text,
                                                                      std::size_t from) const {
  for (std::size_t start = from; start < text.size(); ++start) {
    if (!first_bytes.test(static_cast<unsigned char>(text[start]))) continue;
    std::int32_t node = 0, token = -1;
    std::size_t end = start;
    for (std::size_t i = start; i < text.size(); ++i) {
      auto byte = static_cast<unsigned char>(text[i]);
      const auto& children = nodes[node].children;
      auto it = std::lower_bound(children.begin(), children.end(), byte,
                                 [](const auto& child, unsigned char b) { return child.first < b; });
      if (it == children.end() || it->first != byte) break;
      node = it->second;
      // The walk goes on after a hit to find a longer one. With tokens "ab" and "abcd", the text
      // "abcx" gets as far as c, stops at x and yields "ab" with end 2.
      if (nodes[node].token >= 0) {
        token = nodes[node].token;
        end = i + 1;
      }
    }
    if (token >= 0) return {start, end, token};
  }
  return {text.size(), text.size(), -1};
}

Matcher::Matcher(std::vector<AddedToken> tokens) : tokens_(std::move(tokens)) {
  // The tries store indexes into tokens_ rather than ids, so that split_with can read the matched
  // token's flags.
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    (tokens_[i].normalized ? normalized_ : raw_).add(tokens_[i].content, static_cast<std::int32_t>(i));
  }
}

void Matcher::split_with(const Trie& trie, std::string_view text, std::vector<Segment>& out) const {
  std::size_t done = 0, from = 0;
  while (true) {
    auto [start, stop, index] = trie.find(text, from);
    if (index < 0) break;
    // Searching resumes after the hit even when it is rejected, while done stays put, so rejected
    // text joins the next plain stretch.
    from = stop;
    const AddedToken& token = tokens_[index];
    // For a single_word "cat" in "concat cat", the hit at 3 has n before it and is skipped; the
    // one at 7 counts, giving "concat " and "cat".
    if (token.single_word) {
      bool word_before = start > 0 && unicode::is_word_char(char_before(text, start).first);
      bool word_after = stop < text.size() && unicode::is_word_char(char_at(text, stop).first);
      if (word_before || word_after) continue;
    }
    // Stopping at done keeps the token from taking white space that an earlier segment already
    // holds.
    while (token.lstrip && start > done) {
      auto [cp, begin] = char_before(text, start);
      if (!is_white_space(cp)) break;
      start = begin;
    }
    while (token.rstrip && stop < text.size()) {
      auto [cp, length] = char_at(text, stop);
      if (!is_white_space(cp)) break;
      stop += length;
    }
    if (start > done) out.push_back({text.substr(done, start - done)});
    out.push_back({text.substr(start, stop - start), token.id});
    done = from = stop;
  }
  if (done < text.size()) out.push_back({text.substr(done)});
}

std::vector<Segment> Matcher::split(std::string_view text) const {
  std::vector<Segment> first;
  split_with(raw_, text, first);
  // A lone root node means that no normalized token was added.
  if (normalized_.nodes.size() == 1) return first;
  std::vector<Segment> out;
  for (const Segment& s : first) {
    if (s.id >= 0) out.push_back(s);
    else split_with(normalized_, s.text, out);
  }
  return out;
}

}  // namespace tarnix::runtime::added_tokens
