/*
 * Tests the client, the key lookup and the two operations against a local HTTP server in place of
 * the public service. The model name in a request picks how the server behaves, so a test asks for
 * a failure by naming a model such as "flaky" or "down". The handlers count the calls, and the
 * chat handler also keeps the last body and authorization header; tests send a request first and
 * then read these. The final test only builds clients and compares their options.
 */
#include "compute/chatwire/chatwire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/errors.h"
#include "core/testing/http_server.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::compute::chatwire {
namespace {

// Long and distinctive, so a search for it in an error message cannot match by chance.
const std::string KEY = "sk-test-secret-key-0123";

// content_json goes into the reply as raw JSON, so a text must bring its own quotes, while the
// bare word null gives a message with null content.
std::string chat_reply(const std::string& content_json) {
  return R"({"id": "c1", "object": "chat.completion", "choices": [{"index": 0, "message": {"role": "assistant", "content": )" +
         content_json + R"(}, "finish_reason": "stop"}]})";
}

// Plays an OpenAI-compatible service under /v1; each path's behaviour is chosen by the test.
class LlmServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      // Counts from 1 in each test, since GoogleTest builds a new fixture per test. "flaky"
      // therefore fails on the first call only, and the retry falls through to the normal reply.
      int n = ++calls_;
      last_body_ = Record::parse(req.body);
      last_auth_ = req.get_header_value("Authorization");
      std::string mode = last_body_["model"];
      if (mode == "flaky" && n == 1) {
        res.status = 429;
        res.set_header("Retry-After", "30");  // far above the test's cap: the cap must hold
        res.set_content(R"({"error": {"message": "Rate limit reached"}})", "application/json");
      } else if (mode == "down") {
        res.status = 500;
        res.set_content(R"({"error": {"message": "The server had an error"}})", "application/json");
      } else if (mode == "bad-request") {
        res.status = 400;
        // Echoes the key inside the service's own message, so the client has to remove it from
        // text it did not write.
        res.set_content(R"({"error": {"message": "Invalid key )" + KEY + R"( given"}})", "application/json");
      } else if (mode == "slow") {
        // Longer than the 0.2 s limit of the time-out test, but well under the 5 s set below.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        res.set_content(chat_reply("\"late\""), "application/json");
      } else if (mode == "no-content") {
        res.set_content(chat_reply("null"), "application/json");
      } else if (mode == "no-choices") {
        res.set_content(R"({"choices": []})", "application/json");
      } else {
        // After both levels of escaping, the text has two blanks and a quote mark at each end,
        // which shows whether the client trims or unquotes content.
        res.set_content(chat_reply("\"  \\\"promotes plural nouns\\\"  \""), "application/json");
      }
    });
    s.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
      ++calls_;
      Record body = Record::parse(req.body);
      // Sends one item whatever the input count, so a call with two inputs gets a reply that is
      // too short.
      if (body["model"] == "short") {
        res.set_content(R"({"data": [{"index": 0, "embedding": [1.0]}]})", "application/json");
        return;
      }
      // Answers out of order: the client puts the items back in input order.
      Record data = Record::array();
      // Item i is [i + 0.5, -i]: three inputs are answered as [2.5, -2], [1.5, -1], [0.5, 0].
      for (int i = static_cast<int>(body["input"].size()) - 1; i >= 0; --i)
        data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", {i + 0.5, -1.0 * i}}});
      res.set_content(Record({{"object", "list"}, {"data", data}}).dump(), "application/json");
    });
    server_.start();
    // The client must drop the trailing slash, or the request path would hold two slashes and miss
    // the routes above.
    options_.base_url = server_.url("/v1/");
    // Keeps the retry tests short: with the default three retries the waits are 1, 2 and 4 ms, all
    // under the 10 ms cap.
    options_.backoff_seconds = 0.001;
    options_.max_backoff_seconds = 0.01;
    options_.timeout_seconds = 5;
  }

  // Builds a new client from options_ at each call, so a test must change options_ before it asks
  // for one.
  LlmServiceClient client() const { return LlmServiceClient(KEY, options_); }
  Record one_message() const { return Record::array({{{"role", "user"}, {"content", "label this"}}}); }

  tarnix::testing::LocalHttpServer server_;
  LlmServiceOptions options_;
  // Atomic because the handlers run on the server's threads while the test reads the count on its
  // own.
  std::atomic<int> calls_{0};
  Record last_body_;
  std::string last_auth_;
};

