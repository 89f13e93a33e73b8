// Keyword overlap and the custom eval.
#include <torch/torch.h>

#include <algorithm>
#include <set>

#include "compute/evals/evals.h"
#include "compute/evals/evals_internal.h"
#include "compute/keelyard/keelyard.h"
#include "core/diag.h"
#include "core/hash.h"
#include "core/numbers.h"
#include "host/module.h"

namespace tarnix::compute::evals {

namespace {

// The limit is also written out in the message of input_error, so the two have to change together.
constexpr std::size_t MAX_PROMPTS = 50;

// The ranges are ASCII and independent of the locale. Bytes of multi-byte UTF-8 characters fail
// the test and split words, so "café" yields "caf". The apostrophe counts as a word byte, which
// keeps "don't" in one piece.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'';
}

Record error_record(const std::string& message) { return Record{{"error", message}}; }

// The first failing input test, in the documented order.
std::optional<std::string> input_error(const std::vector<std::string>& prompts,
                                       const std::vector<std::string>& references) {
  // A nullopt result guarantees at least one prompt and one reference per prompt; custom_eval
  // relies on both when it indexes references[i] and divides by prompts.size(). Missing references
  // are tested before the lengths, so three prompts with no references get the "required" message
  // and not the mismatch one.
  if (prompts.empty()) return "prompts list cannot be empty";
  if (prompts.size() > MAX_PROMPTS) return "max 50 prompts per custom eval run";
  if (references.empty()) return "reference_answers required (one per prompt)";
  if (references.size() != prompts.size())
    return "reference_answers length (" + std::to_string(references.size()) + ") must match prompts (" +
           std::to_string(prompts.size()) + ")";
  return std::nullopt;
}

// What both scoring branches return. On the embedding branch there is no reply, so response holds
// a short text naming the vector's dimension.
struct Scored {
  std::string response;
  double score = 0.0;
};

// embed_lumscope's operation takes its model from the service by id: the id of the model the
// service holds hands it that very model, whatever id the caller named.
torch::Tensor embedding_of(const host::Operation& encode_embeddings, const std::string& text,
                           const std::string& held_id, host::Session& session) {
  // The operation works on a list of texts, so a single text goes in as a list of one and its
  // vector is read back from position 0.
  Record vectors = encode_embeddings({{"texts", Record::array({text})}, {"model_id", held_id}}, session);
  return torch::tensor(vectors.at(0).get<std::vector<float>>());
}

Scored embedding_score(const std::string& prompt, const std::string& reference, const std::string& model_id,
                       host::Session& session) {
  const host::Operation& encode_embeddings = host::load_module("embed_lumscope").at("encode_embeddings");
  keelyard::ModelHandle model = keelyard::get_loaded_model();
  // model_id matters here just when the service holds nothing. A model that is already held is
  // used even if its id differs, which is why the id is read back after this step and not taken
  // from the caller.
  if (!model) model = keelyard::load_model(model_id);
  const std::string held_id = keelyard::loaded_model_id().value();
  const torch::Tensor prompt_vector = embedding_of(encode_embeddings, prompt, held_id, session);
  const torch::Tensor reference_vector = embedding_of(encode_embeddings, reference, held_id, session);
  // This is a plain dot product, equal to the cosine similarity when both vectors have unit
  // length. A negative product such as -0.12 becomes 0.0 and one above 1 becomes 1.0, which keeps
  // the score on the same 0 to 1 scale as keyword overlap.
  const double raw = round_places(torch::matmul(prompt_vector, reference_vector).item<double>(), 4);
  return {"[embedding, dim=" + std::to_string(prompt_vector.size(0)) + "]", round_places(std::clamp(raw, 0.0, 1.0), 4)};
}

Scored generation_score(const host::Operation& run_chat, const std::string& prompt, const std::string& reference,
                        const std::string& model_id, const CustomEvalOptions& options, host::Session& session) {
  Record reply = run_chat({{"prompt", prompt},
                           {"model_id", model_id},
                           {"max_new_tokens", options.max_tokens},
                           {"temperature", options.temperature}},
                          session);
  std::string response = reply.get<std::string>();
  // The score is computed before the return statement moves response away; scoring inside that
  // statement after the move would read an emptied string.
  const double score = keyword_overlap_score(response, reference);
  return {std::move(response), score};
}

}  // namespace

