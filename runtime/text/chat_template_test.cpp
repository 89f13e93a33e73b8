/*
 * Checks apply_chat_template and the Jinja engine under it against stored renderings and exact
 * error messages. The fixture tests read JSON cases from testdata and compare the rendered text.
 * The error tests mostly go through expect_error, which checks the exception's kind and its whole
 * message, position included. Others push nesting, recursion, text size and loop counts past their
 * bounds and expect a ValueError instead of a crash. Tests that depend on the clock accept a
 * reading from before or after the rendering.
 */
#include "runtime/text/chat_template.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <ctime>

#include "core/errors.h"
#include "core/files.h"
#include "runtime/text/jinja.h"

namespace tarnix::runtime {
namespace {

// Expected renderings come from Jinja2 itself: testdata/make_fixtures.py writes them.
const std::string kTestdata = std::string(TARNIX_SOURCE_DIR) + "/runtime/text/testdata/";
// Stands in the expected text where the template prints today's date, which a stored file cannot
// know. Its format must match the one passed to local_date in the fixture test.
const std::string kDateMark = "@@strftime_now:%d %b %Y@@";

// strftime returns the number of characters written, or 0 when the result does not fit in buf, so
// an oversized result comes back as an empty string.
std::string local_date(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &local));
}

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, since find would then match at every step and the loop would not
// end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(ChatTemplate, LlamaTemplatesRenderAsJinjaDoes) {
  Record fixtures = read_json_file(kTestdata + "chat_fixtures.json");
  // Without this floor an emptied fixture file would pass, as the loop would have nothing to
  // check.
  ASSERT_GE(fixtures.size(), 10u);
  for (const auto& c : fixtures) {
    // Names the template and case in a failure's output, since all cases share the same
    // assertions.
    SCOPED_TRACE(c["template"].get<std::string>() + " / " + c["name"].get<std::string>());
    std::string source = read_file(kTestdata + c["template"].get<std::string>());
    // Read before rendering; the second reading is taken afterwards, so the date the template saw
    // is one of the two unless rendering spans more than a day.
    std::string before = local_date("%d %b %Y");
    std::string rendered = apply_chat_template(source, c["messages"], c["add_generation_prompt"].get<bool>(),
                                               "<|begin_of_text|>", "<|eot_id|>", c["extra"]);
    std::string expected = c["expected"].get<std::string>();
    if (expected.find(kDateMark) != std::string::npos) {
      // Rendered at a midnight, the date may be either day's.
      std::string after = local_date("%d %b %Y");
      EXPECT_TRUE(rendered == replace_all(expected, kDateMark, before) ||
                  rendered == replace_all(expected, kDateMark, after))
          << rendered;
    } else {
      EXPECT_EQ(rendered, expected);
    }
  }
}

// Pins the full prompt for a single message: the template adds a system block of its own, trims
// the spaces around "Hi there", and ends with an open assistant header because
// add_generation_prompt is true.
TEST(ChatTemplate, OneUserMessageAsGenerationSendsIt) {
  std::string source = read_file(kTestdata + "llama-3.1.jinja");
  Record messages = Record::array({{{"role", "user"}, {"content", "  Hi there  "}}});
  // Passing date_string fixes the date in the system block, so the expected text can be a
  // constant.
  EXPECT_EQ(apply_chat_template(source, messages, true, "<|begin_of_text|>", "<|eot_id|>",
                                {{"date_string", "01 Jan 2025"}}),
            "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n"
            "Cutting Knowledge Date: December 2023\nToday Date: 01 Jan 2025\n\n<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\nHi there<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");
}

TEST(ChatTemplate, ContextHasToolsAndDocumentsAsNoneAndExtraVariables) {
  // Reads in order as True and True for the two None variables, then <s>, </s>, False for
  // add_generation_prompt, 0 for the empty message list and me for the extra variable.
  EXPECT_EQ(apply_chat_template("{{ tools is none }}{{ documents is none }}{{ bos_token }}{{ eos_token }}"
                                "{{ add_generation_prompt }}{{ messages|length }}{{ who }}",
                                Record::array(), false, "<s>", "</s>", {{"who", "me"}}),
            "TrueTrue<s></s>False0me");
  // An extra variable replaces the argument of the same name.
  EXPECT_EQ(apply_chat_template("{{ bos_token }}", Record::array(), false, "<s>", "", {{"bos_token", "<b>"}}), "<b>");
  // Setting messages is a ValueError, while an extra that is an array instead of a map is a
  // TypeError. The template "x" is valid, so neither error can come from parsing.
  EXPECT_THROW(apply_chat_template("x", Record::array(), false, "", "", {{"messages", 1}}), ValueError);
  EXPECT_THROW(apply_chat_template("x", Record::array(), false, "", "", Record::array()), TypeError);
}

