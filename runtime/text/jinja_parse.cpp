// Lexer and parser: template text to a syntax tree, with Jinja's whitespace rules
// (trim_blocks, lstrip_blocks, "-" and "+" markers) applied while lexing.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/unicode.h"
#include "runtime/text/jinja_internal.h"

namespace tarnix::runtime::jinja {

namespace {

// Deepest nesting that Nest accepts, counted over statements, expressions, "not" and signs
// together. A pair of parentheses costs two levels, one in parse_expression and one in
// parse_unary, so in a top-level {{ }} 49 nested pairs around a number reach exactly 100 and a
// 50th fails.
constexpr int kMaxNesting = 100;

// One lexical unit. pos is a byte offset into the normalised source. value is empty for tag
// markers and eof; for strings it holds the text with escapes already resolved, and for numbers
// the digits without underscores.
struct Token {
  enum class Type { text, variable_begin, variable_end, block_begin, block_end, name, string,
                    integer, floating, op, eof };
  Type type;
  std::string value;
  std::size_t pos;
};

// Throws a LocatedError so that the position written into the message here is not added a second
// time further up.
[[noreturn]] void syntax_error(const std::string& source, std::size_t pos, const std::string& what) {
  throw LocatedError<ValueError>("template syntax error at " + describe_position(source, pos) +
                                 ": " + what);
}

// Start of the UTF-8 character that ends at byte `end` of text.
std::size_t last_char_start(std::string_view text, std::size_t end) {
  // end must be at least 1, or the subtraction wraps; rstrip makes sure of this by testing end > 0
  // first. The loop then steps back over continuation bytes (10xxxxxx) to the lead byte.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Decodes the whole character rather than testing a byte, so that unicode::is_space can also judge
// blanks that take several bytes. The range must hold exactly one character, or the answer is
// false.
bool is_space_char(std::string_view text, std::size_t begin, std::size_t end) {
  auto cps = unicode::decode(text.substr(begin, end - begin));
  return cps.size() == 1 && unicode::is_space(cps[0]);
}

// Drops trailing blanks one whole character at a time, so the cut never falls inside a multi-byte
// character.
std::string_view rstrip(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t begin = last_char_start(text, end);
    if (!is_space_char(text, begin, end)) break;
    end = begin;
  }
  return text.substr(0, end);
}

// Byte offset after the blanks that start at pos.
std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t n = 1;
    while (pos + n < text.size() && (static_cast<unsigned char>(text[pos + n]) & 0xC0) == 0x80) ++n;
    if (!is_space_char(text, pos, pos + n)) break;
    pos += n;
  }
  return pos;
}

// pos may equal text.size(), which compares an empty piece, but must not exceed it, as substr
// would throw.
bool starts_with_at(std::string_view text, std::size_t pos, std::string_view prefix) {
  return text.substr(pos, prefix.size()) == prefix;
}

// Turns the source into tokens in one pass, with whitespace control already applied to the text
// tokens, so the parser knows nothing of "-", "+" or trimmed newlines. It keeps a reference to the
// source, which must outlive it.
class Lexer {
 public:
  explicit Lexer(const std::string& source) : src_(source) {}

  // Alternates between a stretch of text and a tag. The blanks before a tag are cut here, once the
  // tag's sign is known; those after it are skipped by the position that skip_comment or lex_tag
  // returns. The token list is moved out at the end, so this can be called once per Lexer.
  std::vector<Token> run() {
    std::size_t pos = 0;
    bool line_starting = true;
    while (pos < src_.size()) {
      std::size_t tag = find_tag(pos);
      if (tag == std::string::npos) {
        push(Token::Type::text, src_.substr(pos), pos);
        break;
      }
      char kind = src_[tag + 1];
      // The sign directly after the opening marker belongs to the marker and not to the
      // expression: "{{-1}}" strips the text before it and then reads 1, while "{{ -1 }}" reads
      // minus one.
      char sign = tag + 2 < src_.size() && (src_[tag + 2] == '-' || src_[tag + 2] == '+') ? src_[tag + 2] : 0;
      std::string_view text(src_.data() + pos, tag - pos);
      if (sign == '-') {
        text = rstrip(text);
      } else if (sign != '+' && kind != '{') {
        text = lstrip_block(text, line_starting);
      }
      if (!text.empty()) push(Token::Type::text, std::string(text), pos);
      std::size_t body = tag + 2 + (sign ? 1 : 0);
      pos = kind == '#' ? skip_comment(tag, body) : lex_tag(kind, tag, body);
      // Tells lstrip_block whether the next text begins at a line start. After "{% if x %}\n" the
      // newline is already eaten, so the text "  " before a following "{%" contains no newline,
      // yet it is indentation and has to go.
      line_starting = src_[pos - 1] == '\n';
    }
    // The closing eof token keeps the list from being empty, which cur() and peek() in the parser
    // depend on.
    push(Token::Type::eof, "", src_.size());
    return std::move(tokens_);
  }

 private:
  const std::string& src_;
  std::vector<Token> tokens_;

  void push(Token::Type type, std::string value, std::size_t pos) {
    tokens_.push_back(Token{type, std::move(value), pos});
  }
  [[noreturn]] void fail(std::size_t pos, const std::string& what) { syntax_error(src_, pos, what); }

