/*
 * Talks JSON over HTTP to a chat and embeddings service with a bearer key. get_chatwire settles
 * the key and base URL from a context record and the settings, and returns no client when neither
 * holds a key. The client's two endpoints share one constant Connection, whose post sends the
 * request, waits and retries on rate limits and server errors, and parses the answer. The
 * endpoints then check the reply's shape and copy it into typed results beside the raw record. The
 * connection's errors go through fail, which masks the key before throwing.
 */
#include "compute/chatwire/chatwire.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/errors.h"
#include "core/http.h"
#include "host/session.h"

namespace tarnix::compute::chatwire {

namespace detail {

struct Connection {
  std::string api_key;
  LlmServiceOptions options;

  // Any text the service sends back may echo the key; it never reaches a message.
  std::string without_key(std::string text) const {
    // An empty key would be found at every position, and the loop below would insert stars without
    // end.
    if (api_key.empty()) return text;
    for (auto at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at))
      text.replace(at, api_key.size(), "***");
    return text;
  }

  [[noreturn]] void fail(const std::string& what) const { throw RuntimeError(without_key("LLM service: " + what)); }

  Record post(const std::string& path, const Record& body) const;
};

namespace {

bool retryable(long status) { return status == 429 || status / 100 == 5; }

// Prefers error.message, then error as a plain string; anything else, such as an HTML page that
// doesn't parse, is quoted as the first 300 bytes of the body.
std::string service_message(const http::Response& response) {
  try {
    Record json = response.json();
    if (json.is_object() && json.contains("error")) {
      const Record& error = json["error"];
      if (error.is_object() && error.contains("message") && error["message"].is_string()) return error["message"];
      if (error.is_string()) return error;
    }
  } catch (const std::exception&) {
  }
  std::string body = response.body.substr(0, 300);
  return body.empty() ? "(empty answer)" : body;
}

double wait_before_retry(const http::Response& response, int attempt, const LlmServiceOptions& options) {
  // Doubles with each attempt: a backoff of 0.5 s gives 0.5, 1, 2, 4. The cap of 16 on the
  // exponent keeps the shift inside an int however many retries are allowed.
  double wait = options.backoff_seconds * static_cast<double>(1 << std::min(attempt, 16));
  // A numeric Retry-After replaces the backoff. Its date form makes stod throw, which leaves the
  // computed wait in place.
  if (auto after = response.header("retry-after")) {
    try {
      wait = std::stod(*after);
    } catch (const std::exception&) {
    }
  }
  return std::clamp(wait, 0.0, options.max_backoff_seconds);
}

}  // namespace

Record Connection::post(const std::string& path, const Record& body) const {
  http::Request request;
  request.method = "POST";
  request.url = options.base_url + path;
  request.headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  request.timeout_seconds = options.timeout_seconds;
  std::string where = "POST " + http::redact_url(request.url);
  // attempt counts from 0, so max_retries = 2 allows three sends. fail never returns, so the loop
  // ends with a parsed 2xx answer or an exception; a transport error is not retried here.
  for (int attempt = 0;; ++attempt) {
    http::Response response;
    try {
      response = http::send(request);
    } catch (const http::HttpError& e) {
      fail(e.what());
    }
    if (response.status / 100 == 2) {
      try {
        return response.json();
      } catch (const std::exception&) {
        fail(where + ": the answer is not JSON");
      }
    }
    if (!retryable(response.status) || attempt >= options.max_retries)
      fail(where + " answered HTTP " + std::to_string(response.status) + ": " + service_message(response));
    std::this_thread::sleep_for(std::chrono::duration<double>(wait_before_retry(response, attempt, options)));
  }
}

}  // namespace detail

