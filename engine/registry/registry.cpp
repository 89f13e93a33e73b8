/*
 * Keeps the process's tools in one mutex-guarded list that registering, listing and calling all go
 * through. A name is found by walking the list, and a match is overwritten where it stands, so
 * names stay unique and positions do not shift.
 */
#include "engine/registry/registry.h"

#include <mutex>

#include "core/errors.h"

namespace tarnix::engine::registry {

namespace {

struct Entry {
  std::string name;
  ToolSchema schema;
  Tool tool;
};

struct Tools {
  std::mutex mutex;
  std::vector<Entry> entries;  // few tools: a list keeps the order and is fast enough
};

Tools& tools() {
  // Built on first use, so a registration made during static initialisation finds it ready.
  static Tools t;
  return t;
}

}  // namespace

Registrar register_tool(const std::string& name, ToolSchema schema) {
  return [name, schema = std::move(schema)](Tool tool) {
    Tools& t = tools();
    std::lock_guard lock(t.mutex);
    for (Entry& e : t.entries)
      if (e.name == name) {
        e = {name, schema, tool};
        return tool;
      }
    t.entries.push_back({name, schema, tool});
    return tool;
  };
}

std::vector<std::string> tool_names() {
  Tools& t = tools();
  std::lock_guard lock(t.mutex);
  std::vector<std::string> names;
  for (const Entry& e : t.entries) names.push_back(e.name);
  return names;
}

Record list_tools() {
  Tools& t = tools();
  std::lock_guard lock(t.mutex);
  Record schemas = Record::array();
  for (const Entry& e : t.entries) schemas.push_back(e.schema);
  return schemas;
}

Record call_tool(const std::string& name, const Record& args, Record& ctx) {
  // Copied out under the lock and run after it, so a tool may call the registry without
  // deadlocking, and replacing it meanwhile leaves this call unaffected.
  Tool tool;
  {
    Tools& t = tools();
    std::lock_guard lock(t.mutex);
    for (const Entry& e : t.entries)
      if (e.name == name) tool = e.tool;
  }
  if (!tool) throw KeyError("no tool named '" + name + "'");
  return tool(args, ctx);
}

}  // namespace tarnix::engine::registry
