// The LLM service client: chat completions and embeddings over the OpenAI-compatible HTTP API
// (POST BASE/chat/completions, POST BASE/embeddings), so it also talks to local servers that
// speak that API.
//
// C++ shape: the documented call paths are member objects, so callers write them as documented:
//   client.chat.completions.create(model, messages, max_tokens, temperature)
//       .choices.at(0).message.text()
//   client.embeddings.create(model, input).data.at(i).embedding
// Copies of a client share one connection setting; a client is cheap to copy.
//
// Behaviour:
//   - every request has a time-out (LlmServiceOptions::timeout_seconds);
//   - a 429 or 5xx answer is retried up to max_retries times, waiting backoff_seconds, then
//     twice that, and so on, capped at max_backoff_seconds; a Retry-After header in seconds is
//     honoured within the same cap; transport failures (connection, time-out) are not retried;
//   - any failure raises a RuntimeError carrying the service's own message ("error.message" of
//     its JSON answer, else the start of its body); the key never appears in a message.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace tarnix::host {
class Session;
class Settings;
}  // namespace tarnix::host

namespace tarnix::compute::chatwire {

inline constexpr const char* DEFAULT_BASE_URL = "https://api.openai.com/v1";

struct LlmServiceOptions {
  std::string base_url = DEFAULT_BASE_URL;  // without a trailing slash
  double timeout_seconds = 60.0;
  int max_retries = 3;
  double backoff_seconds = 1.0;
  double max_backoff_seconds = 20.0;
};

struct ChatMessage {
  std::string role;
  std::optional<std::string> content;  // nothing when the service sent no text
  // The content; a RuntimeError when the reply carries no text content.
  const std::string& text() const;
};

struct ChatChoice {
  int index = 0;
  ChatMessage message;
  std::optional<std::string> finish_reason;
};

struct ChatCompletion {
  std::vector<ChatChoice> choices;  // never empty: a reply without choices is an error
  Record raw;                       // the service's whole answer
};

struct Embedding {
  int index = 0;
  std::vector<float> embedding;
};

struct EmbeddingResponse {
  std::vector<Embedding> data;  // one per input, in input order
  Record raw;
};

namespace detail {
struct Connection;
}

class LlmServiceClient {
 public:
  LlmServiceClient(std::string api_key, LlmServiceOptions options = {});

  class Completions {
   public:
    // messages: a JSON list of {"role": ..., "content": ...} maps.
    ChatCompletion create(const std::string& model, const Record& messages,
                          std::optional<int> max_tokens = std::nullopt,
                          std::optional<double> temperature = std::nullopt) const;

   private:
    friend class LlmServiceClient;
    std::shared_ptr<const detail::Connection> connection_;
  };

  struct Chat {
    Completions completions;
  };

  class Embeddings {
   public:
    EmbeddingResponse create(const std::string& model, const std::vector<std::string>& input) const;

   private:
    friend class LlmServiceClient;
    std::shared_ptr<const detail::Connection> connection_;
  };

  Chat chat;
  Embeddings embeddings;

  const LlmServiceOptions& options() const;
};

// The client for a tool call, or nothing when no key is available. The key is the ToolContext's
// "openai_api_key" when it carries a non-empty one, and then its "openai_base_url" may name the
// service; else the key is the host's OPENAI_API_KEY setting and the address OPENAI_BASE_URL
// (a context never redirects the host's key elsewhere). Without an address: the public OpenAI
// endpoint. The context's "api_key" is the sync service's key and is never sent to the LLM
// service. `options` gives the time-out and retry values (its base_url is replaced as above).
std::optional<LlmServiceClient> get_chatwire(const std::optional<Record>& ctx, const host::Settings& settings,
                                             LlmServiceOptions options = {});

// For operation tables: get_chatwire with args["ctx"] when the call carries one, else the
// session's ToolContext, and the session's settings.
std::optional<LlmServiceClient> client_arg(const Record& args, const host::Session& session);

}  // namespace tarnix::compute::chatwire