TEST_F(LlmServiceTest, ChatCompletionSendsTheCallAndReturnsTheFirstChoice) {
  auto reply = client().chat.completions.create("gpt-4o-mini", one_message(), 20, 0.0);
  EXPECT_EQ(reply.choices.at(0).message.text(), "  \"promotes plural nouns\"  ");
  EXPECT_EQ(reply.choices.at(0).finish_reason, "stop");
  EXPECT_EQ(last_auth_, "Bearer " + KEY);
  EXPECT_EQ(last_body_["model"], "gpt-4o-mini");
  EXPECT_EQ(last_body_["messages"], one_message());
  EXPECT_EQ(last_body_["max_tokens"], 20);
  // Zero must arrive as a value and not be taken for an unset option.
  EXPECT_EQ(last_body_["temperature"], 0.0);
  EXPECT_EQ(calls_, 1);
}

TEST_F(LlmServiceTest, OptionalParametersAreLeftOut) {
  client().chat.completions.create("gpt-4o-mini", one_message());
  EXPECT_FALSE(last_body_.contains("max_tokens"));
  EXPECT_FALSE(last_body_.contains("temperature"));
}

TEST_F(LlmServiceTest, RateLimitIsRetriedWithinTheBackOffCap) {
  auto start = std::chrono::steady_clock::now();
  auto reply = client().chat.completions.create("flaky", one_message(), 20, 0.0);
  EXPECT_EQ(calls_, 2);
  EXPECT_FALSE(reply.choices.at(0).message.text().empty());
  // Waiting the full Retry-After of 30 s would break this limit; under the cap the wait is at most
  // 10 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(LlmServiceTest, ServerErrorsAreRetriedThenRaiseTheServicesMessage) {
  try {
    client().chat.completions.create("down", one_message());
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("The server had an error"), std::string::npos) << message;
    EXPECT_NE(message.find("500"), std::string::npos) << message;
  }
  // The first try plus the retries: 3 + 1 = 4 calls with the default setting.
  EXPECT_EQ(calls_, options_.max_retries + 1);
}

TEST_F(LlmServiceTest, ClientErrorsAreNotRetriedAndNeverShowTheKey) {
  try {
    client().chat.completions.create("bad-request", one_message());
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    std::string message = e.what();
    EXPECT_EQ(message.find(KEY), std::string::npos) << message;
    // The rest of the service's message must survive the removal of the key, so discarding the
    // whole text would fail here.
    EXPECT_NE(message.find("Invalid key"), std::string::npos) << message;
  }
  EXPECT_EQ(calls_, 1);
}

// Null content becomes an error only when text() is asked for; an empty list of choices already
// fails inside create.
TEST_F(LlmServiceTest, ReplyWithoutTextContent) {
  auto reply = client().chat.completions.create("no-content", one_message());
  EXPECT_FALSE(reply.choices.at(0).message.content.has_value());
  EXPECT_THROW(reply.choices.at(0).message.text(), RuntimeError);
  EXPECT_THROW(client().chat.completions.create("no-choices", one_message()), RuntimeError);
}

TEST_F(LlmServiceTest, TimeOutRaisesWithoutRetrying) {
  options_.timeout_seconds = 0.2;
  try {
    client().chat.completions.create("slow", one_message());
    FAIL() << "expected RuntimeError";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  // A second call would mean that the time-out had been treated like a 5xx answer.
  EXPECT_EQ(calls_, 1);
}

TEST_F(LlmServiceTest, UnreachableServiceRaises) {
  // Relies on nothing listening on port 1 of the loopback address, so the connection itself fails.
  options_.base_url = "http://127.0.0.1:1/v1";
  EXPECT_THROW(client().chat.completions.create("gpt-4o-mini", one_message()), RuntimeError);
}

TEST_F(LlmServiceTest, EmbeddingsComeBackInInputOrder) {
  auto reply = client().embeddings.create("text-embedding-3-large", {"a", "b", "c"});
  ASSERT_EQ(reply.data.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reply.data[i].index, i);
    // Exact comparison works because halves and small integers have exact float values.
    EXPECT_EQ(reply.data[i].embedding, (std::vector<float>{i + 0.5f, -1.0f * i}));
  }
  EXPECT_THROW(client().embeddings.create("short", {"a", "b"}), RuntimeError);
}

