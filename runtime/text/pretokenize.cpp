/*
 * Cuts text into pieces by running a list of steps over it, each step reading all pieces of the
 * one before and writing a new set. The pieces of a set lie end to end in one string with their
 * end offsets beside it, so a piece costs no allocation of its own. Split steps use PCRE2
 * patterns, compiled once and matched with buffers that each thread keeps for itself. Steps run in
 * the order they were added, so a split placed after a byte map sees the mapped text.
 */
#include "runtime/text/pretokenize.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/errors.h"
#include "runtime/text/byte_level.h"

namespace tarnix::runtime::pretokenize {

void Pieces::clear() {
  text_.clear();
  ends_.clear();
}

// Empty pieces are dropped here, so callers can pass empty gaps without checking and no stored
// piece has zero length.
void Pieces::add(std::string_view piece) {
  if (piece.empty()) return;
  text_ += piece;
  ends_.push_back(text_.size());
}

void Pieces::add_mapped(std::string_view piece) {
  if (piece.empty()) return;
  byte_level::append_mapped(piece, text_);
  // The end is read after the append because the mapped text may be longer than piece.
  ends_.push_back(text_.size());
}

void Pieces::add_with_prefix_space(std::string_view piece) {
  if (piece.empty()) return;
  if (piece.front() != ' ') text_ += ' ';
  text_ += piece;
  ends_.push_back(text_.size());
}

// A piece starts where the previous one ends: after adding "ab" and "cde" the ends are 2 and 5, so
// piece 1 is 3 bytes from offset 2. The view points into text_ and must not be used after a later
// add or clear.
std::string_view Pieces::operator[](std::size_t i) const {
  std::size_t start = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(text_).substr(start, ends_[i] - start);
}

namespace {

// \s and \S become \p{White_Space} and \P{White_Space}; \Q...\E stretches stay literal.
std::string with_unicode_white_space(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 32);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A lone backslash at the end is copied as it is, which leaves the error to the pattern
    // compiler.
    if (c != '\\' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    // Consuming both characters of an escape keeps pairs aligned: in \\s the two backslashes go
    // together and the s after them stays a plain letter.
    char next = pattern[++i];
    if (next == 's') {
      out += "\\p{White_Space}";
    } else if (next == 'S') {
      out += "\\P{White_Space}";
    } else if (next == 'Q') {
      std::size_t end = pattern.find("\\E", i + 1);
      if (end == std::string_view::npos) end = pattern.size();
      else end += 2;
      out.append(pattern.substr(i - 1, end - (i - 1)));
      // The loop's ++i then lands just past \E. In \Qa\E\s, end is 5, i becomes 4, and scanning
      // resumes at the second escape. An unclosed \Q runs to the end of the pattern.
      i = end - 1;
    } else {
      out += c;
      out += next;
    }
  }
  return out;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

// Match data and JIT stack of one thread, shared by every pattern it runs.
struct Scratch {
  // One offset pair is enough because only the bounds of the whole match are read, never those of
  // groups.
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  Scratch() {
    if (!data || !stack || !context) throw RuntimeError("Out of memory for regular expression matching");
    pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~Scratch() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    pcre2_match_data_free(data);
  }
};

Scratch& scratch() {
  // Matching writes into these buffers, so one set per thread lets threads share a const Regex
  // without a lock.
  thread_local Scratch s;
  return s;
}

// Derives the UTF-8 length from the first byte, so it must be called at the start of a character;
// a continuation byte would count as 2.
std::size_t char_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Code() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, bool literal) : code_(std::make_unique<Code>()) {
  std::string source = literal ? std::string(pattern) : with_unicode_white_space(pattern);
  std::uint32_t options = PCRE2_UTF | (literal ? PCRE2_LITERAL : PCRE2_UCP);  // LITERAL refuses UCP
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options,
                              &error, &offset, nullptr);
  if (!code_->code) {
    // code_ is already built when this throws, so its destructor still runs; pcre2_code_free
    // accepts the null pointer.
    throw ValueError("Invalid pre-tokenizer pattern at offset " + std::to_string(offset) + ": " +
                     pcre2_message(error));
  }
  // A failed JIT compilation is not an error: find_all() then uses the interpreter.
  code_->jit = pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE) == 0;
}

Regex::~Regex() = default;

// Fills spans with non-empty, non-overlapping byte ranges in ascending order. The text must be
// valid UTF-8, because the matcher is told to skip that check.
void Regex::find_all(std::string_view text,
                     std::vector<std::pair<std::size_t, std::size_t>>& spans) const {
  spans.clear();
  Scratch& s = scratch();
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t offset = 0;
  auto interpret = [&](std::size_t from) {
    return pcre2_match(code_->code, subject, text.size(), from, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, s.data, nullptr);
  };
  while (offset < text.size()) {
    int rc = code_->jit
                 ? pcre2_jit_match(code_->code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, s.data, s.context)
                 : interpret(offset);
    // Past the JIT's stack, the interpreter, which backtracks on the heap, takes over.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = interpret(offset);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    // Zero is a success: it means the pattern has groups that did not fit in the single offset
    // pair.
    if (rc < 0) throw RuntimeError("Pre-tokenizer pattern failed: " + pcre2_message(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data);
    std::size_t start = ovector[0], end = ovector[1];
    if (end > start) {
      spans.emplace_back(start, end);
      offset = end;
    } else {  // step over one character, as other engines do after an empty match
      if (start >= text.size()) break;
      // Moving by a whole character keeps the offset on a boundary. With a* on "éa", the empty
      // match at 0 moves to 2, where "a" is found.
      offset = start + char_length(static_cast<unsigned char>(text[start]));
    }
  }
}

void PreTokenizer::add_split(std::shared_ptr<const Regex> regex, SplitBehavior behavior) {
  steps_.push_back({Kind::Split, std::move(regex), behavior});
}

void PreTokenizer::add_prefix_space() { steps_.push_back({Kind::PrefixSpace, nullptr}); }

void PreTokenizer::add_byte_map() { steps_.push_back({Kind::ByteMap, nullptr}); }

// in and out must be different objects, since out is cleared before in is read. Each piece is
// matched as a subject of its own, so anchors and lookbehind cannot see its neighbours.
void PreTokenizer::apply(const Step& step, const Pieces& in, Pieces& out) const {
  out.clear();
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::string_view piece = in[i];
    switch (step.kind) {
      case Kind::ByteMap:
        out.add_mapped(piece);
        break;
      case Kind::PrefixSpace:
        out.add_with_prefix_space(piece);
        break;
      case Kind::Split: {
        step.regex->find_all(piece, spans);
        std::size_t done = 0;
        for (auto [start, end] : spans) {
          out.add(piece.substr(done, start - done));
          // Splitting "a b" at the space gives "a", " ", "b" when Isolated; otherwise the match is
          // dropped, leaving "a" and "b".
          if (step.behavior == SplitBehavior::Isolated) out.add(piece.substr(start, end - start));
          done = end;
        }
        out.add(piece.substr(done));
        break;
      }
    }
  }
}

void PreTokenizer::run(std::string_view text, Pieces& out) const {
  out.clear();
  out.add(text);
  Pieces next;
  for (const Step& step : steps_) {
    apply(step, out, next);
    // The swap makes this step's result the next one's input and leaves the last result in out,
    // even with no steps. Both buffers are reused from step to step.
    std::swap(out, next);
  }
}

}  // namespace tarnix::runtime::pretokenize
