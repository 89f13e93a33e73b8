// tarnix model info|tokenize|logits|generate|format-chat DIR ...: the model tools of the
// modeltools plug-in (LibTorch stays out of this binary). DIR is a Hugging Face folder or a
// model id that the model service resolves.
#include "apps/tarnix/commands.h"

namespace tarnix::cli {

namespace {

struct ModelOptions {
  std::string model, text;
  bool no_bos = false, greedy = false;
  int top = 10, max_new_tokens = 32;
};

// CLI11's own range check prints the largest double in full.
const CLI::Validator non_negative(
    [](std::string& value) -> std::string {
      return !value.empty() && value[0] == '-' ? "must be 0 or more, not " + value : "";
    },
    "0 or more");

void add_model_commands(CLI::App& app, Invocation& inv) {
  static ModelOptions o;
  auto* model = app.add_subcommand("model", "Look at a model folder: config, tokenizer, logits, generation");
  model->require_subcommand(1);

  // Each subcommand calls one operation with the arguments its options fill in.
  auto add = [&](const char* name, const char* help, bool takes_text, const char* op, auto make_args) {
    auto* sub = model->add_subcommand(name, help);
    sub->add_option("DIR", o.model, "Hugging Face model folder or model id")->required();
    if (takes_text) sub->add_option("TEXT", o.text, "Input text")->required();
    add_pretty_flag(*sub, inv);
    sub->callback([&inv, op, make_args] {
      inv.action = [&inv, op, make_args]() -> std::optional<Record> {
        Record args = make_args();
        args["model"] = o.model;
        return host::call("modeltools", op, args, inv.session);
      };
    });
    return sub;
  };

  add("info", "Shape, weights and tokenizer of a model", false, "info", [] { return Record::object(); });
  auto* tokenize = add("tokenize", "Token ids of TEXT as a JSON list (BOS first)", true, "tokenize",
                       [] { return Record{{"text", o.text}, {"bos", !o.no_bos}}; });
  tokenize->add_flag("--no-bos", o.no_bos, "Leave out the beginning-of-sequence token");
  auto* logits = add("logits", "Top logits at the last position of TEXT", true, "logits",
                     [] { return Record{{"text", o.text}, {"top", o.top}}; });
  logits->add_option("--top", o.top, "How many of the largest logits")
      ->capture_default_str()
      ->check(non_negative);
  auto* generate = add("generate", "TEXT followed by its continuation", true, "generate", [] {
    return Record{{"text", o.text}, {"max_new_tokens", o.max_new_tokens}, {"greedy", o.greedy}};
  });
  generate->add_option("--max-new-tokens", o.max_new_tokens, "Most tokens to add")
      ->capture_default_str()
      ->check(non_negative);
  generate->add_flag("--greedy", o.greedy, "Take the most likely token instead of sampling");
  add("format-chat", "TEXT as one user message in the chat template, with the generation prompt", true,
      "format_chat", [] { return Record{{"text", o.text}}; });
}

}  // namespace

TARNIX_CLI_COMMANDS(add_model_commands);

}  // namespace tarnix::cli