namespace {

// A missing key, a null, a value of another type and a map that isn't an object all give nullopt,
// so callers need no type checks of their own.
std::optional<std::string> text_member(const Record& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

const std::string& ChatMessage::text() const {
  if (!content) throw RuntimeError("LLM service: the reply has no text content");
  return *content;
}

LlmServiceClient::LlmServiceClient(std::string api_key, LlmServiceOptions options) {
  // The endpoint paths start with a slash, so one left here would be doubled.
  options.base_url = without_trailing_slash(options.base_url);
  auto connection = std::make_shared<const detail::Connection>(detail::Connection{std::move(api_key), options});
  chat.completions.connection_ = connection;
  embeddings.connection_ = connection;
}

const LlmServiceOptions& LlmServiceClient::options() const { return chat.completions.connection_->options; }

ChatCompletion LlmServiceClient::Completions::create(const std::string& model, const Record& messages,
                                                     std::optional<int> max_tokens,
                                                     std::optional<double> temperature) const {
  if (!messages.is_array()) throw TypeError("messages must be a list of {\"role\", \"content\"} maps");
  Record body = {{"model", model}, {"messages", messages}};
  if (max_tokens) body["max_tokens"] = *max_tokens;
  if (temperature) body["temperature"] = *temperature;
  ChatCompletion reply;
  reply.raw = connection_->post("/chat/completions", body);
  // value() throws on anything but an object, so the type is tested first; the null default then
  // makes a missing list fail the array test below.
  const Record choices = reply.raw.is_object() ? reply.raw.value("choices", Record()) : Record();
  if (!choices.is_array() || choices.empty()) connection_->fail("the chat reply has no choices");
  for (const auto& c : choices) {
    ChatChoice choice;
    // A malformed choice is kept, not rejected: it gets index 0, role "assistant" and no content,
    // and text() throws only if someone asks for it.
    choice.index = c.is_object() && c.value("index", Record()).is_number_integer() ? c["index"].get<int>() : 0;
    const Record message = c.is_object() ? c.value("message", Record()) : Record();
    choice.message.role = text_member(message, "role").value_or("assistant");
    choice.message.content = text_member(message, "content");
    choice.finish_reason = text_member(c, "finish_reason");
    reply.choices.push_back(std::move(choice));
  }
  return reply;
}

EmbeddingResponse LlmServiceClient::Embeddings::create(const std::string& model,
                                                       const std::vector<std::string>& input) const {
  EmbeddingResponse reply;
  reply.raw = connection_->post("/embeddings", {{"model", model}, {"input", input}});
  const Record data = reply.raw.is_object() ? reply.raw.value("data", Record()) : Record();
  if (!data.is_array() || data.size() != input.size())
    connection_->fail("the embeddings reply does not hold one item per input");
  for (std::size_t i = 0; i < data.size(); ++i) {
    const Record& item = data[i];
    Embedding e;
    // An item without an integer index takes its position in the reply.
    e.index = item.is_object() && item.value("index", Record()).is_number_integer() ? item["index"].get<int>()
                                                                                     : static_cast<int>(i);
    const Record vector = item.is_object() ? item.value("embedding", Record()) : Record();
    if (!vector.is_array()) connection_->fail("embeddings item " + std::to_string(i) + " has no \"embedding\" list");
    e.embedding.reserve(vector.size());
    for (const auto& x : vector) {
      if (!x.is_number()) connection_->fail("embeddings item " + std::to_string(i) + " holds a non-number");
      e.embedding.push_back(x.get<float>());
    }
    reply.data.push_back(std::move(e));
  }
  // Puts the vectors in index order: items arriving as 2, 0, 1 come back as 0, 1, 2. Equal indexes
  // keep the reply's order.
  std::stable_sort(reply.data.begin(), reply.data.end(), [](const Embedding& a, const Embedding& b) { return a.index < b.index; });
  return reply;
}

std::optional<LlmServiceClient> get_chatwire(const std::optional<Record>& ctx, const host::Settings& settings,
                                             LlmServiceOptions options) {
  std::optional<std::string> key, base_url;
  if (ctx) {
    key = non_empty(text_member(*ctx, "openai_api_key"));
    // A base URL in ctx counts only beside a key in ctx, so the settings' key is not sent to an
    // address that ctx names. A ctx key without a URL still uses the settings' URL.
    if (key) base_url = non_empty(text_member(*ctx, "openai_base_url"));
  }
  if (!key) key = non_empty(settings.get("OPENAI_API_KEY"));
  if (!key) return std::nullopt;
  if (!base_url) base_url = non_empty(settings.get("OPENAI_BASE_URL"));
  options.base_url = base_url.value_or(DEFAULT_BASE_URL);
  return LlmServiceClient(*key, options);
}

std::optional<LlmServiceClient> client_arg(const Record& args, const host::Session& session) {
  // A ctx in args replaces the session's as a whole: if it lacks a key, the lookup goes on to the
  // settings, not to session.ctx.
  if (args.is_object() && args.contains("ctx") && !args["ctx"].is_null())
    return get_chatwire(args["ctx"], session.settings);
  return get_chatwire(session.ctx, session.settings);
}

}  // namespace tarnix::compute::chatwire
