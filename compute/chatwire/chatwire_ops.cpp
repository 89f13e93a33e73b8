// chat_completions_create {model, messages, max_tokens?, temperature?} -> the first choice's text
// embeddings_create {model, input: [text, ...]} -> one list of floats per input
// Both use the client of client_arg: the call's "ctx" or the session's ToolContext.
#include "compute/chatwire/chatwire.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::compute::chatwire {

namespace {

// Turns an empty answer from client_arg into a RuntimeError, so both operations can use the result
// without a check. Returning by value is cheap because copies share one connection setting.
LlmServiceClient client_for(const Record& args, const host::Session& s) {
  auto client = client_arg(args, s);
  if (!client) throw RuntimeError("no LLM service configured: set OPENAI_API_KEY (and OPENAI_BASE_URL for another service)");
  return *client;
}

// An absent argument and an explicit null both give nothing, which keeps the field out of the
// request. A given 0 is a real value and is passed on.
std::optional<double> optional_number(const Record& args, const std::string& name) {
  if (!args.contains(name) || args[name].is_null()) return std::nullopt;
  return host::double_arg(args, name, 0.0);
}

}  // namespace

TARNIX_SIGNATURE(chatwire, chat_completions_create, "The first reply of the LLM service to a list of chat messages",
                 {"model", text}, {"messages", list}, {"max_tokens", integer, nullptr},
                 {"temperature", number, nullptr}, {"ctx", map, nullptr});
TARNIX_OPERATION(chatwire, chat_completions_create, (const Record& args, host::Session& s) {
  auto reply = client_for(args, s).chat.completions.create(host::string_arg(args, "model"), host::required(args, "messages"),
                                                     host::optional_int(args, "max_tokens"),
                                                     optional_number(args, "temperature"));
  // at(0) holds because create raises on a reply without choices; text() raises RuntimeError when
  // the first choice has no text.
  return Record(reply.choices.at(0).message.text());
});

TARNIX_SIGNATURE(chatwire, embeddings_create, "Embeddings of texts from the LLM service", {"model", text},
                 {"input", texts}, {"ctx", map, nullptr});
TARNIX_OPERATION(chatwire, embeddings_create, (const Record& args, host::Session& s) {
  const Record& input = host::required(args, "input");
  // Checked before the client is looked up, so a single text in place of a list gives a TypeError
  // even when no key is configured.
  if (!input.is_array()) throw TypeError("argument 'input' must be a list of texts");
  auto reply = client_for(args, s).embeddings.create(host::string_arg(args, "model"), input.get<std::vector<std::string>>());
  Record out = Record::array();
  // The items come back in input order, so the index can be dropped: list i belongs to input i.
  for (const auto& item : reply.data) out.push_back(item.embedding);
  return out;
});

}  // namespace tarnix::compute::chatwire