TEST(ChatTemplate, RaiseExceptionGivesItsMessage) {
  std::string source = read_file(kTestdata + "llama-3.1.jinja");
  // One assistant message with two tool calls, the case that makes this template call
  // raise_exception.
  Record messages = Record::array({{{"role", "assistant"},
                                    {"tool_calls", Record::array({{{"function", {{"name", "a"}}}},
                                                                  {{"function", {{"name", "b"}}}}})}}});
  try {
    apply_chat_template(source, messages, false, "", "");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // The message arrives exactly as the template gave it, without the "template error at line"
    // prefix that the engine's own errors carry.
    EXPECT_STREQ(e.what(), "This model only supports single tool-calls at once!");
  }
}

TEST(Jinja, SmallTemplatesRenderAsJinjaDoes) {
  Record cases = read_json_file(kTestdata + "jinja_cases.json");
  ASSERT_GE(cases.size(), 50u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>() + ": " + c["template"].get<std::string>());
    // Catching inside the loop turns an exception into one failed case and lets the remaining
    // cases run.
    try {
      EXPECT_EQ(jinja::Template(c["template"].get<std::string>()).render(c["variables"]),
                c["expected"].get<std::string>());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(Jinja, StrftimeNowGivesTheLocalTime) {
  std::string year_before = local_date("%Y");
  // An empty format must give an empty string, hence the two adjacent bars in the expected text.
  std::string rendered = jinja::Template("{{ strftime_now('%Y') }}|{{ strftime_now('') }}|{{ strftime_now is defined }}")
                             .render(Record::object());
  // The year is read on both sides of the rendering, so the test also holds when the year changes
  // in between.
  EXPECT_TRUE(rendered == year_before + "||True" || rendered == local_date("%Y") + "||True") << rendered;
}

// Kind is caught first and its message must match in full; any other standard exception lands in
// the second handler and fails. Failures are recorded without a throw, so the caller's later
// checks still run.
template <class Kind>
void expect_error(const std::string& source, const std::string& message, const Record& variables = Record::object()) {
  SCOPED_TRACE(source);
  try {
    jinja::Template(source).render(variables);
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const Kind& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other error: " << e.what();
  }
}

// Lines and columns count from 1, and columns count characters, not bytes: in "é\n é{{ 1 + }}" the
// closing braces are at column 10, though é takes two bytes. An unclosed tag is reported where it
// opens, an unclosed block at its keyword. A macro body starts afresh for loop control, so
// continue inside a macro is outside a loop even when the macro stands in one.
TEST(Jinja, SyntaxErrorsNameTheLineAndColumn) {
  struct Case {
    std::string source, message;
  } cases[] = {
      {"{% if x %}a", "line 1, column 4: 'if' is not closed (expected 'endif')"},
      {"a\n  {% for x in y %}{% if x %}{% endfor %}", "line 2, column 32: unexpected 'endfor' (the 'if' at line 2, column 22 is still open)"},
      {"{{ x ", "line 1, column 1: tag is not closed with '}}'"},
      {"ok\n{% if x", "line 2, column 1: tag is not closed with '%}'"},
      {"{# note", "line 1, column 1: missing end of comment tag"},
      {"{{ 'abc }}", "line 1, column 4: unterminated string"},
      {"{{ x | nosuch }}", "line 1, column 8: unknown filter 'nosuch'"},
      {"{{ x is nosuch }}", "line 1, column 9: unknown test 'nosuch'"},
      {"{% include 'x' %}", "line 1, column 4: unknown tag 'include'"},
      {"{% endif %}", "line 1, column 4: unexpected 'endif'"},
      {"{% break %}", "line 1, column 4: 'break' outside a loop"},
      {"{% for x in y %}{% macro m() %}{% continue %}{% endmacro %}{% endfor %}",
       "line 1, column 35: 'continue' outside a loop"},
      {"{{ (1 }}", "line 1, column 7: unexpected '}', expected ')'"},
      {"{{ ) }}", "line 1, column 4: unexpected ')'"},
      {"é\n é{{ 1 + }}", "line 2, column 10: expected an expression, got '}}'"},
      {"{{ }}", "line 1, column 4: expected an expression, got '}}'"},
      {"{{ a @ b }}", "line 1, column 6: unexpected character '@'"},
      {"{{ a b }}", "line 1, column 6: expected '}}', got 'b'"},
      {"{% set x %}", "line 1, column 4: 'set' is not closed (expected 'endset')"},
      {"{% set x y %}", "line 1, column 10: expected '=', got 'y'"},
      {"{% for x in y recursive %}{% endfor %}", "line 1, column 15: recursive loops are not supported"},
      {"{{ f(*args) }}", "line 1, column 6: argument unpacking is not supported"},
      {"{{ f(a=1, 2) }}", "line 1, column 11: positional argument after a keyword argument"},
      {"{{ x[1, 2] }}", "line 1, column 7: tuple subscripts are not supported"},
      {"{{ 'a\\x4' }}", "line 1, column 6: truncated escape"},
      {"{{ 99999999999999999999 }}", "line 1, column 4: integer literal out of range"},
      {"{{ x is defined is none }}", "line 1, column 17: tests cannot be chained with 'is'"},
      {"{% call x %}{% endcall %}", "line 1, column 9: expected a call"},
  };
  // The shared prefix is added here, so the table holds only the position and the text after it.
  for (const auto& c : cases) expect_error<ValueError>(c.source, "template syntax error at " + c.message);
}

// Each source nests a different construct 5000 deep: parentheses, lists, not, unary minus and if
// blocks. Every kind needs its own case, because a parser can recurse through each by a separate
// path. The error must come from the constructor, as nothing is rendered.
TEST(Jinja, NestingIsBounded) {
  std::string parens = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
  std::string lists = "{{ " + std::string(5000, '[') + std::string(5000, ']') + " }}";
  // The string constructor repeats only a single character, so the word "not " is appended in a
  // loop.
  std::string nots = "{{ " + [] { std::string s; for (int i = 0; i < 5000; ++i) s += "not "; return s; }() + "x }}";
  std::string minus = "{{ " + std::string(5000, '-') + "1 }}";
  std::string ifs;
  for (int i = 0; i < 5000; ++i) ifs += "{% if true %}";
  for (const std::string& source : {parens, lists, nots, minus, ifs}) {
    try {
      jinja::Template t(source);
      ADD_FAILURE() << "no error for " << source.substr(0, 40);
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos) << e.what();
    }
  }
  // Within the bound, nesting works.
  EXPECT_EQ(jinja::Template("{{ " + std::string(30, '(') + "1" + std::string(30, ')') + " }}").render(Record::object()), "1");
}

// These templates parse, so the errors come from rendering. The kind follows Python: a wrong
// operand type is a TypeError, a zero divisor a ZeroDivisionError, and an undefined name or bad
// value a ValueError.
TEST(Jinja, RenderErrorsKeepTheirKindAndNameThePosition) {
  expect_error<ValueError>("{{ a.b }}", "template error at line 1, column 6: 'a' is undefined");
  expect_error<ValueError>("\n{{ d.x.y }}", "template error at line 2, column 8: 'dict object' has no attribute 'x'",
                           {{"d", Record::object()}});
  expect_error<ValueError>("{{ u + 'a' }}", "template error at line 1, column 6: 'u' is undefined");
  expect_error<ValueError>("{{ u() }}", "template error at line 1, column 5: 'u' is undefined");
  expect_error<ValueError>("{{ u|int }}", "template error at line 1, column 6: 'u' is undefined");
  // Arithmetic errors point at the operator: in "{{ 'a' + 1 }}" the plus is at column 8.
  expect_error<TypeError>("{{ 'a' + 1 }}", "template error at line 1, column 8: can only concatenate str (not \"int\") to str");
  expect_error<TypeError>("{{ 1 + 'a' }}", "template error at line 1, column 6: unsupported operand type(s) for +: 'int' and 'str'");
  // Comparisons, and the in test further down, point at the first operand instead, here column 4.
  expect_error<TypeError>("{{ 1 < 'a' }}", "template error at line 1, column 4: '<' not supported between instances of 'int' and 'str'");
  expect_error<TypeError>("{% for x in 5 %}{% endfor %}", "template error at line 1, column 13: 'int' object is not iterable");
  expect_error<TypeError>("{{ 5|length }}", "template error at line 1, column 6: object of type 'int' has no len()");
  expect_error<TypeError>("{{ 3() }}", "template error at line 1, column 5: 'int' object is not callable");
  expect_error<TypeError>("{% set x = 1 %}{% set x.a = 2 %}", "template error at line 1, column 19: cannot assign attribute on non-namespace object");
  expect_error<TypeError>("{{ u|tojson }}", "template error at line 1, column 6: Object of type Undefined is not JSON serializable");
  expect_error<TypeError>("{{ 'a'.strip(1) }}", "template error at line 1, column 13: strip characters must be a text or None");
  expect_error<TypeError>("{{ 'a'|replace }}", "template error at line 1, column 8: replace needs the old and the new text");
  expect_error<TypeError>("{{ 1 in 2 }}", "template error at line 1, column 4: argument of type 'int' is not iterable");
  // Slice errors point at the opening bracket, which follows the five characters of 'abc' with its
  // quotes at column 9.
  expect_error<TypeError>("{{ 'abc'[1:2:'x'] }}", "template error at line 1, column 9: slice indices must be an integer, not 'str'");
  expect_error<ZeroDivisionError>("{{ 1 // 0 }}", "template error at line 1, column 6: integer division or modulo by zero");
  expect_error<ZeroDivisionError>("{{ 1 / 0.0 }}", "template error at line 1, column 6: division by zero");
  expect_error<ValueError>("{{ [1][::0] }}", "template error at line 1, column 7: slice step cannot be zero");
  // The left operand is the largest signed 64-bit integer, so adding 1 must raise an error rather
  // than wrap to a negative number.
  expect_error<ValueError>("{{ 9223372036854775807 + 1 }}", "template error at line 1, column 24: integer overflow");
  expect_error<ValueError>("{{ range(1000000)|length }}", "template error at line 1, column 9: range too big: the limit is 100000 items");
  expect_error<ValueError>("{% for a, b in [[1]] %}{% endfor %}", "template error at line 1, column 4: not enough values to unpack (expected 2, got 1)");
  expect_error<ValueError>("{{ 'a'.split('') }}", "template error at line 1, column 13: empty separator");
  expect_error<ValueError>("{{ '%s' % 1 }}", "template error at line 1, column 9: '%' string formatting is not supported");
}

TEST(Jinja, RaiseExceptionAndEndlessRecursionFailCleanly) {
  // The position prefix is absent even though the call sits inside an if block, and r is filled in
  // from the variables.
  expect_error<ValueError>("{% if true %}{{ raise_exception('Bad role: ' ~ r) }}{% endif %}", "Bad role: tool", {{"r", "tool"}});
  try {
    // The macro has no end condition, so only the engine's own depth bound can stop it.
    jinja::Template("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}").render(Record::object());
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("template recursion is too deep"), std::string::npos) << e.what();
  }
  // The bound holds well within a 2 MB thread stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 2 << 20 bytes is 2 MiB. A pthread is used because std::thread offers no way to choose the
  // stack size.
  pthread_attr_setstacksize(&attr, 2 << 20);
  pthread_t thread;
  std::string error;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the result travels through the void pointer. The ValueError has to be caught in here, since an
  // exception that leaves a thread ends the whole process.
  auto recurse = [](void* out) -> void* {
    try {
      jinja::Template("{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(100000) }}")
          .render(Record::object());
    } catch (const ValueError& e) {
      *static_cast<std::string*>(out) = e.what();
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, recurse, &error), 0);
  // error belongs to the new thread until the join returns, so it is read only after that.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_NE(error.find("template recursion is too deep"), std::string::npos) << error;
}

