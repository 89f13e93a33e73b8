// encode_embeddings {texts, model_id = "llama-3.2-1b"} -> one list of floats per text, with the
// model service's model for model_id.
#include "compute/embed_lumscope/embed_lumscope.h"
#include "compute/keelyard/keelyard.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"
#include "runtime/hooked_transformer.h"

namespace tarnix::compute::embed_lumscope {

TARNIX_SIGNATURE(embed_lumscope, encode_embeddings, "One embedding vector per text", {"texts", texts},
                 {"model_id", text, keelyard::DEFAULT_MODEL_ID});
TARNIX_OPERATION(embed_lumscope, encode_embeddings, (const Record& args, host::Session& s) {
  const Record& texts = host::required(args, "texts");
  // Only the outer list is checked here; the elements become strings in the get call below.
  if (!texts.is_array()) throw TypeError("argument 'texts' must be a list of texts");
  auto model = keelyard::model_arg(args, s);
  Record out = Record::array();
  // All texts are embedded before the first row is built, so an empty text raises its error with
  // nothing half converted.
  for (const auto& vector : encode_embeddings(texts.get<std::vector<std::string>>(), keelyard::model_id_arg(args),
                                              model->tokenizer(), *model)) {
    // This accessor needs a 1-D float32 tensor in CPU memory, which is what the last step of
    // embed_one yields. A change of dtype or device there breaks this loop.
    auto values = vector.accessor<float, 1>();
    Record row = Record::array();
    for (std::int64_t i = 0; i < values.size(0); ++i) row.push_back(values[i]);
    out.push_back(std::move(row));
  }
  return out;
});

}  // namespace tarnix::compute::embed_lumscope