  std::size_t find_tag(std::size_t pos) const {
    for (std::size_t i = src_.find('{', pos); i != std::string::npos; i = src_.find('{', i + 1)) {
      // strchr also matches the terminating null of its list, so a NUL byte after "{" would pass
      // for a tag without the extra test. The lexer's other strchr tests need the same guard.
      if (i + 1 < src_.size() && std::strchr("{%#", src_[i + 1]) && src_[i + 1] != '\0') return i;
    }
    return std::string::npos;
  }

  // lstrip_blocks: blanks between the start of a line and a block or comment tag go.
  static std::string_view lstrip_block(std::string_view text, bool line_starting) {
    // Looks at what follows the last newline. With "a\n  " begin is 2, the rest is blank, and
    // "a\n" remains. With no newline begin is 0 and the text may continue a line, as the blank in
    // "{{ x }} {% if y %}" does; then line_starting is false and the blank stays.
    std::size_t line = text.rfind('\n');
    std::size_t begin = line == std::string_view::npos ? 0 : line + 1;
    if (begin == 0 && !line_starting) return text;
    if (begin == text.size() || skip_spaces(text, begin) != text.size()) return text;
    return text.substr(0, begin);
  }

  // After the closing marker: "-" eats the following blanks, "+" nothing, and otherwise
  // trim_blocks eats one newline.
  std::size_t after_close(std::size_t close_end, char sign) const {
    if (sign == '-') return skip_spaces(src_, close_end);
    if (sign == 0 && close_end < src_.size() && src_[close_end] == '\n') return close_end + 1;
    return close_end;
  }

  // Finds the first "#}", so comments do not nest, and returns the offset where text resumes. No
  // token is pushed. An unclosed comment is reported at its opening marker.
  std::size_t skip_comment(std::size_t tag, std::size_t body) {
    std::size_t close = src_.find("#}", body);
    if (close == std::string::npos) fail(tag, "missing end of comment tag");
    // The test close > body keeps one character from serving twice: in "{#-#}" the "-" was already
    // taken as the opening sign, so the closing marker has none.
    char sign = close > body && (src_[close - 1] == '-' || src_[close - 1] == '+') ? src_[close - 1] : 0;
    return after_close(close + 2, sign);
  }

  // Emits the begin token, the tokens inside and the end token, and returns the offset where text
  // resumes. Strings are consumed whole by lex_token, so a "}}" or "%}" inside quotes does not end
  // the tag.
  std::size_t lex_tag(char kind, std::size_t tag, std::size_t pos) {
    const bool block = kind == '%';
    push(block ? Token::Type::block_begin : Token::Type::variable_begin, "", tag);
    const std::string_view close = block ? "%}" : "}}";
    std::vector<char> brackets;
    while (true) {
      while (pos < src_.size() && std::strchr(" \t\n\r\v\f", src_[pos]) && src_[pos] != '\0') ++pos;
      if (pos >= src_.size()) fail(tag, std::string("tag is not closed with '") + std::string(close) + "'");
      // The end marker is looked for only outside brackets. In "{{ {'a': {}} }}" the first two
      // closing braces each pop a bracket, and the last "}}", met with an empty stack, ends the
      // tag.
      if (brackets.empty()) {
        char sign = src_[pos] == '-' || src_[pos] == '+' ? src_[pos] : 0;
        // "+" is a closing sign for blocks only; before "}}" it is left to be lexed as an
        // operator.
        if (sign == '+' && !block) sign = 0;
        // A sign counts as a whitespace marker only when the end marker follows at once. Otherwise
        // it falls through to lex_token as an operator, as in "{{ a - b }}".
        if (starts_with_at(src_, pos + (sign ? 1 : 0), close)) {
          std::size_t end = pos + (sign ? 1 : 0) + 2;
          push(block ? Token::Type::block_end : Token::Type::variable_end, "", pos);
          // A newline after "}}" is kept unless "-" strips it, whereas after_close drops one after
          // an unsigned "%}".
          return block ? after_close(end, sign) : (sign == '-' ? skip_spaces(src_, end) : end);
        }
      }
      pos = lex_token(pos, brackets);
    }
  }

