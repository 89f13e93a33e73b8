// registry: the agent tools of the process, kept by name with their function-calling
// schemas. Modules that offer tools register them when they are loaded; the host lists the
// schemas for the agent and calls a tool by name with the agent's arguments and the
// `ToolContext` of the call. Safe to use from several threads; a tool runs outside the
// registry's lock, on the caller's thread.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/record.h"

namespace tarnix::engine::registry {

// {"type": "function", "function": {"name": ..., "description": ..., "parameters": ...}}
using ToolSchema = Record;

// A tool takes the agent's arguments and the ToolContext, which it may change (its "state"),
// and returns the record handed back to the agent.
using Tool = std::function<Record(const Record& args, Record& ctx)>;

// Called with the tool function: keeps it under the name and gives it back unchanged.
using Registrar = std::function<Tool(Tool)>;

// The registry's `register` (a reserved word in C++): register_tool(name, schema) gives a
// registering function; calling that with the tool keeps the tool and the registration's own
// copy of the schema under `name`. Nothing is kept until it is called. A name registered
// again replaces the earlier tool and schema in their place.
Registrar register_tool(const std::string& name, ToolSchema schema);

// The tools' names, in registration order.
std::vector<std::string> tool_names();

// The tools' schemas, in registration order: the "tools" list of a function-calling request.
Record list_tools();

// Runs the tool `name`; KeyError when no tool has that name.
Record call_tool(const std::string& name, const Record& args, Record& ctx);

}  // namespace tarnix::engine::registry
