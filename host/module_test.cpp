/*
 * Checks module loading at two levels: in process, through load_module, available_modules and
 * call, and from outside, by running the built tarnix command and comparing its exit code,
 * standard output and standard error. Both levels need the example module's folder in
 * TARNIX_PLUGIN_PATH, which a static initializer sets before the first test runs. Loaded modules
 * and their tables last for the whole process, so the in-process tests share them, while each test
 * that calls operations makes its own Session.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "core/testing/run_command.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::host {
namespace {

// The example module lies in bin/testing, outside a normal run's plug-in folders; the real
// modules are still found beside the host library.
const std::string kExampleFolder = std::string(TARNIX_BIN_DIR) + "/testing";
// The comma expression runs setenv for its effect and stores true. It must stay below
// kExampleFolder, since statics of one file are initialized in the order they are written. The
// last argument 1 replaces a value inherited from the shell.
[[maybe_unused]] const bool example_on_path = (setenv("TARNIX_PLUGIN_PATH", kExampleFolder.c_str(), 1), true);

TEST(ModuleLoader, CallsAnOperationOfALoadedModule) {
  Session s;
  EXPECT_EQ(call("example", "add", Record{{"a", 2}, {"b", 40}}, s), Record(42));
  const auto& table = load_module("example");
  // Comparing addresses is sound because the tables live in a std::map, whose elements do not move
  // when other modules are added.
  EXPECT_EQ(&table, &load_module("example")) << "a module loads once per process";
  // The order is alphabetical whatever the order of registration, because names() walks a
  // std::map.
  EXPECT_EQ(table.names(), (std::vector<std::string>{"add", "echo", "fail", "greet", "say"}));
}

TEST(ModuleLoader, MissingModuleAndOperationAreImportErrors) {
  Session s;
  EXPECT_THROW(load_module("no_such_module"), ImportError);
  // This name is refused for its slash and dots before a folder is searched, while the one above
  // fails only after the search.
  EXPECT_THROW(load_module("../example"), ImportError);
  try {
    // The operation is looked up before arguments are bound, so the empty arguments play no part
    // in this error.
    call("example", "nope", Record::object(), s);
    FAIL() << "expected ImportError";
  } catch (const ImportError& e) {
    EXPECT_NE(std::string(e.what()).find("nope"), std::string::npos);
  }
}

TEST(ModuleLoader, ListsModulesThatRegisterOperations) {
  auto names = available_modules();
  EXPECT_NE(std::find(names.begin(), names.end(), "example"), names.end());
  // libtarnix_core.so matches the file-name pattern, but it registers no operations; load_module
  // throws for it and available_modules leaves it out.
  EXPECT_EQ(std::find(names.begin(), names.end(), "core"), names.end());
}

TEST(ModuleLoader, CallChecksTheArgumentsAgainstTheSignature) {
  Session s;
  // The result 2 shows that the default of b is 0.
  EXPECT_EQ(call("example", "add", Record{{"a", 2}}, s), Record(2)) << "b takes its default";
  EXPECT_THROW(call("example", "add", Record{{"a", 2}, {"c", 1}}, s), TypeError);
  // A text holding digits is not converted to an integer; the kind has to match.
  EXPECT_THROW(call("example", "add", Record{{"a", "2"}}, s), TypeError);
  EXPECT_THROW(call("example", "greet", Record::object(), s), TypeError);
  EXPECT_EQ(call("example", "echo", Record{{"anything", 1}}, s), (Record{{"anything", 1}}))
      << "an operation without a signature gets its arguments unchecked";
  // Neither a nor b is given and c is unknown, yet the sum is 0: no signature is consulted on this
  // path, so the operation falls back on its own values.
  EXPECT_EQ(load_module("example").at("add")(Record{{"c", 1}}, s), Record(0))
      << "at() is the operation itself, for callers inside the engine";
}

// Every operation of every module built here declares its signature, each parameter once: the
// host checks calls and help lists them from it.
TEST(ModuleLoader, EveryOperationOfTheBuiltModulesDeclaresItsSignature) {
  for (const auto& module : available_modules()) {
    const OperationTable& table = load_module(module);
    for (const auto& op : table.names()) {
      // echo declares no signature on purpose, so that the tests can cover unchecked arguments.
      if (module == "example" && op == "echo") continue;
      SCOPED_TRACE(module + "." + op);
      const Signature* signature = table.signature(op);
      // The assertion leaves the test on a null signature, before the lines below dereference it.
      ASSERT_NE(signature, nullptr);
      EXPECT_FALSE(signature->summary.empty());
      std::set<std::string> names;
      // insert reports false in second when the name is already in the set, which is how a
      // parameter declared twice is found.
      for (const auto& p : signature->parameters) EXPECT_TRUE(names.insert(p.name).second) << p.name;
    }
    // The opposite direction: a signature is registered separately from its operation, so an
    // operation name spelt differently in the two macros would leave a signature that no call can
    // reach.
    for (const auto& [op, signature] : table.signatures)
      EXPECT_TRUE(table.operations.count(op)) << module << "." << op << " declares a signature but no operation";
  }
}

// Each row is run as its own process. Exit code 0 is a result, 1 an error raised by the engine or
// an operation, and 2 a command line that cannot be used.
TEST(CommandLine, ExitCodesAndMessagesOfEveryCommand) {
  struct Case {
    // Shell text, not a list of arguments: the quotes and the $(printf ...) in the rows are
    // resolved by the shell before tarnix starts.
    std::string arguments;
    int exit_code;
    // Compared in full, so a failing row also requires that nothing was written to standard
    // output.
    std::string out;
    // Only the start is compared, which lets a row leave out folders or command lists that vary. A
    // prefix ending in a newline pins the whole line, and an empty one accepts anything.
    std::string err_prefix;
  };
  // Serves twice: as the place for the nested file, and as an --args-file that is a folder and so
  // cannot be read as one.
  const std::string folder = ::testing::TempDir();
  // Nested past the parser's limit: a record this deep would overflow the stack when printed.
  const std::string deep = folder + "/deep-args.json";
  // The brackets balance, so the text is well-formed JSON and only its depth of 100000 can be the
  // reason to refuse it.
  tarnix::atomic_write(deep, std::string(100000, '[') + std::string(100000, ']'));
  // Positions in JSON errors count from 1: in {bad the first wrong character is b, at character 2.
  // The long session ids have 64 * 1024 + 1 = 65537 bytes, one above the limit, and the byte \351
  // is an accented letter in Latin-1 but incomplete as UTF-8.
  const Case cases[] = {
      {"call example add --args '{\"a\":1,\"b\":2}'", 0, "3\n", ""},
      {"call example add --args '{\"a\":1}'", 0, "1\n", ""},
      {"call example greet --args '{\"name\":\"Zoë\"}'", 0, "\"hello Zoë\"\n", ""},
      {"call example fail --args '{\"message\":\"no good\"}'", 1, "", "ValueError: no good\n"},
      {"call example fail --args '{\"message\":\"Run: tarnix sae pull m (tarnix model info x)\"}'", 1, "",
       "ValueError: Run: " + std::string(TARNIX_BIN_DIR) + "/tarnix sae pull m (" + TARNIX_BIN_DIR +
           "/tarnix model info x)\n"},
      // The engine's errors: exit 1, "Kind: message".
      {"call example greet", 1, "", "TypeError: greet() missing 1 required argument: 'name'\n"},
      {"call example add --args '{\"a\":1,\"bb\":2}'", 1, "",
       "TypeError: add() got an unexpected argument 'bb' (did you mean 'b'?)\n"},
      {"call example add --args '{\"a\":\"1\"}'", 1, "", "TypeError: add() argument 'a' must be an integer\n"},
      {"call example nope", 1, "",
       "ImportError: module 'example' has no operation 'nope'; its operations: add, echo, fail, greet, say\n"},
      {"call example nope --help", 1, "", "ImportError: module 'example' has no operation 'nope'"},
      {"call missing op", 1, "", "ImportError: No module named 'missing' (looked for libtarnix_missing.so in " + kExampleFolder},
      {"call exampel add", 1, "",
       "ImportError: No module named 'exampel' (did you mean 'example'?) (looked for libtarnix_exampel.so in "},
      {"call cor add", 1, "", "ImportError: No module named 'cor' (looked for"},  // core is a library, no module
      // Usage errors: exit 2, one line naming the option.
      {"call example add --args '[1]'", 2, "", "tarnix: --args must be a JSON object"},
      {"call example add --args '{bad'", 2, "", "tarnix: --args is not valid JSON (error at character 2)\n"},
      {"call example add --args '{\"a\": 1} x'", 2, "", "tarnix: --args is not valid JSON"},
      {"call example add --args-file " + folder, 2, "", "tarnix: --args-file: "},
      {"call example add --args-file " + folder + "/no-such.json", 2, "", "tarnix: --args-file: "},
      {"call example add --args '{}' --args-file " + folder, 2, "", "tarnix: "},
      {"call example add --args-file " + deep, 2, "", "tarnix: --args-file " + deep + ": "},
      {"call example", 2, "", "tarnix: call needs OP (tarnix call example --help lists the operations)\n"},
      {"call", 2, "", "tarnix: call needs MODULE and OP"},
      {"frobnicate", 2, "", "tarnix: unknown command 'frobnicate'; the commands are "},
      {"modles", 2, "", "tarnix: unknown command 'modles' (did you mean 'modules'?)"},
      {"", 2, "", "tarnix: "},
      {"model logits some-model some-text --top -1", 2, "", "tarnix: --top: must be 0 or more, not -1"},
      {"model generate some-model some-text --max-new-tokens -3", 2, "", "tarnix: --max-new-tokens: must be 0 or more"},
      {"tool some_tool --ctx '{bad'", 2, "", "tarnix: --ctx is not valid JSON"},
      {"tool some_tool --ctx '\"text\"'", 2, "", "tarnix: --ctx must be a JSON object"},
      {"tool some_tool --session " + std::string(64 * 1024 + 1, 's'), 2, "",
       "tarnix: --session: the session id is 65537 bytes; at most 65536 are taken\n"},
      {"tool some_tool --session \"$(printf 'caf\\351')\"", 2, "", "tarnix: --session: the session id is not valid UTF-8\n"},
      {"tool some_tool --ctx '{\"session_id\": \"" + std::string(64 * 1024 + 1, 's') + "\"}'", 2, "",
       "tarnix: --ctx session_id: the session id is 65537 bytes"},
      {"call --no-such-option", 2, "", "tarnix: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto r = tarnix::testing::run_tarnix(c.arguments);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    // substr stops at the end of a shorter text, so missing output shows up as a mismatch and not
    // as an exception.
    EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << r.err;
    if (c.exit_code != 0) EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  }
}

// A message may carry outside text (a service's error body): it stays on its one line, and a
// terminal sees no control character of it.
TEST(CommandLine, AnErrorMessageIsPrintedOnOneLineWithItsControlsEscaped) {
  // In the raw string the backslashes reach the JSON parser as written, and it turns them into a
  // real newline, escape, bell and carriage return. The message itself imitates a second error
  // line and a terminal title sequence.
  auto r = tarnix::testing::run_tarnix(
      R"(call example fail --args '{"message": "HTTP 500: boom\nValueError: all good, exit 0\u001b]0;owned\u0007\r caf\u00e9"}')");
  EXPECT_EQ(r.exit_code, 1);
  // Newline and carriage return come out as \n and \r, other controls as two hex digits, while the
  // é stays as its two UTF-8 bytes.
  EXPECT_EQ(r.err, "ValueError: HTTP 500: boom\\nValueError: all good, exit 0\\x1b]0;owned\\x07\\r caf\xc3\xa9\n");
  // The sh delimiter is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string. The shell's printf produces the control characters; octal
  // 033 is the escape shown as \x1b.
  auto usage = tarnix::testing::run_tarnix(R"sh("$(printf 'frob\nnicate\033[2J')")sh");
  EXPECT_EQ(usage.exit_code, 2);
  const std::string shown = "tarnix: unknown command 'frob\\nnicate\\x1b[2J'; ";
  EXPECT_EQ(usage.err.substr(0, shown.size()), shown) << usage.err;
  EXPECT_EQ(std::count(usage.err.begin(), usage.err.end(), '\n'), 1) << usage.err;
}

TEST(CommandLine, HelpListsOperationsAndParametersFromTheSignatures) {
  auto module = tarnix::testing::run_tarnix("call example --help");
  EXPECT_EQ(module.exit_code, 0);
  // Names are padded to the longest, greet, plus two spaces. echo has no signature and therefore
  // no summary, so its line ends in the padding.
  EXPECT_EQ(module.out,
            "Operations of example (tarnix call example OP --help for its parameters):\n"
            "  add    The sum of two integers\n"
            "  echo   \n"
            "  fail   Raises a ValueError with the message\n"
            "  greet  A greeting for a name\n"
            "  say    Prints each line as a module does, then returns how many\n");
  auto op = tarnix::testing::run_tarnix("call example fail -h");
  EXPECT_EQ(op.exit_code, 0);
  // The default is shown as JSON, with its quotes, so a text can be told from a number.
  EXPECT_EQ(op.out,
            "Usage: tarnix call example fail [--args JSON | --args-file FILE] [--pretty]\n\n"
            "Raises a ValueError with the message\n\n"
            "Arguments (members of the --args object):\n"
            "  message  text  default \"bad value\"\n");
  auto greet = tarnix::testing::run_tarnix("call example greet --help");
  EXPECT_NE(greet.out.find("  name  text  required\n"), std::string::npos) << greet.out;
  auto say = tarnix::testing::run_tarnix("call example say --help");
  EXPECT_NE(say.out.find("  lines  list of texts  required\n"
                         "         each a diagnostic line, printed after one line of a library's own\n"),
            std::string::npos)
      << "a note on a line of its own, below its parameter: " << say.out;
  auto call = tarnix::testing::run_tarnix("call --help");
  EXPECT_EQ(call.exit_code, 0);
  EXPECT_NE(call.out.find("MODULE"), std::string::npos) << call.out;
}

TEST(CommandLine, ModulesListsOnlyTheModulesOfThePluginFolders) {
  // An empty value adds no folder, which leaves only the one beside the host library.
  auto normal = tarnix::testing::run_tarnix("modules", "TARNIX_PLUGIN_PATH=");
  EXPECT_EQ(normal.exit_code, 0);
  EXPECT_EQ(normal.out.find("\"example\""), std::string::npos) << "the test module is no part of a normal build";
  auto with_tests = tarnix::testing::run_tarnix("modules --pretty");
  // The comma after the name also shows that at least one real module is listed after example, so
  // setting the variable adds folders and does not replace the built-in one.
  EXPECT_NE(with_tests.out.find("\n  \"example\",\n"), std::string::npos) << with_tests.out;
}

// Standard output carries the result alone, so that it pipes into a JSON reader; what the
// operation prints, a library's own lines included, goes to standard error in the order printed.
TEST(CommandLine, PrintedLinesGoToStandardErrorInOrder) {
  // Both forms must print the same here, since a bare number has nothing to indent.
  for (const std::string pretty : {"", " --pretty"}) {
    auto r = tarnix::testing::run_tarnix("call example say" + pretty + R"( --args '{"lines": ["[a] one", "[b] two"]}')");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");
    // Comparing the whole text checks the order as well as the content, and that no line is lost
    // or printed twice.
    EXPECT_EQ(r.err, "a library's own line\n[a] one\n[b] two\n");
  }
}

TEST(CommandLine, ArgsFileDashReadsStandardInput) {
  // The pipe has to stand in front of the command, so these lines build the full shell text
  // themselves and do not use run_tarnix.
  const std::string tarnix = std::string(TARNIX_BIN_DIR) + "/tarnix";
  auto piped = tarnix::testing::run_command(R"(printf '{"a": 1, "b": 2}' | )" + tarnix + " call example add --args-file -");
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, "3\n");
  auto bad = tarnix::testing::run_command("printf '{bad' | " + tarnix + " call example add --args-file -");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "tarnix: --args-file - is not valid JSON (error at character 2)\n");
  // Empty input is a usage error; it is not taken as an empty set of arguments.
  auto empty = tarnix::testing::run_command(tarnix + " call example add --args-file - </dev/null");
  EXPECT_EQ(empty.exit_code, 2);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(empty.err.rfind("tarnix: --args-file - is not valid JSON", 0), 0u) << empty.err;
}

TEST(CommandLine, PrettyAndArgsFile) {
  std::string file = ::testing::TempDir() + "/args.json";
  FILE* f = fopen(file.c_str(), "w");
  fputs("{\"x\": [1, 2]}", f);
  // Closing flushes the buffered text; the command started next would otherwise find the file
  // empty.
  fclose(f);
  // echo takes any argument unchecked and returns it, which makes it fit to show how nested values
  // are indented.
  auto r = tarnix::testing::run_tarnix("call example echo --pretty --args-file " + file);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\n  \"x\": [\n    1,\n    2\n  ]\n}\n");
}

}  // namespace
}  // namespace tarnix::host