  // Pushes one token and returns the offset after it; the caller has skipped blanks and checked
  // that pos is inside the source. brackets holds the closing character that each open bracket
  // expects, innermost last.
  std::size_t lex_token(std::size_t pos, std::vector<char>& brackets) {
    char c = src_[pos];
    if (std::isdigit(static_cast<unsigned char>(c))) return lex_number(pos);
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t end = pos;
      while (end < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[end])) || src_[end] == '_')) ++end;
      push(Token::Type::name, src_.substr(pos, end - pos), pos);
      return end;
    }
    if (c == '\'' || c == '"') return lex_string(pos);
    // Two-character operators are tried before single ones, or "//" would come out as two
    // divisions and "==" as two assignments.
    static constexpr std::array<std::string_view, 6> kTwo = {"//", "**", "==", "!=", ">=", "<="};
    for (auto op : kTwo) {
      if (starts_with_at(src_, pos, op)) {
        push(Token::Type::op, std::string(op), pos);
        return pos + 2;
      }
    }
    if (!std::strchr("+-/*%~[](){}><=.:|,;", c) || c == '\0') {
      // Takes in the continuation bytes too, so the message quotes a whole character and stays
      // valid UTF-8.
      std::size_t end = pos + 1;
      while (end < src_.size() && (static_cast<unsigned char>(src_[end]) & 0xC0) == 0x80) ++end;
      fail(pos, "unexpected character '" + src_.substr(pos, end - pos) + "'");
    }
    if (c == '(' || c == '[' || c == '{') {
      brackets.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
    } else if (c == ')' || c == ']' || c == '}') {
      if (brackets.empty()) fail(pos, std::string("unexpected '") + c + "'");
      if (brackets.back() != c) fail(pos, std::string("unexpected '") + c + "', expected '" + brackets.back() + "'");
      brackets.pop_back();
    }
    push(Token::Type::op, std::string(1, c), pos);
    return pos + 1;
  }

  // An underscore is accepted only with a digit after it: "1_000" is read to its end, while "1_"
  // stops after the 1.
  std::size_t digits(std::size_t pos) const {
    while (pos < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[pos])) ||
                                 (src_[pos] == '_' && pos + 1 < src_.size() &&
                                  std::isdigit(static_cast<unsigned char>(src_[pos + 1])))))
      ++pos;
    return pos;
  }

  std::size_t lex_number(std::size_t pos) {
    std::size_t end = digits(pos);
    bool floating = false;
    // After a "." (x.0.1) only integers follow, as item indices.
    bool after_dot = pos > 0 && src_[pos - 1] == '.';
    // The dot belongs to the number only when a digit follows, so that "1.x" lexes as 1, "." and
    // x.
    if (!after_dot && end + 1 < src_.size() && src_[end] == '.' &&
        std::isdigit(static_cast<unsigned char>(src_[end + 1]))) {
      end = digits(end + 1);
      floating = true;
    }
    if (!after_dot && end < src_.size() && (src_[end] == 'e' || src_[end] == 'E')) {
      std::size_t exp = end + 1;
      if (exp < src_.size() && (src_[exp] == '+' || src_[exp] == '-')) ++exp;
      // Without a digit after the "e" and its optional sign, end is left where it was: "2em" gives
      // the integer 2 and then the name em.
      if (exp < src_.size() && std::isdigit(static_cast<unsigned char>(src_[exp]))) {
        end = digits(exp);
        floating = true;
      }
    }
    std::string text = src_.substr(pos, end - pos);
    // The underscores must go because strtoll and strtod, which read this text in parse_primary,
    // would stop at the first one.
    text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
    push(floating ? Token::Type::floating : Token::Type::integer, text, pos);
    return end;
  }

  // Returns the offset after the closing quote. Escapes are resolved while scanning, so an escaped
  // quote does not end the string. A missing end is reported at the opening quote.
  std::size_t lex_string(std::size_t pos) {
    const char quote = src_[pos];
    std::string out;
    std::size_t i = pos + 1;
    while (true) {
      if (i >= src_.size()) fail(pos, "unterminated string");
      char c = src_[i];
      if (c == quote) break;
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 >= src_.size()) fail(pos, "unterminated string");
      i = escape(i, out);
    }
    push(Token::Type::string, out, pos);
    return i + 1;
  }

  // at is the offset of the backslash and n the exact number of digits required. Eight digits just
  // fill a char32_t, so the sum cannot overflow before the range check.
  std::size_t hex_escape(std::size_t at, std::size_t n, std::string& out) {
    std::size_t start = at + 2;
    if (start + n > src_.size()) fail(at, "truncated escape");
    char32_t cp = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char h = src_[start + k];
      if (!std::isxdigit(static_cast<unsigned char>(h))) fail(at, "truncated escape");
      cp = cp * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail(at, "escape is not a valid character");
    out += unicode::encode(cp);
    return start + n;
  }

  // Python's string escapes; an unknown escape stays as written.
  std::size_t escape(std::size_t at, std::string& out) {
    // lex_string has checked that a character follows the backslash. The result is the offset at
    // which scanning goes on.
    char e = src_[at + 1];
    switch (e) {
      // A backslash before a newline adds nothing to the string, which joins the two lines.
      case '\n': return at + 2;
      case '\\': out += '\\'; return at + 2;
      case '\'': out += '\''; return at + 2;
      case '"': out += '"'; return at + 2;
      case 'a': out += '\a'; return at + 2;
      case 'b': out += '\b'; return at + 2;
      case 'f': out += '\f'; return at + 2;
      case 'n': out += '\n'; return at + 2;
      case 'r': out += '\r'; return at + 2;
      case 't': out += '\t'; return at + 2;
      case 'v': out += '\v'; return at + 2;
      case 'x': return hex_escape(at, 2, out);
      case 'u': return hex_escape(at, 4, out);
      case 'U': return hex_escape(at, 8, out);
      default: break;
    }
    // One to three octal digits: "\101" gives 1*64 + 0*8 + 1 = 65, "A". The largest, \777, is 511,
    // so no range check is needed.
    if (e >= '0' && e <= '7') {
      std::size_t i = at + 1;
      char32_t cp = 0;
      for (int k = 0; k < 3 && i < src_.size() && src_[i] >= '0' && src_[i] <= '7'; ++k, ++i)
        cp = cp * 8 + static_cast<char32_t>(src_[i] - '0');
      out += unicode::encode(cp);
      return i;
    }
    // Just the backslash is written and skipped; lex_string then copies the next character as an
    // ordinary one, so "\d" stays two characters.
    out += '\\';
    return at + 1;
  }
};

std::string describe(const Token& t) {
  switch (t.type) {
    case Token::Type::text: return "template text";
    case Token::Type::variable_begin: return "'{{'";
    case Token::Type::variable_end: return "'}}'";
    case Token::Type::block_begin: return "'{%'";
    case Token::Type::block_end: return "'%}'";
    case Token::Type::string: return "a string";
    case Token::Type::integer:
    case Token::Type::floating: return "a number";
    case Token::Type::eof: return "the end of the template";
    default: return "'" + t.value + "'";
  }
}

