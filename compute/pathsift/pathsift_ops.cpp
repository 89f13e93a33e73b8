// DEVICE, DTYPE {}: "cpu" or "cuda", "float32" or "bfloat16"; _format_prompt {prompt, model_id};
// run_chat, stream_chat (the list of its pieces) {prompt, model_id, max_new_tokens = 200,
// temperature = 0.7}; run_trace {prompt, target_token, model_id, noise_scale = 3.0,
// n_noise_runs = 10}; run_prompt_attribution {prompt, response, prompt_tokens, response_tokens,
// sig_prompt_tis, sig_response_tis, model_id, noise_scale = 3.0, n_noise_runs = 5};
// run_logit_lens {prompt, model_id, top_k = 5}. model_id defaults to "llama-3.2-1b".
#include <type_traits>

#include "compute/keelyard/keelyard.h"
#include "compute/pathsift/pathsift.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::compute::pathsift {

namespace {

// Used by the operations whose pathsift function fetches the model by id. It hands the session's
// settings to the model service and returns the id alone, whereas _format_prompt needs a loaded
// model and goes through keelyard::model_arg.
std::string model_id(const Record& args, host::Session& s) {
  // The pathsift functions get no session, so the settings must reach the service before they run.
  // As model_id is called inside an argument list, it is finished before the function is entered,
  // whatever order the arguments are evaluated in.
  keelyard::configure(s.settings);
  return keelyard::model_id_arg(args);
}

}  // namespace

TARNIX_SIGNATURE(pathsift, DEVICE, "The device of the chat generators' token ids: \"cuda\" or \"cpu\"");
TARNIX_OPERATION(pathsift, DEVICE, (const Record&, host::Session&) { return Record(DEVICE()); });

TARNIX_SIGNATURE(pathsift, DTYPE, "The number type fine-tuned models are built in: \"bfloat16\" or \"float32\"");
TARNIX_OPERATION(pathsift, DTYPE, (const Record&, host::Session&) {
  // A torch::Dtype has no JSON form, so it is reported by name; bfloat16 and float32 are the two
  // values DTYPE can have.
  return Record(DTYPE() == torch::kBFloat16 ? "bfloat16" : "float32");
});

TARNIX_SIGNATURE(pathsift, _format_prompt, "The prompt as the chat generators hand it to the model", {"prompt", text},
                 {"model_id", text, keelyard::DEFAULT_MODEL_ID});
TARNIX_OPERATION(pathsift, _format_prompt, (const Record& args, host::Session& s) {
  // The local handle keeps the model alive while _format_prompt works on a plain reference to it.
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return Record(_format_prompt(*model, host::string_arg(args, "prompt")));
});

TARNIX_SIGNATURE(pathsift, run_chat, "A chat reply of the local model to one user prompt", {"prompt", text},
                 {"model_id", text, keelyard::DEFAULT_MODEL_ID}, {"max_new_tokens", integer, 200},
                 {"temperature", number, 0.7});
TARNIX_OPERATION(pathsift, run_chat, (const Record& args, host::Session& s) {
  // The fallbacks 200 and 0.7 stand in the signature above as well as here, and again for
  // stream_chat, so a changed default has to be changed in each place.
  return Record(run_chat(host::string_arg(args, "prompt"), model_id(args, s), host::int_arg(args, "max_new_tokens", 200),
                         host::double_arg(args, "temperature", 0.7)));
});

TARNIX_SIGNATURE(pathsift, stream_chat, "A chat reply as the list of its streamed pieces", {"prompt", text},
                 {"model_id", text, keelyard::DEFAULT_MODEL_ID}, {"max_new_tokens", integer, 200},
                 {"temperature", number, 0.7});
TARNIX_OPERATION(pathsift, stream_chat, (const Record& args, host::Session& s) {
  // Starting from an array makes a reply without pieces come back as [].
  Record pieces = Record::array();
  // The range expression keeps the stream itself alive for the whole loop, but the strings made
  // for its arguments may be gone before the first piece is requested. This works because
  // ChatStream stores the prompt and the model id as strings of its own. Model work happens as the
  // loop asks for pieces, so an error in the middle leaves the operation without returning the
  // pieces gathered so far.
  for (const std::string& piece : stream_chat(host::string_arg(args, "prompt"), model_id(args, s),
                                              host::int_arg(args, "max_new_tokens", 200),
                                              host::double_arg(args, "temperature", 0.7)))
    pieces.push_back(piece);
  return pieces;
});

TARNIX_SIGNATURE(pathsift, run_trace, "Noise-and-restore tracing: which layers carry the target token",
                 {"prompt", text}, {"target_token", text}, {"model_id", text, keelyard::DEFAULT_MODEL_ID},
                 {"noise_scale", number, 3.0}, {"n_noise_runs", integer, 10});
TARNIX_OPERATION(pathsift, run_trace, (const Record& args, host::Session& s) {
  // target_token is passed on with its blanks: a leading blank is part of the text whose first
  // token is traced.
  return run_trace(host::string_arg(args, "prompt"), host::string_arg(args, "target_token"), model_id(args, s),
                   host::double_arg(args, "noise_scale", 3.0), host::int_arg(args, "n_noise_runs", 10));
});

TARNIX_SIGNATURE(pathsift, run_prompt_attribution, "Which prompt words drive which response words",
                 {"prompt", text}, {"response", text}, {"prompt_tokens", texts}, {"response_tokens", texts},
                 {"sig_prompt_tis", integers}, {"sig_response_tis", integers},
                 {"model_id", text, keelyard::DEFAULT_MODEL_ID}, {"noise_scale", number, 3.0},
                 {"n_noise_runs", integer, 5});
TARNIX_OPERATION(pathsift, run_prompt_attribution, (const Record& args, host::Session& s) {
  // The index lists must hold integers: ["0"] ends in a TypeError and is not converted. The
  // default of 5 noise runs differs from the 10 of run_trace.
  return run_prompt_attribution(
      host::string_arg(args, "prompt"), host::string_arg(args, "response"),
      host::texts_arg(args, "prompt_tokens"), host::texts_arg(args, "response_tokens"),
      host::integers_arg(args, "sig_prompt_tis"),
      host::integers_arg(args, "sig_response_tis"), model_id(args, s),
      host::double_arg(args, "noise_scale", 3.0), host::int_arg(args, "n_noise_runs", 5));
});

TARNIX_SIGNATURE(pathsift, run_logit_lens, "Top next tokens read from each layer's residual stream",
                 {"prompt", text}, {"model_id", text, keelyard::DEFAULT_MODEL_ID}, {"top_k", integer, 5});
TARNIX_OPERATION(pathsift, run_logit_lens, (const Record& args, host::Session& s) {
  // top_k goes on unchecked, so a value LibTorch cannot take, such as one above the vocabulary
  // size, comes back as LibTorch's error.
  return run_logit_lens(host::string_arg(args, "prompt"), model_id(args, s), host::int_arg(args, "top_k", 5));
});

}  // namespace tarnix::compute::pathsift
