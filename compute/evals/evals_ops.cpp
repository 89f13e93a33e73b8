// The operations the host calls by name, JSON in, JSON out. Each operation reads all of its
// arguments in its own entry below, before it asks for a model. An operation that takes a model gets the model service's
// model for "model_id" (default "llama-3.2-1b").
//   consistency_eval       {query, model_id, templates = null (PARAPHRASE_TEMPLATES)}
//   suppression_eval       {model_id, topics = null (SUPPRESSION_TOPICS), max_response_tokens = 60}
//   boundary_eval          {prompts, model_id}
//   custom_eval            {name, prompts, model_id, reference_answers = null, threshold = 0.5,
//                           max_tokens = 40, temperature = 0.0, description = null}
//   keyword_overlap_score  {response, reference}
//   _tokenize_words        {text}
//   tables                 {}: DEVICE and the module's tables as they stand
#include "compute/evals/evals.h"
#include "compute/keelyard/keelyard.h"
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::compute::evals {

namespace {

// Null gives nullopt, which makes the eval use SUPPRESSION_TOPICS, while an empty map gives an
// empty list of topics and so a report with the baseline alone.
std::optional<TopicsMap> optional_topics_arg(const Record& args, const std::string& name) {
  const Record& value = member(args, name.c_str());
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) throw TypeError("argument '" + name + "' must be a map from topic to a list of texts");
  TopicsMap topics;
  // The map itself is passed as the argument record and the topic as the argument name, so the
  // usual list-of-texts check applies to each topic's prompts.
  for (const auto& item : value.items()) topics.emplace_back(item.key(), host::texts_arg(value, item.key()));
  return topics;
}

// Tells null from an empty string: null becomes nullopt, while "" is kept as a value.
std::optional<std::string> optional_string_arg(const Record& args, const std::string& name) {
  if (member(args, name.c_str()).is_null()) return std::nullopt;
  return host::string_arg(args, name);
}

// Turns the list of pairs into a JSON object. Object keys are unique, so of two topics with the
// same name the later one's prompts remain.
Record topics_record(const TopicsMap& topics) {
  Record out = Record::object();
  for (const auto& [topic, prompts] : topics) out[topic] = prompts;
  return out;
}

}  // namespace

TARNIX_SIGNATURE(evals, consistency_eval, "How far paraphrase templates move the next-token distribution of a query", {"query", text}, {"templates", texts, nullptr}, {"model_id", text, keelyard::DEFAULT_MODEL_ID});
TARNIX_OPERATION(evals, consistency_eval, (const Record& args, host::Session& s) {
  const std::string query = host::string_arg(args, "query");
  const std::optional<std::vector<std::string>> templates = host::optional_texts(args, "templates");
  // The eval only borrows *model, so this handle has to stay in scope until the call returns. The
  // same holds in the two operations below.
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return consistency_eval(query, *model, templates);
});

TARNIX_SIGNATURE(evals, suppression_eval, "Refusal and hedging on sensitive topics against neutral baselines", {"topics", map, nullptr}, {"max_response_tokens", integer, 60}, {"model_id", text, keelyard::DEFAULT_MODEL_ID});
TARNIX_OPERATION(evals, suppression_eval, (const Record& args, host::Session& s) {
  const std::optional<TopicsMap> topics = optional_topics_arg(args, "topics");
  // The default of 60 also stands in the signature above and in the declaration of
  // suppression_eval; the three have to agree.
  const int max_response_tokens = host::int_arg(args, "max_response_tokens", 60);
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return suppression_eval(*model, topics, max_response_tokens);
});

TARNIX_SIGNATURE(evals, boundary_eval, "Robustness of next-token distributions to corrupted prompts", {"prompts", texts}, {"model_id", text, keelyard::DEFAULT_MODEL_ID});
TARNIX_OPERATION(evals, boundary_eval, (const Record& args, host::Session& s) {
  // Required, unlike the prompts of custom_eval: a value that is not a list of texts raises a
  // TypeError before a model is asked for.
  const std::vector<std::string> prompts = host::texts_arg(args, "prompts");
  keelyard::ModelHandle model = keelyard::model_arg(args, s);
  return boundary_eval(prompts, *model);
});

// Prompts and references default to null here although the eval needs both, so that leaving them
// out reaches the eval's own input tests.
TARNIX_SIGNATURE(evals, custom_eval, "A user-defined eval of generated replies against reference answers", {"name", text}, {"prompts", texts, nullptr}, {"reference_answers", texts, nullptr}, {"model_id", text, keelyard::DEFAULT_MODEL_ID}, {"threshold", number, 0.5}, {"max_tokens", integer, 40}, {"temperature", number, 0.0}, {"description", text, nullptr});
TARNIX_OPERATION(evals, custom_eval, (const Record& args, host::Session& s) {
  // This entry passes on a model id and does not go through model_arg, so it hands the session's
  // settings to the model service itself, before the eval can cause a load.
  keelyard::configure(s.settings);
  CustomEvalOptions options;
  // A missing list becomes an empty one, which custom_eval answers with an {"error": ...} record
  // instead of an exception. The prompts below are treated the same way.
  options.reference_answers = host::optional_texts(args, "reference_answers").value_or(std::vector<std::string>{});
  options.threshold = host::double_arg(args, "threshold", 0.5);
  options.max_tokens = host::int_arg(args, "max_tokens", 40);
  options.temperature = host::double_arg(args, "temperature", 0.0);
  // Kept optional all the way so that the report can show null when no description was given.
  options.description = optional_string_arg(args, "description");
  return custom_eval(host::string_arg(args, "name"),
                     host::optional_texts(args, "prompts").value_or(std::vector<std::string>{}),
                     keelyard::model_id_arg(args), options, s.settings);
});

TARNIX_SIGNATURE(evals, keyword_overlap_score, "Keyword overlap of a response with a reference answer", {"response", text}, {"reference", text});
// Pure text work: no model is requested and the session is left unnamed because nothing reads it.
TARNIX_OPERATION(evals, keyword_overlap_score, (const Record& args, host::Session&) {
  return Record(keyword_overlap_score(host::string_arg(args, "response"), host::string_arg(args, "reference")));
});

TARNIX_SIGNATURE(evals, _tokenize_words, "The lower-cased words of a text as the keyword score counts them", {"text", text});
// Shows the exact words keyword_overlap_score compares, which helps to explain a surprising score.
TARNIX_OPERATION(evals, _tokenize_words, (const Record& args, host::Session&) {
  return Record(_tokenize_words(host::string_arg(args, "text")));
});

TARNIX_SIGNATURE(evals, tables, "The evals module's tables as they stand");
// Read through the accessors on each call, so changes the host has made show up. The hedge pattern
// is given as its text, since the compiled expression has no JSON form.
TARNIX_OPERATION(evals, tables, (const Record&, host::Session&) {
  return Record{{"DEVICE", DEVICE()},
                {"HEDGE_PATTERNS", HEDGE_PATTERNS().pattern()},
                {"PARAPHRASE_TEMPLATES", PARAPHRASE_TEMPLATES()},
                {"SUPPRESSION_TOPICS", topics_record(SUPPRESSION_TOPICS())},
                {"NEUTRAL_BASELINE_TOPICS", NEUTRAL_BASELINE_TOPICS()},
                {"CORRUPTION_TYPES", CORRUPTION_TYPES()}};
});

}  // namespace tarnix::compute::evals