// Recursive descent over the tokens. Statements go through parse_body and parse_statement;
// expressions pass through one method per precedence level, from the loosest, parse_condition, to
// parse_primary. Errors are thrown, so no method returns a partial tree.
class Parser {
 public:
  Parser(const std::string& source, std::vector<Token> tokens) : src_(source), tokens_(std::move(tokens)) {}

  Body parse_template() {
    Body body;
    parse_body(body, {}, nullptr);
    return body;
  }

 private:
  const std::string& src_;
  // Not changed after construction. The parse methods hold references such as tag, opener and t
  // across calls to next(), and these would dangle if the vector were to grow.
  std::vector<Token> tokens_;
  std::size_t at_ = 0;
  int depth_ = 0;
  // Number of loop bodies open around the current token, used to reject a stray break or continue.
  // Bodies of macros, call blocks and set blocks start again from 0, so a break in them cannot
  // refer to a loop outside.
  int loop_depth_ = 0;

  // Holds one nesting level for the lifetime of a scope. It bounds the recursion, and with it the
  // stack, on the paths that create one.
  struct Nest {
    Parser& p;
    Nest(Parser& parser, std::size_t pos) : p(parser) {
      if (++p.depth_ > kMaxNesting) p.fail(pos, "nested too deeply");
    }
    ~Nest() { --p.depth_; }
  };

  [[noreturn]] void fail(std::size_t pos, const std::string& what) { syntax_error(src_, pos, what); }
  [[noreturn]] void unexpected(const std::string& expected) {
    fail(cur().pos, "expected " + expected + ", got " + describe(cur()));
  }