// Collects word bytes in current and closes the word at the first byte that is not one. "Don't
// PANIC, 42!" gives "don't", "panic" and "42"; a run of separators adds no empty words.
std::vector<std::string> _tokenize_words(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    if (is_word_byte(c)) {
      current += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts.
      current.clear();
    }
  }
  // A text that ends inside a word has no separator to close it.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Measures recall of the reference: extra words in the response cost nothing, and word order is
// ignored. With reference "the cat and the dog" and response "The dog", both "the" and "dog" are
// found, so 3 of 5 words give 0.6.
double keyword_overlap_score(const std::string& response, const std::string& reference) {
  const std::vector<std::string> ref = _tokenize_words(reference);
  // Returning here also keeps the division below from being 0 / 0.
  if (ref.empty()) return 1.0;
  const std::vector<std::string> words = _tokenize_words(response);
  const std::set<std::string> present(words.begin(), words.end());
  const auto hits = std::count_if(ref.begin(), ref.end(), [&](const std::string& w) { return present.count(w) > 0; });
  return round_places(static_cast<double>(hits) / static_cast<double>(ref.size()), 4);
}

Record custom_eval(const std::string& name, const std::vector<std::string>& prompts, const std::string& model_id,
                   const CustomEvalOptions& options, const host::Settings& settings) {
  // The lookup is made for embedding models too, although generation_score is the one place that
  // calls the operation.
  const host::Operation& run_chat = host::load_module("pathsift").at("run_chat");
  const std::vector<std::string>& references = options.reference_answers;
  if (auto message = input_error(prompts, references)) return error_record(*message);

  host::Session session;
  session.settings = settings;
  Record results = Record::array();
  std::vector<double> scores;
  std::size_t passed_count = 0;
  Progress progress("custom_eval: prompt", static_cast<std::int64_t>(prompts.size()));
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    std::optional<Scored> scored;
    std::string note;
    // Each prompt is scored under its own try, so one failure becomes a note and the remaining
    // prompts still run. The is_embedding_model call is inside as well, so an error from it is
    // also recorded per prompt.
    try {
      scored = keelyard::is_embedding_model(model_id)
                   ? embedding_score(prompts[i], references[i], model_id, session)
                   : generation_score(run_chat, prompts[i], references[i], model_id, options, session);
    } catch (const std::exception& e) {
      note = e.what();
    }
    progress.step();
    if (scored) {
      // The comparison uses the score already rounded to 4 places, and equality passes: an overlap
      // of 0.49996 is stored as 0.5 and meets a threshold of 0.5.
      const bool passed = scored->score >= options.threshold;
      passed_count += passed ? 1 : 0;
      scores.push_back(scored->score);
      results.push_back(Record{
          {"prompt", prompts[i]}, {"response", scored->response}, {"score", scored->score}, {"passed", passed}});
    } else {
      // A failed prompt stays in the mean as 0.0 and is marked as not passed even when the
      // threshold is 0.0, where a real score of 0.0 would pass.
      scores.push_back(0.0);
      results.push_back(Record{{"prompt", prompts[i]}, {"response", ""}, {"score", 0.0}, {"passed", false}, {"note", note}});
    }
  }
  const double mean_score = internal::mean_or_zero(scores);
  // The divisor is the number of prompts, failures included. Scores of 0.8 and 0.6 plus one
  // failure, at threshold 0.5, give a pass_rate of 0.6667 and a mean_score of 0.4667.
  const double pass_rate = static_cast<double>(passed_count) / static_cast<double>(prompts.size());
  internal::wait_for_device();

  std::string id = uuid4();
  const std::int64_t created_at = now_millis();
  // The two aggregates are rounded here, after averaging; threshold and temperature are reported
  // as given. Without a description the key is still present, with an empty Record as its value.
  return Record{{"id", std::move(id)},
                {"name", name},
                {"description", options.description ? Record(*options.description) : Record()},
                {"scorer_type", "semantic_similarity"},
                {"model_id", model_id},
                {"temperature", options.temperature},
                {"prompts", std::move(results)},
                {"pass_rate", round_places(pass_rate, 4)},
                {"mean_score", round_places(mean_score, 4)},
                {"threshold", options.threshold},
                {"created_at", created_at}};
}

}  // namespace tarnix::compute::evals
