/*
 * Sends a session's events to an HTTP service and turns the events it returns into a memory map.
 * Both requests take their address from events_url, carry the key in the Authorization header and
 * have their status checked by expect_success before the answer counts. A load then extracts the
 * events list, folds it with memory_from_sync_events and lays the result over a copy of the local
 * map.
 */
#include "engine/sync/sync.h"

#include "core/errors.h"
#include "core/http.h"

namespace tarnix::engine::sync {

namespace {

std::string percent_encode_segment(const std::string& text) {
  // "." and ".." are path steps, not names: servers and clients would resolve them.
  bool only_dots = text.find_first_not_of('.') == std::string::npos;
  // Percent-encoding leaves dots as they are, so only ids made of dots take the branch below: ".."
  // becomes "%2E%2E", while "a.b" is encoded as usual. Empty text also takes that branch and stays
  // empty.
  if (!only_dots) return http::percent_encode(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
  return out;
}

http::Headers bearer(const std::string& api_key) { return {{"Authorization", "Bearer " + api_key}}; }

void expect_success(const http::Response& response, const std::string& method, const std::string& url) {
  if (response.status < 200 || response.status >= 300)
    throw RuntimeError("sync service: " + method + " " + http::redact_url(url) + " answered HTTP " +
                       std::to_string(response.status));
}

Record events_of(const http::Response& response, const std::string& url) {
  // Stays null when parsing fails, so broken JSON and a wrong shape end in the same error.
  Record body;
  try {
    body = response.json();
  } catch (const std::exception&) {
  }
  // contains has to come before the index, because operator[] on a mutable object would insert a
  // missing key.
  if (!body.is_object() || !body.contains("events") || !body["events"].is_array())
    throw RuntimeError("sync service: GET " + http::redact_url(url) + " sent no events list");
  return body["events"];
}

}  // namespace

std::string events_url(const std::string& base_url, const std::string& session_id) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/sessions/" + percent_encode_segment(session_id) + "/events";
}

void push_events(const std::string& session_id, const Record& events, const std::string& api_key,
                 const std::string& base_url) {
  // These checks run before the request, so refused arguments send nothing.
  if (session_id.empty() || api_key.empty() || base_url.empty())
    throw ValueError("push_events needs a session id, a service key and a base address");
  if (!events.is_array()) throw TypeError("the events must be a list");
  std::string url = events_url(base_url, session_id);
  http::Response response = http::post_json(url, Record{{"events", events}}, bearer(api_key), TIMEOUT_SECONDS);
  expect_success(response, "POST", url);
}

AgentMemory load_recallbox(const std::string& session_id, const std::string& api_key,
                           const std::string& base_url, const AgentMemory& local) {
  if (!local.is_object()) throw TypeError("the local memory must be a map");
  AgentMemory memory = local;
  if (session_id.empty() || api_key.empty() || base_url.empty()) return memory;
  std::string url = events_url(base_url, session_id);
  http::Response response = http::get(url, bearer(api_key), TIMEOUT_SECONDS);
  expect_success(response, "GET", url);
  AgentMemory remote = stashkeep::memory_from_sync_events(events_of(response, url));
  for (const auto& [key, value] : remote.items()) memory[key] = value;
  return memory;
}

}  // namespace tarnix::engine::sync
