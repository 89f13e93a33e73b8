/*
 * Checks the registry through its public functions, with small tools registered on the spot. Since
 * the tests share one list that is not emptied between them, they look up the positions of their
 * own names instead of assuming an index, and use the position found in tool_names to pick from
 * list_tools.
 */
#include "engine/registry/registry.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace tarnix::engine::registry {
namespace {

ToolSchema schema(const std::string& name) {
  return {{"type", "function"}, {"function", {{"name", name}, {"description", "d"}}}};
}

// Adds `by`, or 1 when it is absent, to the running total in the context's state and returns the
// total; a context without a state starts from 0.
Record counter(const Record& args, Record& ctx) {
  Record& state = ctx["state"];
  int n = (state.is_object() ? state.value("n", 0) : 0) + args.value("by", 1);
  state["n"] = n;
  return {{"n", n}};
}

// One process-wide registry: each test uses names of its own.
TEST(Registry, RegisteringGivesTheToolBackAndKeepsItInOrder) {
  Tool kept = register_tool("t_first", schema("t_first"))(counter);
  register_tool("t_second", schema("t_second"))([](const Record&, Record&) { return Record{{"ok", true}}; });
  Record ctx = Record::object();
  EXPECT_EQ(kept(Record{{"by", 2}}, ctx), (Record{{"n", 2}}));

  auto names = tool_names();
  auto first = std::find(names.begin(), names.end(), "t_first");
  ASSERT_NE(first, names.end());
  ASSERT_NE(first + 1, names.end());
  // Neighbours in the list, because nothing else registers between the two calls.
  EXPECT_EQ(*(first + 1), "t_second");
  Record schemas = list_tools();
  EXPECT_EQ(schemas[first - names.begin()], schema("t_first"));
}

TEST(Registry, NothingIsKeptUntilTheRegistrarIsCalled) {
  Registrar pending = register_tool("t_pending", schema("t_pending"));
  auto names = tool_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "t_pending"), names.end());
  pending(counter);
  names = tool_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "t_pending"), names.end());
}

TEST(Registry, CallPassesTheContextForTheToolToChange) {
  register_tool("t_counter", schema("t_counter"))(counter);
  Record ctx = {{"session_id", "s"}};
  call_tool("t_counter", Record{{"by", 3}}, ctx);
  // 3 from the first call plus the default 1 gives 4, which shows that the state survives in ctx
  // between calls.
  EXPECT_EQ(call_tool("t_counter", Record::object(), ctx), (Record{{"n", 4}}));
  EXPECT_EQ(ctx, (Record{{"session_id", "s"}, {"state", {{"n", 4}}}}));
  EXPECT_THROW(call_tool("t_nobody", Record::object(), ctx), KeyError);
}

TEST(Registry, RegisteringANameAgainReplacesItInPlace) {
  register_tool("t_again", schema("t_again"))(counter);
  register_tool("t_after", schema("t_after"))(counter);
  ToolSchema changed = schema("t_again");
  changed["function"]["description"] = "new";
  register_tool("t_again", changed)([](const Record&, Record&) { return Record("replaced"); });
  auto names = tool_names();
  auto again = std::find(names.begin(), names.end(), "t_again");
  EXPECT_EQ(std::count(names.begin(), names.end(), "t_again"), 1);
  // Still directly before t_after: the second registration took the old slot instead of moving to
  // the end.
  EXPECT_EQ(*(again + 1), "t_after");
  EXPECT_EQ(list_tools()[again - names.begin()]["function"]["description"], "new");
  Record ctx = Record::object();
  EXPECT_EQ(call_tool("t_again", Record::object(), ctx), Record("replaced"));
}

TEST(Registry, EachRegistrationKeepsItsOwnSchema) {
  ToolSchema s = schema("t_own");
  register_tool("t_own", s)(counter);
  // Changing the caller's copy must not reach the registry, nor must changing the list that
  // list_tools returned.
  s["function"]["name"] = "changed";
  Record schemas = list_tools();
  auto names = tool_names();
  auto at = std::find(names.begin(), names.end(), "t_own") - names.begin();
  EXPECT_EQ(schemas[at]["function"]["name"], "t_own");
  schemas[at]["function"]["name"] = "changed too";
  EXPECT_EQ(list_tools()[at]["function"]["name"], "t_own");
}

}  // namespace
}  // namespace tarnix::engine::registry
