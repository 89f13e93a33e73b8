/*
 * Stores and recalls one value per call for an agent session, and enters both operations in the
 * tool registry while static objects are initialised. A write checks the key, resolves its two
 * host operations and reads the connection values before it starts its effects, so a bad key or a
 * missing module stops it with nothing done. A read checks the key in the same way, leaves the
 * combining of remote and local memory to load_recallbox, and looks the name up in the result. No
 * session data is kept here between calls; it arrives in the context record.
 */
#include "engine/recallbox/recallbox.h"

#include <cstdint>

#include "core/errors.h"
#include "core/files.h"
#include "core/hash.h"
#include "engine/registry/registry.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::recallbox {

namespace {

Record key_required() { return Record{{"error", "key is required"}}; }

// The name under which a key is stored: JSON object names are text.
std::string key_name(const Record& key) {
  // Text is tested first because dumps would put quotes around it: topic stays topic, while 5
  // becomes "5" and true becomes "true".
  if (key.is_string()) return key.get<std::string>();
  if (key.is_number() || key.is_boolean()) return dumps(key);
  throw TypeError("the key must be text, not " + std::string(key.type_name()));
}

struct Link {
  std::string session_id, api_key, base_url;
  bool complete() const { return !session_id.empty() && !api_key.empty() && !base_url.empty(); }
};

std::string context_text(const Record& ctx, const char* name) {
  const Record& value = member(ctx, name);
  if (is_empty(value)) return "";
  if (!value.is_string()) throw TypeError(std::string("the tool context's '") + name + "' must be text");
  return value.get<std::string>();
}

Link link_of(const Record& ctx) {
  return {context_text(ctx, "session_id"), context_text(ctx, "api_key"), context_text(ctx, "base_url")};
}

[[noreturn]] void not_a_map(const char* what) { throw TypeError(std::string(what) + " must be a map"); }

// The session state's memory map, made when it is absent or empty; null when the context has
// no state, so the change stays with the tool. A state that is present (null too) is a map.
Record* state_memory(Record& ctx) {
  // A context that is not an object has no members to search, so it is treated like one without a
  // state.
  if (!ctx.is_object()) return nullptr;
  auto state = ctx.find("state");
  if (state == ctx.end()) return nullptr;
  if (!state->is_object()) not_a_map("the tool context's 'state'");
  // The lookup adds the member when it is missing. Working on a reference lets the new map, and
  // the caller's later change, land in ctx itself.
  Record& memory = (*state)["memory"];
  if (is_empty(memory)) memory = Record::object();
  if (!memory.is_object()) not_a_map("the session state's 'memory'");
  return &memory;
}

// Unlike state_memory, this adds nothing to the context, and it tests for emptiness before it
// requires a map: a null state passes here and throws there.
Record local_part(const Record& ctx) {
  const Record& state = member(ctx, "state");
  if (is_empty(state)) return Record::object();
  if (!state.is_object()) not_a_map("the tool context's 'state'");
  const Record& memory = member(state, "memory");
  if (is_empty(memory)) return Record::object();
  if (!memory.is_object()) not_a_map("the session state's 'memory'");
  return memory;
}

// The patch names just the one changed key: k with 7 gives the payload {"patch": {"memory": {"k":
// 7}}}, and the session's other names are not sent.
Record memory_patch_event(const std::string& key, const Record& value) {
  Record memory = Record::object();
  memory[key] = value;
  return Record{{"type", "session.meta"}, {"payload", {{"patch", {{"memory", memory}}}}}};
}

registry::ToolSchema tool_schema(const char* name, const char* description, Record properties,
                                 Record required) {
  return Record{{"type", "function"},
                {"function",
                 {{"name", name},
                  {"description", description},
                  {"parameters",
                   {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}}}};
}

registry::ToolSchema write_schema() {
  return tool_schema("write_recallbox",
                     "Persist a key/value pair to the recallbox. Use to remember facts across turns "
                     "(e.g. which features were interesting, user preferences, last findings).",
                     Record{{"key", {{"type", "string"}}}, {"value", Record::object()}},
                     Record::array({"key", "value"}));
}

registry::ToolSchema read_schema() {
  return tool_schema("read_recallbox", "Read a previously stored key from recallbox.",
                     Record{{"key", {{"type", "string"}}}}, Record::array({"key"}));
}

[[maybe_unused]] const bool registered = [] {
  registry::register_tool("write_recallbox", write_schema())(write_recallbox);
  // The lambda takes the context by mutable reference, as write_recallbox does, and passes it on
  // to a function that only reads it.
  registry::register_tool("read_recallbox", read_schema())(
      [](const Record& args, Record& ctx) { return read_recallbox(args, ctx); });
  return true;
}();

}  // namespace

Record write_recallbox(const Record& args, Record& ctx) {
  const Record& key = member(args, "key");
  const Record& value = member(args, "value");
  if (is_empty(key)) return key_required();
  std::string name = key_name(key);

  // Both lookups come before the push, so a missing stashkeep throws while nothing has been sent
  // yet.
  const host::Operation& push_events = host::load_module("sync").at("push_events");
  const host::Operation& patch_local_memory = host::load_module("stashkeep").at("patch_local_memory");
  Link link = link_of(ctx);
  host::Session session;

  if (link.complete())
    push_events({{"session_id", link.session_id},
                 {"events", Record::array({memory_patch_event(name, value)})},
                 {"api_key", link.api_key},
                 {"base_url", link.base_url}},
                session);
  // Called whether or not the link is complete: a session id alone is enough for the file, and
  // with an empty id no file is written.
  patch_local_memory({{"session_id", link.session_id}, {"key", name}, {"value", value}}, session);
  // An absent value arrives as null and is assigned like any other, so the name ends up present
  // with null.
  if (Record* memory = state_memory(ctx)) (*memory)[name] = value;

  return Record{{"ok", true}, {"key", key}, {"written_at", static_cast<std::int64_t>(now_seconds())}};
}

Record read_recallbox(const Record& args, const Record& ctx) {
  const Record& key = member(args, "key");
  if (is_empty(key)) return key_required();
  std::string name = key_name(key);

  const host::Operation& load_recallbox = host::load_module("sync").at("load_recallbox");
  Link link = link_of(ctx);
  Record local = local_part(ctx);
  host::Session session;
  // Called with an incomplete link too; the empty strings go along and the answer then comes from
  // the local part.
  Record memory = load_recallbox({{"session_id", link.session_id},
                                  {"api_key", link.api_key},
                                  {"base_url", link.base_url},
                                  {"local", std::move(local)}},
                                 session);

  // The test is for the name, not the value: a stored null gives found true with null, a missing
  // name gives found false with null.
  bool found = memory.is_object() && memory.contains(name);
  return Record{{"found", found}, {"key", key}, {"value", found ? memory.at(name) : Record()}};
}

}  // namespace tarnix::engine::recallbox