TEST_F(LlmServiceTest, CopiesShareTheConnection) {
  LlmServiceClient original = client();
  LlmServiceClient copy = original;
  EXPECT_EQ(copy.chat.completions.create("gpt-4o-mini", one_message()).choices.size(), 1u);
  EXPECT_EQ(copy.options().base_url, server_.url("/v1"));
}

TEST_F(LlmServiceTest, ContextKeyIsPreferredToTheHostKey) {
  host::Settings settings;
  settings.set("OPENAI_API_KEY", "sk-host");
  settings.set("OPENAI_BASE_URL", server_.url("/v1"));
  // Both keys lead to the same server, so only the authorization header tells which one was used.
  get_chatwire(std::nullopt, settings, options_)->chat.completions.create("gpt-4o-mini", one_message());
  EXPECT_EQ(last_auth_, "Bearer sk-host");
  Record ctx = {{"openai_api_key", "sk-ctx"}, {"openai_base_url", server_.url("/v1")}};
  get_chatwire(ctx, settings, options_)->chat.completions.create("gpt-4o-mini", one_message());
  EXPECT_EQ(last_auth_, "Bearer sk-ctx");
}

TEST_F(LlmServiceTest, OperationsUseTheCallsContext) {
  host::Session session;
  Record ctx = {{"openai_api_key", "sk-ctx"}, {"openai_base_url", server_.url("/v1")}};
  Record args = {{"model", "gpt-4o-mini"}, {"messages", one_message()}, {"max_tokens", 20}, {"ctx", ctx}};
  EXPECT_EQ(host::call("chatwire", "chat_completions_create", args, session), "  \"promotes plural nouns\"  ");
  EXPECT_EQ(last_auth_, "Bearer sk-ctx");
  Record embed_args = {{"model", "text-embedding-3-large"}, {"input", {"a", "b"}}, {"ctx", ctx}};
  // The sign of the zero does not matter here, as -0.0 and 0.0 compare equal.
  EXPECT_EQ(host::call("chatwire", "embeddings_create", embed_args, session), Record::parse("[[0.5, -0.0], [1.5, -1.0]]"));
  args.erase("ctx");
  // Neither the call nor the session has a context now, so no key is found and client_for raises.
  EXPECT_THROW(host::call("chatwire", "chat_completions_create", args, session), RuntimeError);
  session.ctx = ctx;  // the session's context serves when the call carries none
  EXPECT_NO_THROW(host::call("chatwire", "chat_completions_create", args, session));
}

TEST(GetChatwire, KeySources) {
  host::Settings none;
  EXPECT_FALSE(get_chatwire(std::nullopt, none).has_value());
  // The sync service's key is not an LLM key.
  Record sync_only = {{"session_id", "s1"}, {"api_key", "sync-key"}, {"base_url", "http://sync"}};
  EXPECT_FALSE(get_chatwire(sync_only, none).has_value());

  host::Settings host_key;
  host_key.set("OPENAI_API_KEY", "sk-host");
  auto from_host = get_chatwire(sync_only, host_key);
  ASSERT_TRUE(from_host.has_value());
  EXPECT_EQ(from_host->options().base_url, DEFAULT_BASE_URL);

  host_key.set("OPENAI_BASE_URL", "http://localhost:8000/v1/");
  EXPECT_EQ(get_chatwire(std::nullopt, host_key)->options().base_url, "http://localhost:8000/v1");

  // A context address without a context key is ignored: the host's key stays with its service.
  Record redirect_only = {{"openai_base_url", "http://elsewhere/v1"}};
  // Accepting this address would send the host's key to a service named by the caller.
  EXPECT_EQ(get_chatwire(redirect_only, host_key)->options().base_url, "http://localhost:8000/v1");

  Record own = {{"openai_api_key", "sk-ctx"}, {"openai_base_url", "http://ctx-service/v1"}};
  EXPECT_EQ(get_chatwire(own, none)->options().base_url, "http://ctx-service/v1");
  Record empty_key = {{"openai_api_key", ""}};
  EXPECT_FALSE(get_chatwire(empty_key, none).has_value());
}

}  // namespace
}  // namespace tarnix::compute::chatwire