  const Token& cur() const { return tokens_[at_]; }
  // Clamped to the last token, so looking ahead from eof gives eof again.
  const Token& peek() const { return tokens_[std::min(at_ + 1, tokens_.size() - 1)]; }
  const Token& next() {
    const Token& t = tokens_[at_];
    // Stays on eof instead of running off the list, so cur() is valid after any number of calls.
    // The reference returned is to the token just consumed.
    if (at_ + 1 < tokens_.size()) ++at_;
    return t;
  }
  bool is_op(std::string_view op) const { return cur().type == Token::Type::op && cur().value == op; }
  bool is_name(std::string_view name) const { return cur().type == Token::Type::name && cur().value == name; }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view name) {
    if (!is_name(name)) return false;
    next();
    return true;
  }
  void expect_op(std::string_view op) {
    if (!skip_op(op)) unexpected("'" + std::string(op) + "'");
  }
  void expect(Token::Type type, const char* what) {
    if (cur().type != type) unexpected(what);
    next();
  }
  std::string expect_identifier() {
    if (cur().type != Token::Type::name) unexpected("a name");
    return next().value;
  }
  void expect_block_end() { expect(Token::Type::block_end, "'%}'"); }

  static ExprPtr node(Expr::Kind kind, std::size_t pos) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->pos = pos;
    return e;
  }
  static StmtPtr stmt(Stmt::Kind kind, std::size_t pos) {
    auto s = std::make_unique<Stmt>();
    s->kind = kind;
    s->pos = pos;
    return s;
  }

  // Statements until one of end_tags; returns with the end tag's name consumed (its block
  // end not) and stores which one in found.
  void parse_body(Body& body, std::vector<std::string_view> end_tags, std::string* found,
                  const Token* opener = nullptr) {
    while (true) {
      // End tags are compared before parse_statement sees the name, which is why "else" ends a
      // branch of an open if but is an error elsewhere. With no end tags, as at the top level,
      // nothing matches, so the null found is not written to.
      const Token& t = cur();
      switch (t.type) {
        case Token::Type::text: {
          auto s = stmt(Stmt::Kind::text, t.pos);
          s->text = next().value;
          body.push_back(std::move(s));
          break;
        }
        case Token::Type::variable_begin: {
          auto s = stmt(Stmt::Kind::output, next().pos);
          s->expr = parse_tuple();
          expect(Token::Type::variable_end, "'}}'");
          body.push_back(std::move(s));
          break;
        }
        case Token::Type::block_begin: {
          std::size_t pos = next().pos;
          const Token& name = cur();
          if (name.type != Token::Type::name) unexpected("a statement name");
          if (std::find(end_tags.begin(), end_tags.end(), name.value) != end_tags.end()) {
            *found = next().value;
            return;
          }
          parse_statement(body, pos, opener);
          break;
        }
        case Token::Type::eof:
          // End of input is fine at the top level only. Otherwise the message points at the
          // opening tag and names end_tags.back(), so callers must list the mandatory end tag
          // last, as in "elif", "else", "endif".
          if (opener == nullptr) return;
          fail(opener->pos, "'" + opener->value + "' is not closed (expected '" + std::string(end_tags.back()) + "')");
        default:
          unexpected("template text or a tag");
      }
    }
  }

  // Called with the tag name still current; each sub-parser consumes it itself. pos is the offset
  // of the "{%", and opener is the enclosing open tag, used for error messages.
  void parse_statement(Body& body, std::size_t pos, const Token* opener) {
    Nest nest(*this, pos);
    const Token& tag = cur();
    const std::string& name = tag.value;
    if (name == "if") return body.push_back(parse_if(tag));
    if (name == "for") return body.push_back(parse_for(tag));
    if (name == "set") return body.push_back(parse_set(tag));
    if (name == "macro") return body.push_back(parse_macro(tag));
    if (name == "call") return body.push_back(parse_call_block(tag));
    if (name == "break" || name == "continue") {
      if (loop_depth_ == 0) fail(tag.pos, "'" + name + "' outside a loop");
      auto s = stmt(name == "break" ? Stmt::Kind::break_ : Stmt::Kind::continue_, pos);
      next();
      expect_block_end();
      return body.push_back(std::move(s));
    }
    // Adds no node of its own: the inner statements go straight into the enclosing body, and
    // loop_depth_ is left alone, so a break inside still belongs to the loop around it.
    if (name == "generation") {  // marks assistant text for Hugging Face's masks; renders as is
      const Token& opener = next();
      expect_block_end();
      std::string found;
      parse_body(body, {"endgeneration"}, &found, &opener);
      return expect_block_end();
    }
    static const std::vector<std::string_view> kEnds = {"endif", "endfor", "endmacro", "endcall", "endset",
                                                         "else", "elif", "endgeneration"};
    // An end tag that gets this far did not match the innermost open tag. For "{% for x in y %}{%
    // endif %}" the message names the endif and adds where the for was opened.
    if (std::find(kEnds.begin(), kEnds.end(), name) != kEnds.end()) {
      std::string open;
      if (opener) open = " (the '" + opener->value + "' at " + describe_position(src_, opener->pos) + " is still open)";
      fail(tag.pos, "unexpected '" + name + "'" + open);
    }
    fail(tag.pos, "unknown tag '" + name + "'");
  }

  StmtPtr parse_if(const Token& tag) {
    auto s = stmt(Stmt::Kind::if_, tag.pos);
    const Token& opener = next();
    // One round per if or elif. parse_body has consumed the word "elif" when the round ends, so
    // the next one starts directly at its condition. opener stays the original if, which an
    // unclosed block is reported against.
    while (true) {
      ExprPtr test = parse_tuple(false);
      expect_block_end();
      Body branch;
      std::string found;
      parse_body(branch, {"elif", "else", "endif"}, &found, &opener);
      s->branches.emplace_back(std::move(test), std::move(branch));
      if (found == "elif") continue;
      if (found == "else") {
        expect_block_end();
        // After else, endif is the only end tag accepted, so a later elif or second else reaches
        // parse_statement and fails there.
        parse_body(s->else_body, {"endif"}, &found, &opener);
      }
      expect_block_end();
      return s;
    }
  }

  void parse_targets(Stmt& s) {
    bool parens = skip_op("(");
    do {
      s.targets.push_back(expect_identifier());
    } while (skip_op(","));
    if (parens) expect_op(")");
  }

  StmtPtr parse_for(const Token& tag) {
    auto s = stmt(Stmt::Kind::for_, tag.pos);
    const Token& opener = next();
    parse_targets(*s);
    if (!skip_name("in")) unexpected("'in'");
    // The inline condition is switched off so that "if" is left for the loop filter. In "for m in
    // items if m.ok" the full grammar would read "items if m.ok" as one conditional expression.
    s->expr = parse_tuple(false);
    if (skip_name("if")) s->filter = parse_tuple();
    if (is_name("recursive")) fail(cur().pos, "recursive loops are not supported");
    expect_block_end();
    // Counts the body but not the else part, so a break in the else part belongs to an outer loop
    // or is an error.
    ++loop_depth_;
    std::string found;
    parse_body(s->body, {"else", "endfor"}, &found, &opener);
    --loop_depth_;
    if (found == "else") {
      expect_block_end();
      parse_body(s->else_body, {"endfor"}, &found, &opener);
    }
    expect_block_end();
    return s;
  }

  StmtPtr parse_set(const Token& tag) {
    auto s = stmt(Stmt::Kind::set, tag.pos);
    const Token& opener = next();
    parse_targets(*s);
    // An attribute is allowed with a single target, as in "ns.count = 1"; after several names the
    // dot is left and reported as a missing "=".
    if (s->targets.size() == 1 && skip_op(".")) s->attribute = expect_identifier();
    if (skip_op("=")) {
      s->expr = parse_tuple();
      expect_block_end();
      return s;
    }
    // Without "=" this can only be the block form, which needs one plain name followed directly by
    // "%}".
    if (s->targets.size() != 1 || !s->attribute.empty() || cur().type != Token::Type::block_end)
      unexpected("'='");
    next();
    s->kind = Stmt::Kind::set_block;
    std::string found;
    // Hides the surrounding loops while the body is parsed and restores them afterwards;
    // parse_macro and parse_call_block do the same.
    int loops = std::exchange(loop_depth_, 0);
    parse_body(s->body, {"endset"}, &found, &opener);
    loop_depth_ = loops;
    expect_block_end();
    return s;
  }

  void parse_params(Stmt& s) {
    expect_op("(");
    while (!is_op(")")) {
      // A comma is required before every parameter but the first, and the second test for ")" lets
      // a trailing comma pass. parse_list, parse_dict and parse_call_args follow the same pattern.
      if (!s.params.empty()) expect_op(",");
      if (is_op(")")) break;
      Param p;
      p.name = expect_identifier();
      if (skip_op("=")) p.default_value = parse_expression();
      s.params.push_back(std::move(p));
    }
    next();
  }

  StmtPtr parse_macro(const Token& tag) {
    auto s = stmt(Stmt::Kind::macro, tag.pos);
    const Token& opener = next();
    // A macro keeps its name in the text field of the statement.
    s->text = expect_identifier();
    parse_params(*s);
    expect_block_end();
    std::string found;
    int loops = std::exchange(loop_depth_, 0);
    parse_body(s->body, {"endmacro"}, &found, &opener);
    loop_depth_ = loops;
    expect_block_end();
    return s;
  }

  StmtPtr parse_call_block(const Token& tag) {
    auto s = stmt(Stmt::Kind::call_block, tag.pos);
    const Token& opener = next();
    if (is_op("(")) parse_params(*s);
    s->expr = parse_expression();
    // The outermost node must be the call itself, so "dialog()|upper" is refused here, being a
    // filter node.
    if (s->expr->kind != Expr::Kind::call) fail(s->expr->pos, "expected a call");
    expect_block_end();
    std::string found;
    int loops = std::exchange(loop_depth_, 0);
    parse_body(s->body, {"endcall"}, &found, &opener);
    loop_depth_ = loops;
    expect_block_end();
    return s;
  }

  // ---- expressions ----

  // An expression, or a tuple (a list) of them separated by commas.
  ExprPtr parse_tuple(bool with_condition = true) {
    std::size_t pos = cur().pos;
    ExprPtr first = parse_expression(with_condition);
    if (!is_op(",")) return first;
    auto list = node(Expr::Kind::list, pos);
    list->args.push_back(std::move(first));
    while (skip_op(",")) {
      if (at_tuple_end()) break;
      list->args.push_back(parse_expression(with_condition));
    }
    return list;
  }

  // Tokens that may follow a trailing comma. "if" and "in" are here because a tuple can stand
  // before a loop filter or the "in" of a loop.
  bool at_tuple_end() const {
    auto type = cur().type;
    return type == Token::Type::variable_end || type == Token::Type::block_end || is_op(")") ||
           is_name("if") || is_name("in");
  }

  ExprPtr parse_expression(bool with_condition = true) {
    Nest nest(*this, cur().pos);
    return with_condition ? parse_condition() : parse_or();
  }

  ExprPtr parse_condition() {
    ExprPtr value = parse_or();
    // Chained else parts nest to the right through the recursive call. The loop repeats only where
    // else is missing: "a if b if c" becomes "(a if b) if c", each with a null third argument.
    while (is_name("if")) {
      auto e = node(Expr::Kind::condition, next().pos);
      ExprPtr test = parse_or();
      ExprPtr otherwise = skip_name("else") ? parse_condition() : nullptr;
      e->args.push_back(std::move(value));
      e->args.push_back(std::move(test));
      e->args.push_back(std::move(otherwise));
      value = std::move(e);
    }
    return value;
  }

  ExprPtr binary(Expr::Kind kind, std::string op, std::size_t pos, ExprPtr left, ExprPtr right) {
    auto e = node(kind, pos);
    e->name = std::move(op);
    e->args.push_back(std::move(left));
    e->args.push_back(std::move(right));
    return e;
  }

  ExprPtr parse_or() {
    ExprPtr left = parse_and();
    while (is_name("or")) {
      // The operator is consumed in a statement of its own, as C++ does not fix the order in which
      // the arguments of binary() are evaluated and the right operand must be parsed after it.
      std::size_t pos = next().pos;
      left = binary(Expr::Kind::logic_or, "or", pos, std::move(left), parse_and());
    }
    return left;
  }

  ExprPtr parse_and() {
    ExprPtr left = parse_not();
    while (is_name("and")) {
      std::size_t pos = next().pos;
      left = binary(Expr::Kind::logic_and, "and", pos, std::move(left), parse_not());
    }
    return left;
  }

  ExprPtr parse_not() {
    if (!is_name("not")) return parse_compare();
    // "not" recurses without going through parse_expression, so it counts its own level. It binds
    // looser than comparison: "not a == b" negates the whole comparison.
    Nest nest(*this, cur().pos);
    auto e = node(Expr::Kind::unary, next().pos);
    e->name = "not";
    e->args.push_back(parse_not());
    return e;
  }

  // Gathers a chain into one node: "1 < x <= 5" gives args 1, x, 5 and ops "<", "<=", so args is
  // always one longer than ops. Without an operator the operand is returned as it is.
  ExprPtr parse_compare() {
    std::size_t pos = cur().pos;
    ExprPtr first = parse_math1();
    ExprPtr e;
    while (true) {
      std::string op;
      if (cur().type == Token::Type::op &&
          (is_op("==") || is_op("!=") || is_op("<") || is_op("<=") || is_op(">") || is_op(">="))) {
        op = next().value;
      } else if (is_name("in")) {
        next();
        op = "in";
      } else if (is_name("not") && peek().type == Token::Type::name && peek().value == "in") {
        next();
        next();
        op = "not in";
      } else {
        break;
      }
      if (!e) {
        e = node(Expr::Kind::compare, pos);
        e->args.push_back(std::move(first));
      }
      e->ops.push_back(op);
      e->args.push_back(parse_math1());
    }
    return e ? std::move(e) : std::move(first);
  }

  template <class Next>
  ExprPtr left_assoc(std::initializer_list<std::string_view> ops, Next next_level) {
    // Folds operators of equal rank from the left, so "10 - 3 - 2" becomes "(10 - 3) - 2".
    // next_level parses the operands and is the next tighter level.
    ExprPtr left = (this->*next_level)();
    while (cur().type == Token::Type::op &&
           std::find(ops.begin(), ops.end(), cur().value) != ops.end()) {
      const Token& op = next();
      left = binary(Expr::Kind::binary, op.value, op.pos, std::move(left), (this->*next_level)());
    }
    return left;
  }

  ExprPtr parse_math1() { return left_assoc({"+", "-"}, &Parser::parse_concat); }
  // "~" sits between addition and multiplication, so "1 + 2 ~ 3" groups as "1 + (2 ~ 3)".
  ExprPtr parse_concat() { return left_assoc({"~"}, &Parser::parse_math2); }
  ExprPtr parse_math2() { return left_assoc({"*", "/", "//", "%"}, &Parser::parse_pow); }
  // Powers group from the left, as in Jinja and unlike Python: "2 ** 3 ** 2" is 8 ** 2 = 64. A
  // sign binds tighter still, so "-2 ** 2" squares minus two.
  ExprPtr parse_pow() { return left_assoc({"**"}, &Parser::parse_unary_filtered); }
  ExprPtr parse_unary_filtered() { return parse_unary(true); }

  ExprPtr parse_unary(bool with_filter) {
    Nest nest(*this, cur().pos);
    ExprPtr e;
    if (is_op("-") || is_op("+")) {
      e = node(Expr::Kind::unary, cur().pos);
      e->name = next().value;
      // The operand is parsed without filters so that they apply to the signed value: "-x|abs"
      // means "(-x)|abs". Subscripts and calls still bind to the operand first.
      e->args.push_back(parse_unary(false));
    } else {
      e = parse_primary();
    }
    e = parse_postfix(std::move(e));
    return with_filter ? parse_filter_expr(std::move(e)) : std::move(e);
  }

  ExprPtr literal(std::size_t pos, Record value) {
    auto e = node(Expr::Kind::literal, pos);
    e->value = Value::of(std::move(value));
    return e;
  }

  ExprPtr parse_primary() {
    const Token& t = cur();
    switch (t.type) {
      case Token::Type::name: {
        next();
        if (t.value == "true" || t.value == "True") return literal(t.pos, true);
        if (t.value == "false" || t.value == "False") return literal(t.pos, false);
        if (t.value == "none" || t.value == "None") return literal(t.pos, nullptr);
        auto e = node(Expr::Kind::name, t.pos);
        e->name = t.value;
        return e;
      }
      case Token::Type::string: {
        // Adjacent string literals are joined into one, as in Python.
        std::string text;
        while (cur().type == Token::Type::string) text += next().value;
        return literal(t.pos, std::move(text));
      }
      case Token::Type::integer: {
        next();
        // strtoll sets errno on overflow but does not clear it on success, so an old value has to
        // be reset first. The sign is a separate operator, which puts 9223372036854775808 out of
        // range even after a minus.
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(t.value.c_str(), &end, 10);
        if (errno == ERANGE) fail(t.pos, "integer literal out of range");
        return literal(t.pos, static_cast<std::int64_t>(v));
      }
      case Token::Type::floating:
        next();
        return literal(t.pos, std::strtod(t.value.c_str(), nullptr));
      case Token::Type::op:
        if (t.value == "(") {
          next();
          // "()" is an empty list; tuples and lists share one node kind.
          if (skip_op(")")) return node(Expr::Kind::list, t.pos);
          ExprPtr inner = parse_tuple();
          expect_op(")");
          return inner;
        }
        if (t.value == "[") return parse_list();
        if (t.value == "{") return parse_dict();
        break;
      default:
        break;
    }
    unexpected("an expression");
  }

  ExprPtr parse_list() {
    auto e = node(Expr::Kind::list, next().pos);
    while (!is_op("]")) {
      if (!e->args.empty()) expect_op(",");
      if (is_op("]")) break;
      e->args.push_back(parse_expression());
    }
    next();
    return e;
  }

  ExprPtr parse_dict() {
    // Keys and values are appended in pairs to one flat list, so args has even length, and key i
    // is at 2 * i.
    auto e = node(Expr::Kind::dict, next().pos);
    while (!is_op("}")) {
      if (!e->args.empty()) expect_op(",");
      if (is_op("}")) break;
      e->args.push_back(parse_expression());
      expect_op(":");
      e->args.push_back(parse_expression());
    }
    next();
    return e;
  }

  ExprPtr parse_postfix(ExprPtr e) {
    while (true) {
      if (is_op(".") || is_op("[")) {
        e = parse_subscript(std::move(e));
      } else if (is_op("(")) {
        e = parse_call(std::move(e));
      } else {
        return e;
      }
    }
  }

  // Runs after parse_postfix, so filters and tests apply to the complete subscripted value. A "."
  // is not handled here: to read an attribute of a filter's result the template needs parentheses,
  // as in "(x|first).name".
  ExprPtr parse_filter_expr(ExprPtr e) {
    while (true) {
      if (is_op("|")) {
        e = parse_filter(std::move(e));
      } else if (is_name("is")) {
        e = parse_test(std::move(e));
      } else if (is_op("(")) {
        e = parse_call(std::move(e));
      } else {
        return e;
      }
    }
  }

  ExprPtr parse_subscript(ExprPtr obj) {
    const Token& t = next();
    if (t.value == ".") {
      const Token& attr = cur();
      if (attr.type == Token::Type::name) {
        auto e = node(Expr::Kind::get_attr, attr.pos);
        e->name = next().value;
        e->args.push_back(std::move(obj));
        return e;
      }
      // "x.0" is an item access with an integer index; the lexer's after_dot rule is what makes
      // "x.0.1" arrive as two integers.
      if (attr.type != Token::Type::integer) unexpected("a name or a number");
      auto e = node(Expr::Kind::get_item, attr.pos);
      e->args.push_back(std::move(obj));
      e->args.push_back(parse_primary());
      return e;
    }
    auto e = node(Expr::Kind::get_item, t.pos);
    e->args.push_back(std::move(obj));
    ExprPtr start = is_op(":") ? nullptr : parse_expression();
    if (!is_op(":")) {
      if (is_op(",")) fail(cur().pos, "tuple subscripts are not supported");
      e->args.push_back(std::move(start));
      expect_op("]");
      return e;
    }
    // A slice node has four arguments, with null for parts left out. "x[1:]" gives x, 1, null,
    // null. In "x[::2]" the first colon is consumed here, the second leaves stop null, and 2
    // becomes the step.
    e->kind = Expr::Kind::slice;
    next();
    e->args.push_back(std::move(start));
    e->args.push_back(is_op("]") || is_op(":") ? nullptr : parse_expression());
    ExprPtr step;
    if (skip_op(":") && !is_op("]")) step = parse_expression();
    e->args.push_back(std::move(step));
    expect_op("]");
    return e;
  }

  void parse_call_args(Expr& e) {
    expect_op("(");
    // A flag is needed, as args cannot show whether an argument was read: callers must put the
    // callee or subject in args[0] beforehand, and the arguments are appended after it.
    bool first = true;
    while (!is_op(")")) {
      if (!first) expect_op(",");
      first = false;
      if (is_op(")")) break;
      if (is_op("*") || is_op("**")) fail(cur().pos, "argument unpacking is not supported");
      // A name directly followed by "=" is a keyword argument. The lexer gives "==" as one token,
      // so "f(a == b)" is not mistaken for one.
      if (cur().type == Token::Type::name && peek().type == Token::Type::op && peek().value == "=") {
        std::string key = next().value;
        next();
        e.keywords.emplace_back(std::move(key), parse_expression());
      } else {
        if (!e.keywords.empty()) fail(cur().pos, "positional argument after a keyword argument");
        e.args.push_back(parse_expression());
      }
    }
    next();
  }

  ExprPtr parse_call(ExprPtr fn) {
    auto e = node(Expr::Kind::call, cur().pos);
    e->args.push_back(std::move(fn));
    parse_call_args(*e);
    return e;
  }

  std::string dotted_name() {
    std::string name = expect_identifier();
    // The dot is taken only when a name follows it, and the joined text becomes a single lookup
    // name.
    while (is_op(".") && peek().type == Token::Type::name) {
      next();
      name += "." + next().value;
    }
    return name;
  }

  ExprPtr parse_filter(ExprPtr subject) {
    next();
    auto e = node(Expr::Kind::filter, cur().pos);
    e->name = dotted_name();
    // Looked up while parsing, so an unknown filter fails even in a branch that would not be
    // rendered; parse_test does the same for tests.
    if (!find_filter(e->name)) fail(e->pos, "unknown filter '" + e->name + "'");
    e->args.push_back(std::move(subject));
    if (is_op("(")) parse_call_args(*e);
    return e;
  }

  ExprPtr parse_test(ExprPtr subject) {
    next();
    auto e = node(Expr::Kind::test, cur().pos);
    e->negated = skip_name("not");
    // Moved past an optional "not", so errors point at the name of the test.
    e->pos = cur().pos;
    e->name = dotted_name();
    if (!find_test(e->name)) fail(e->pos, "unknown test '" + e->name + "'");
    e->args.push_back(std::move(subject));
    auto type = cur().type;
    if (is_op("(")) {
      // Besides parentheses, a test may take one bare argument, as in "x is divisibleby 3". The
      // words else, or and and are excluded, or "x is defined and y" would take "and" as that
      // argument.
      parse_call_args(*e);
    } else if ((type == Token::Type::name || type == Token::Type::string || type == Token::Type::integer ||
                type == Token::Type::floating || is_op("[") || is_op("{")) &&
               !is_name("else") && !is_name("or") && !is_name("and")) {
      if (is_name("is")) fail(cur().pos, "tests cannot be chained with 'is'");
      // The bare argument is one primary with its subscripts and calls, so "x is divisibleby 3 +
      // 1" adds 1 to the result of the test.
      e->args.push_back(parse_postfix(parse_primary()));
    }
    return e;
  }
};

}  // namespace

