// Added tokens (special or not): whole strings found in the text before pre-tokenisation,
// each encoding to its own id.
#pragma once
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tarnix::runtime::added_tokens {

struct AddedToken {
  std::int64_t id = 0;
  std::string content;
  bool special = false;
  bool lstrip = false;       // takes the white space before it
  bool rstrip = false;       // takes the white space after it
  bool single_word = false;  // only where no word character touches it
  bool normalized = false;   // matched in the normalised text, after the others
};

// A stretch of text, or an added token (id >= 0) with the text it took.
struct Segment {
  std::string_view text;
  std::int64_t id = -1;
};

// Finds added tokens leftmost first and, among those starting at one place, longest first.
class Matcher {
 public:
  explicit Matcher(std::vector<AddedToken> tokens);

  // text cut into plain stretches and added tokens, in order: first the tokens that are not
  // normalized, then the normalized ones inside the remaining stretches.
  std::vector<Segment> split(std::string_view text) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::int32_t>> children;  // sorted by byte
    std::int32_t token = -1;
  };
  struct Trie {
    std::vector<Node> nodes{1};
    std::bitset<256> first_bytes;
    void add(std::string_view content, std::int32_t token);
    // Leftmost-longest match at or after from: (start, end, token index), or token -1.
    std::tuple<std::size_t, std::size_t, std::int32_t> find(std::string_view text, std::size_t from) const;
  };
  void split_with(const Trie& trie, std::string_view text, std::vector<Segment>& out) const;

  std::vector<AddedToken> tokens_;
  Trie raw_;
  Trie normalized_;
};

}  // namespace tarnix::runtime::added_tokens