// Templates found by fuzzing and by hand that crashed, read out of bounds or grew without end.
// Those Jinja2 can render give its text (slices and ranges clamp without overflowing); the others
// stop with a ValueError that names the position, in bounded time and memory.
TEST(Jinja, HostileTemplatesRenderAsJinjaDoesOrStopCleanly) {
  // The slices and ranges probe 64-bit limits: a range from -2^63 in steps of 2^62 has four items,
  // and computing a fifth would overflow. The others grow fast from short sources: 'ab' doubled 40
  // times would be 2^41 bytes, f(60) calling itself twice would make about 2^60 calls, and two
  // nested loops of 100000 would take 10^10 turns. An inner loop filtered by "if false" never runs
  // its body, so a separate limit on steps must stop it.
  struct Case {
    std::string source;
    std::string expected;  // the rendering, or a part of the error's message
    bool fails;
  } cases[] = {
      {"{{ [10,20,30][1:9223372036854775807:9223372036854775807] }}", "[20]", false},
      {"{{ 'abc'[1:9223372036854775807:9223372036854775807] }}", "b", false},
      {"{{ 'abc'[-1:(-9223372036854775807 - 1):(-9223372036854775807 - 1)] }}", "c", false},
      {"{{ [10,20,30][::(-9223372036854775807 - 1)] }}", "[30]", false},
      {"{{ range((-9223372036854775807 - 1), 9223372036854775807, 4611686018427387904)|list }}",
       "[-9223372036854775808, -4611686018427387904, 0, 4611686018427387904]", false},
      {"{{ range(9223372036854775807, (-9223372036854775807 - 1), (-9223372036854775807 - 1))|list }}",
       "[9223372036854775807, -1]", false},
      {"{{ range((-9223372036854775807 - 1), 9223372036854775807)|length }}", "range too big", true},
      {"{{ {'a': [1, {'b': 2}]}|tojson(indent=-1) }}", "{\n\"a\": [\n1,\n{\n\"b\": 2\n}\n]\n}", false},
      {"{{ {'a': [1]}|tojson(indent=3) }}", "{\n   \"a\": [\n      1\n   ]\n}", false},
      {"{{ 5|tojson(indent=1073741824) }}", "5", false},
      {"{{ [1]|tojson(indent=1073741824) }}", "MiB of text and values", true},
      {"{{ [[[1]]]|tojson(indent=9223372036854775807) }}", "size overflow", true},
      {"{% set ns = namespace(s='ab') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}{{ ns.s }}",
       "MiB of text and values", true},
      {"{% set ns = namespace(s='ab') %}{% for i in range(40) %}{% set ns.s = ns.s + ns.s %}{% endfor %}{{ ns.s }}",
       "MiB of text and values", true},
      {"{{ range(100000)|join('a' * 100000) }}", "MiB of text and values", true},
      {"{{ ','.join(['a' * 100000] * 100000) }}", "MiB of text and values", true},
      {"{{ [0] * 268435456 }}", "MiB of text and values", true},
      {"{{ ['a' * 1000000] * 1000 }}", "MiB of text and values", true},
      {"{{ [1, 2] * 9223372036854775807 }}", "size overflow", true},
      {"{{ 'ab' * 9223372036854775807 }}", "MiB of text and values", true},
      {"{{ ('x' * 1000000)|replace('', 'a' * 1000) }}", "MiB of text and values", true},
      {"{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}", "loop turns", true},
      {"{% for i in range(100000) %}{% for j in range(100000) if false %}{% endfor %}{% endfor %}", "steps", true},
      {"{% macro f(n) %}{% if n %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(60) }}", "loop turns", true},
      {"{% macro f(n) %}{% if n %}{{ f(n - 1) + f(n - 1) }}{% endif %}{% endmacro %}{{ f(60) }}", "loop turns", true},
      {"{% for i in range(100000) %}{{ 'a' * 10000 }}{% endfor %}", "MiB of text and values", true},
      {"{% set ns = namespace(x=[]) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x }}",
       "nested deeper than 512 levels", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      std::string out = jinja::Template(c.source).render(Record::object());
      // Prints the size rather than the text, because a rendering that escaped its limit could be
      // huge.
      if (c.fails) ADD_FAILURE() << "rendered " << out.size() << " bytes; expected an error: " << c.expected;
      else EXPECT_EQ(out, c.expected);
    } catch (const ValueError& e) {
      std::string message = e.what();
      EXPECT_TRUE(c.fails) << message;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(message.rfind("template error at line 1, column ", 0), 0u) << message;
      // Matches a part of the message, so the table need not repeat the column or the size of each
      // limit.
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
  }
}

TEST(Jinja, RejectsInvalidUtf8) {
  // The byte 0xFF never occurs in UTF-8. The constructor must refuse it, before any rendering.
  EXPECT_THROW(jinja::Template("a\xff"), ValueError);
}

}  // namespace
}  // namespace tarnix::runtime
