// The registry's operations for the host. call_tool hands the tool the session's ToolContext
// (host::Session::ctx), so the caller sees what the tool changed in it; without one the tool
// gets an empty context that ends with the call. Both load the modules that offer tools first,
// so that every host (the command line's `tools`, `call registry ...`) sees the same tools.
#include "core/errors.h"
#include "engine/registry/registry.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::registry {

using host::Session;

namespace {

// The modules that register agent tools when they are loaded.
const char* const kToolModules[] = {"recallbox"};

void load_tool_modules() {
  for (const char* module : kToolModules) host::load_module(module);
}

}  // namespace

TARNIX_SIGNATURE(registry, list_tools, "The agent tools' function-calling schemas");
TARNIX_OPERATION(registry, list_tools, (const Record&, Session&) {
  load_tool_modules();
  return list_tools();
});

TARNIX_SIGNATURE(registry, call_tool, "Runs one agent tool with its arguments and the session's context",
                 {"name", text}, {"args", map, nullptr});
TARNIX_OPERATION(registry, call_tool, (const Record& args, Session& s) {
  load_tool_modules();
  Record tool_args = args.is_object() && args.contains("args") ? args.at("args") : Record::object();
  if (!tool_args.is_object()) throw TypeError("argument 'args' must be a map");
  Record none = Record::object();
  return call_tool(host::string_arg(args, "name"), tool_args, s.ctx ? *s.ctx : none);
});

}  // namespace tarnix::engine::registry
