// Pre-tokenisation: cutting text into the pieces that BPE encodes one at a time.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::runtime::pretokenize {

// The pattern of GPT-2's byte-level pre-tokenizer.
inline constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Pieces of text stored end to end in one buffer (no allocation per piece).
class Pieces {
 public:
  void clear();
  void add(std::string_view piece);  // an empty piece is dropped
  void add_mapped(std::string_view piece);  // the byte-level characters of piece
  void add_with_prefix_space(std::string_view piece);
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const;

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// A PCRE2 pattern with Unicode classes (UTF and UCP), compiled by the JIT where available.
// \s and \S mean Unicode White_Space, as in the regex engines tokenizer.json patterns are
// written for (PCRE2's own \s also takes U+180E).
class Regex {
 public:
  // ValueError naming the offset when the pattern does not compile.
  Regex(std::string_view pattern, bool literal);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The non-overlapping matches of valid UTF-8 text, left to right, as [start, end) offsets;
  // empty matches are left out.
  void find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& spans) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

// What a split keeps of the text: each match and each stretch between matches as its own
// piece (Isolated), or only the stretches between matches (Removed).
enum class SplitBehavior { Isolated, Removed };

// A chain of steps applied piece by piece, as tokenizer.json's pre_tokenizer describes it.
class PreTokenizer {
 public:
  void add_split(std::shared_ptr<const Regex> regex, SplitBehavior behavior);
  void add_prefix_space();  // a blank in front of each piece that does not start with one
  void add_byte_map();      // each piece's bytes become byte-level characters

  // The pre-tokens of valid UTF-8 text.
  void run(std::string_view text, Pieces& out) const;

 private:
  enum class Kind { Split, PrefixSpace, ByteMap };
  struct Step {
    Kind kind;
    std::shared_ptr<const Regex> regex;
    SplitBehavior behavior = SplitBehavior::Isolated;
  };
  void apply(const Step& step, const Pieces& in, Pieces& out) const;
  std::vector<Step> steps_;
};

}  // namespace tarnix::runtime::pretokenize
