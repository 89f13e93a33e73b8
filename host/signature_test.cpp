/*
 * Runs bind_arguments over a table of calls and closest_name over a handful of names. Each row of
 * the table pairs a signature and arguments with either the arguments expected back or the exact
 * text of the TypeError. A null message marks the rows that must succeed. The signatures are
 * shared constants whose summary is also passed as the operation's name, which is why the expected
 * messages start with "lens()" or "pair()".
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "host/signature.h"

namespace tarnix::host {
namespace {

using enum Kind;

// Two values declare a required parameter, three an optional one. As layer's default is null, it
// appears in the result only when the call gives it.
const Signature kLens{"lens", {{"prompt", text}, {"model_id", text, "llama-3.2-1b"}, {"top_k", integer, 5},
                               {"layer", integer, nullptr}}};
// Two required names exercise the plural form of the message for missing ones, and both list kinds
// have their items checked. Only scale has a default to fill in.
const Signature kPair{"pair", {{"prompt", text}, {"response", text}, {"tokens", texts, nullptr},
                               {"positions", integers, nullptr}, {"scale", number, 3.0}}};
// value is required yet of kind any, so it may be null but not left out.
const Signature kMixed{"mixed", {{"value", any}, {"flag", boolean, false}, {"rows", list, nullptr},
                                 {"result", map, nullptr}}};
// An empty declaration, which gets a message of its own since there are no names to list.
const Signature kNone{"none", {}};
// Kinds that help shows but the operation checks, with errors of its own.
const Signature kOwnCheck{"own", {Parameter{"row", map}.checked_by_operation(),
                                  Parameter{"count", integer, 5}.checked_by_operation()}};

struct Case {
  const char* what;
  // Held by reference: the signatures are constants at namespace scope, so they outlive the table.
  const Signature& signature;
  Record args;
  Record bound;          // the arguments the operation gets, when the call is fine
  const char* message;   // else the TypeError's message
};

TEST(BindArguments, ChecksCallsAgainstTheirDeclaration) {
  // Order matters in the expected arguments: given ones stay in the order of the call, even where
  // it differs from the declaration, and defaults follow in declared order. In the row with a null
  // layer, layer therefore comes before model_id and top_k. Empty lists and maps are spelled out
  // with Record::array() and Record::object(), so that their kind is certain.
  const Case cases[] = {
      {"defaults fill what is absent, after the given ones", kLens, {{"prompt", "p"}},
       {{"prompt", "p"}, {"model_id", "llama-3.2-1b"}, {"top_k", 5}}, nullptr},
      {"given values win over defaults", kLens, {{"top_k", 2}, {"prompt", "p"}, {"model_id", "tiny"}},
       {{"top_k", 2}, {"prompt", "p"}, {"model_id", "tiny"}}, nullptr},
      {"null is 'not given' for an optional parameter", kLens, {{"prompt", "p"}, {"layer", nullptr}},
       {{"prompt", "p"}, {"layer", nullptr}, {"model_id", "llama-3.2-1b"}, {"top_k", 5}}, nullptr},
      {"a misspelled name names its nearest", kLens, {{"prompt", "p"}, {"modelid", "tiny"}}, nullptr,
       "lens() got an unexpected argument 'modelid' (did you mean 'model_id'?)"},
      {"a far name lists what the operation takes", kLens, {{"prompt", "p"}, {"temperature", 1}}, nullptr,
       "lens() got an unexpected argument 'temperature' (it takes 'prompt', 'model_id', 'top_k' and 'layer')"},
      {"an operation without parameters says so", kNone, {{"x", 1}}, nullptr,
       "none() got an unexpected argument 'x' (it takes no arguments)"},
      {"every missing required name at once", kPair, Record::object(), nullptr,
       "pair() missing 2 required arguments: 'prompt' and 'response'"},
      {"one missing required name", kLens, {{"top_k", 3}}, nullptr, "lens() missing 1 required argument: 'prompt'"},
      {"an unknown name is reported before a missing one", kPair, {{"promt", "p"}}, nullptr,
       "pair() got an unexpected argument 'promt' (did you mean 'prompt'?)"},
      {"wrong kind: text", kLens, {{"prompt", 3}}, nullptr, "lens() argument 'prompt' must be a text"},
      {"wrong kind: a real for an integer", kLens, {{"prompt", "p"}, {"top_k", 5.0}}, nullptr,
       "lens() argument 'top_k' must be an integer"},
      {"wrong kind: a text for an integer", kLens, {{"prompt", "p"}, {"top_k", "5"}}, nullptr,
       "lens() argument 'top_k' must be an integer"},
      {"a required text may not be null", kLens, {{"prompt", nullptr}}, nullptr,
       "lens() argument 'prompt' must be a text"},
      {"an integer is a number", kPair, {{"prompt", "p"}, {"response", "r"}, {"scale", 2}},
       {{"prompt", "p"}, {"response", "r"}, {"scale", 2}}, nullptr},
      {"list items are checked: texts", kPair, {{"prompt", "p"}, {"response", "r"}, {"tokens", {"a", 1}}}, nullptr,
       "pair() argument 'tokens' must be a list of texts"},
      {"list items are checked: integers", kPair, {{"prompt", "p"}, {"response", "r"}, {"positions", {1, 2.5}}},
       nullptr, "pair() argument 'positions' must be a list of integers"},
      {"an empty list fits any list kind", kPair,
       {{"prompt", "p"}, {"response", "r"}, {"tokens", Record::array()}, {"positions", Record::array()}},
       {{"prompt", "p"}, {"response", "r"}, {"tokens", Record::array()}, {"positions", Record::array()}, {"scale", 3.0}},
       nullptr},
      {"any takes null, even required", kMixed, {{"value", nullptr}}, {{"value", nullptr}, {"flag", false}}, nullptr},
      {"wrong kind: boolean", kMixed, {{"value", 1}, {"flag", 1}}, nullptr, "mixed() argument 'flag' must be true or false"},
      {"wrong kind: list", kMixed, {{"value", 1}, {"rows", Record::object()}}, nullptr,
       "mixed() argument 'rows' must be a list"},
      {"wrong kind: map", kMixed, {{"value", 1}, {"result", Record::array()}}, nullptr,
       "mixed() argument 'result' must be a map"},
      {"a kind the operation checks reaches it as given", kOwnCheck, {{"row", 3}, {"count", "7"}},
       {{"row", 3}, {"count", "7"}}, nullptr},
      {"and its default still fills in", kOwnCheck, {{"row", "x"}}, {{"row", "x"}, {"count", 5}}, nullptr},
      {"but it must be given when required", kOwnCheck, Record::object(), nullptr,
       "own() missing 1 required argument: 'row'"},
      {"arguments that are no object", kLens, Record::array({1}), nullptr,
       "lens() takes its arguments as a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.message) {
      Record bound = bind_arguments(c.signature.summary, c.signature, c.args);
      // Comparing the dumped texts instead of the records makes a wrong key order fail, which
      // equality of the values might let through.
      EXPECT_EQ(bound.dump(), c.bound.dump()) << "key order included";
      continue;
    }
    try {
      bind_arguments(c.signature.summary, c.signature, c.args);
      // ADD_FAILURE records the failure and goes on, so the remaining rows still run; FAIL would
      // return from the test.
      ADD_FAILURE() << "expected TypeError: " << c.message;
    } catch (const TypeError& e) {
      // The whole message is compared, so any rewording in signature.cpp, down to a comma or a
      // quote, has to be repeated in the table.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ClosestName, SuggestsOnlyLikelyMisspellings) {
  const std::vector<std::string> known = {"model_id", "top_k", "prompt", "layer"};
  // One missing letter, where 8 / 3 = 2 are allowed.
  EXPECT_EQ(closest_name("modelid", known), "model_id");
  // At five letters the allowance is 5 / 3 = 1, just enough for the one wrong character.
  EXPECT_EQ(closest_name("top-k", known), "top_k");
  // Case is not folded: the capital counts as one wrong letter, within the 6 / 3 = 2 allowed.
  EXPECT_EQ(closest_name("Prompt", known), "prompt");
  EXPECT_EQ(closest_name("layers", known), "layer");
  // Eleven letters allow 11 / 3 = 3 edits. model_id is three letters shorter and its letters do
  // not occur in order in "temperature", so it takes more than 3; the other names are shorter
  // still.
  EXPECT_EQ(closest_name("temperature", known), "");
  // The nearest names are five edits away, and the allowance is 1.
  EXPECT_EQ(closest_name("x", known), "");
  // With no candidates there is no best name, so the result is empty whatever the allowance.
  EXPECT_EQ(closest_name("anything", {}), "");
}

}  // namespace
}  // namespace tarnix::host