std::string describe_position(const std::string& source, std::size_t pos) {
  pos = std::min(pos, source.size());
  std::size_t line = 1 + static_cast<std::size_t>(std::count(source.begin(), source.begin() + pos, '\n'));
  std::size_t newline = pos == 0 ? std::string::npos : source.rfind('\n', pos - 1);
  std::size_t line_start = newline == std::string::npos ? 0 : newline + 1;
  std::size_t column = 1;
  for (std::size_t i = line_start; i < pos; ++i)
    if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) ++column;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string normalise_source(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  // Removes one newline and no more: "a\n\n" becomes "a\n". Running after the conversion, it also
  // covers sources that end in "\r\n" or "\r".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Program parse(const std::string& template_text) {
  // Checked first because the lexer finds character borders from the byte patterns alone and
  // assumes well-formed input.
  if (!unicode::is_valid_utf8(template_text)) throw ValueError("template is not valid UTF-8");
  Program program;
  program.source = normalise_source(template_text);
  // The lexer and parser refer to program.source, which must be in its final place before they are
  // built. The whole template is lexed before parsing starts, so a lexical error near the end is
  // reported ahead of a syntax error near the beginning.
  Parser parser(program.source, Lexer(program.source).run());
  program.body = parser.parse_template();
  return program;
}

}  // namespace tarnix::runtime::jinja
