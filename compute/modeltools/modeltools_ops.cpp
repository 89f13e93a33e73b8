// info {model} | tokenize {model, text, bos=true} | logits {model, text, top=10}
// generate {model, text, max_new_tokens=32, greedy=false, temperature=1.0} | format_chat {model, text}
#include "compute/keelyard/keelyard.h"
#include "compute/modeltools/modeltools.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::compute::modeltools {

TARNIX_SIGNATURE(modeltools, info, "Shape, weights and tokenizer of a model folder", {"model", text});
// configure comes before the call because info may resolve a name through the model service, which
// uses the session's hub settings. The other operations here keep the same order for the same
// reason.
TARNIX_OPERATION(modeltools, info, (const Record& args, host::Session& s) {
  keelyard::configure(s.settings);
  return info(host::string_arg(args, "model"));
});

TARNIX_SIGNATURE(modeltools, tokenize, "Token ids of a text", {"model", text}, {"text", text},
                 {"bos", boolean, true});
// The default for bos stands both in the signature and in bool_arg; change the two together, or
// the declared default and the one used here will differ.
TARNIX_OPERATION(modeltools, tokenize, (const Record& args, host::Session& s) {
  keelyard::configure(s.settings);
  return tokenize(host::string_arg(args, "model"), host::string_arg(args, "text"), host::bool_arg(args, "bos", true));
});

TARNIX_SIGNATURE(modeltools, logits, "Largest logits at the last position of a text", {"model", text},
                 {"text", text}, {"top", integer, 10});
// The range of top is not checked here: a negative value reaches logits, which throws ValueError
// before loading the model.
TARNIX_OPERATION(modeltools, logits, (const Record& args, host::Session& s) {
  keelyard::configure(s.settings);
  return logits(host::string_arg(args, "model"), host::string_arg(args, "text"), host::int_arg(args, "top", 10));
});

TARNIX_SIGNATURE(modeltools, generate, "A text followed by its continuation", {"model", text}, {"text", text},
                 {"max_new_tokens", integer, 32}, {"greedy", boolean, false}, {"temperature", number, 1.0});
// greedy is passed on as given and turned into do_sample = !greedy inside generate. The text is
// wrapped in a Record, so callers get a JSON string to parse, not bare text.
TARNIX_OPERATION(modeltools, generate, (const Record& args, host::Session& s) {
  keelyard::configure(s.settings);
  return Record(generate(host::string_arg(args, "model"), host::string_arg(args, "text"),
                         host::int_arg(args, "max_new_tokens", 32), host::bool_arg(args, "greedy", false),
                         host::double_arg(args, "temperature", 1.0)));
});

TARNIX_SIGNATURE(modeltools, format_chat, "A text as one user message in the chat template", {"model", text},
                 {"text", text});
TARNIX_OPERATION(modeltools, format_chat, (const Record& args, host::Session& s) {
  keelyard::configure(s.settings);
  return Record(format_chat(host::string_arg(args, "model"), host::string_arg(args, "text")));
});

}  // namespace tarnix::compute::modeltools
