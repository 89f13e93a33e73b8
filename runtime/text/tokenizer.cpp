/*
 * Loads the tokenizer documents into one shared state and then uses it to turn text into ids and
 * ids into text. Both factories go through build, which reads tokenizer.json before the configs,
 * because finding the ids of the configured bos and eos tokens needs the added tokens and the
 * model. Encoding cuts added tokens out of the text first, pre-tokenises and BPE-encodes the
 * stretches between them, and finally wraps the ids in the post-processor templates. Decoding
 * looks ids up in the same tables and undoes the byte mapping once all tokens are joined. The
 * readers are templates over the JSON type, so files and caller-supplied Records follow the same
 * rules.
 */
#include "runtime/text/tokenizer.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"
#include "core/files.h"
#include "core/unicode.h"
#include "runtime/text/added_tokens.h"
#include "runtime/text/bpe.h"
#include "runtime/text/byte_level.h"
#include "runtime/text/chat_template.h"
#include "runtime/text/pretokenize.h"

namespace tarnix::runtime {
namespace {

using added_tokens::AddedToken;
using pretokenize::Regex;
using pretokenize::SplitBehavior;

// One entry of a post-processor template: the encoded text itself, or fixed ids.
struct TemplatePiece {
  // When true, ids stays empty and encode inserts the ids of the text in this place.
  bool is_text = false;
  std::vector<std::int64_t> ids;
};
using Template = std::vector<TemplatePiece>;

// What loading fills in and encode and decode then only read. In both directions added tokens are
// looked up before the model's vocabulary, so an added token wins where the two overlap.
struct State {
  std::unique_ptr<bpe::Model> model;
  std::unique_ptr<added_tokens::Matcher> matcher;
  bpe::StringMap<std::int64_t> added_ids;                   // content -> id
  // Filled with emplace, as added_ids is, so if an id or a content occurs twice the first entry
  // stays.
  std::unordered_map<std::int64_t, std::string> added_text;  // id -> content
  std::unordered_set<std::int64_t> special_ids;
  pretokenize::PreTokenizer pre_tokenizer;
  std::vector<Template> templates;  // applied in order when special tokens are added
  bool byte_level_decoder = false;
  bool clean_up_spaces = false;
  // One past the largest id of the model and the added tokens together, not a count: ids may have
  // gaps.
  std::int64_t vocab_size = 0;
  std::optional<std::int64_t> bos_id;
  // Without repeats and in order of preference, since the first one is what eos_token_id returns.
  std::vector<std::int64_t> eos_ids;
  std::string bos_token;
  std::string eos_token;
  std::string padding_side = "right";
  std::string chat_template;
};

// ---- reading the documents (nlohmann::json from files, Record from callers) ----

template <class Json>
bool flag(const Json& spec, const char* key, bool fallback) {
  // A key that is absent and one that is null both give the fallback. A value of another type
  // makes get throw, which reading turns into a ValueError.
  auto it = spec.find(key);
  return it == spec.end() || it->is_null() ? fallback : it->template get<bool>();
}

template <class Json>
std::string type_of(const Json& spec) {
  // Empty when there is no type. read_model accepts that as BPE, while the other readers end in
  // unsupported.
  return spec.contains("type") ? spec.at("type").template get<std::string>() : std::string();
}

[[noreturn]] void unsupported(const std::string& what, const std::string& type) {
  throw ValueError("tokenizer.json: " + what + " \"" + type + "\" is not supported");
}

// A token given as its text or as an added-token map {"content": ...}.
template <class Json>
std::optional<std::string> token_text(const Json& config, const char* key) {
  // nullopt means that no token is configured, which read_configs keeps apart from a token whose
  // text is empty.
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (it->is_object()) return it->at("content").template get<std::string>();
  return it->template get<std::string>();
}

// Ids the tokenizer's tables are indexed by: below a small multiple of the entries that the file
// really holds, so that one hostile id cannot make a table of gigabytes. Real files number their
// tokens densely from 0.
std::int64_t id_space(std::size_t entries) { return 4 * static_cast<std::int64_t>(entries) + 1024; }

// Accepts 0 to id_space - 1. A value that is no integer is a TypeError from json_integer, rethrown
// here as a ValueError because the fault lies in the document and not in the caller's argument.
template <class Json>
std::int64_t token_id(const Json& value, const std::string& what, std::int64_t id_space) {
  try {
    return json_integer(value, "tokenizer.json: " + what, 0, id_space - 1);
  } catch (const TypeError& e) {
    throw ValueError(e.what());
  }
}

// Accepts the full 64-bit range, since these ids are stored and compared but size no table. A
// TypeError for a value such as 2.5 is not converted here, unlike in token_id.
template <class Json>
std::vector<std::int64_t> ids_of(const Json& value, const char* what) {  // a number or a list of numbers
  if (value.is_null()) return {};
  auto one = [&](const Json& id) { return json_integer(id, what, INT64_MIN, INT64_MAX); };
  if (!value.is_array()) return {one(value)};
  std::vector<std::int64_t> ids;
  for (const auto& id : value) ids.push_back(one(id));
  return ids;
}

// Merges come in two forms: "h e" and ["h", "e"]. The array form is not searched for blanks, so
// its parts may contain them.
template <class Json>
std::pair<std::string, std::string> merge_of(const Json& entry) {
  if (entry.is_array()) {
    if (entry.size() != 2) throw ValueError("tokenizer.json: a merge must have two parts: " + entry.dump());
    return {entry[0].template get<std::string>(), entry[1].template get<std::string>()};
  }
  auto text = entry.template get<std::string>();
  // Exactly one blank is required, since with more the cut would be ambiguous: "h e" gives {"h",
  // "e"}, while "h e l" has a second blank at index 3 and is rejected.
  auto space = text.find(' ');
  if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
    throw ValueError("tokenizer.json: a merge must be two tokens separated by one space: \"" + text + "\"");
  }
  return {text.substr(0, space), text.substr(space + 1)};
}

// Turns away the options that would change the ids before any table is read. Null, false, an empty
// string or a dropout of 0 count as switched off, because files often spell out unused options
// that way.
template <class Json>
std::unique_ptr<bpe::Model> read_model(const Json& model, std::int64_t id_space) {
  std::string type = type_of(model);
  if (!type.empty() && type != "BPE") unsupported("model type", type);
  if (flag(model, "byte_fallback", false)) unsupported("model option", "byte_fallback");
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    if (model.contains(key) && !model.at(key).is_null() && !model.at(key).template get<std::string>().empty()) {
      unsupported("model option", key);
    }
  }
  if (model.contains("dropout") && !model.at("dropout").is_null() && model.at("dropout").template get<double>() > 0) {
    unsupported("model option", "dropout");
  }
  std::vector<std::pair<std::string, std::int64_t>> vocab;
  const auto& entries = model.at("vocab");
  if (!entries.is_object()) throw ValueError("tokenizer.json: the model's vocab must be a map of token to id");
  vocab.reserve(entries.size());
  // Each id is checked against id_space here, before the model receives the vocabulary.
  for (auto it = entries.begin(); it != entries.end(); ++it)
    vocab.emplace_back(it.key(), token_id(it.value(), "vocab entry \"" + it.key() + "\"", id_space));
  // The order of the list is kept, because a merge's position decides its priority: earlier pairs
  // merge first. Without a "merges" key the list is simply empty.
  std::vector<std::pair<std::string, std::string>> merges;
  if (model.contains("merges")) {
    const auto& list = model.at("merges");
    merges.reserve(list.size());
    for (const auto& entry : list) merges.push_back(merge_of(entry));
  }
  bpe::Options options;
  options.unk_token = token_text(model, "unk_token");
  options.fuse_unk = flag(model, "fuse_unk", false);
  options.ignore_merges = flag(model, "ignore_merges", false);
  return std::make_unique<bpe::Model>(std::move(vocab), merges, std::move(options));
}

// Flattens nested Sequences by recursion into the one chain of steps that pre holds, so the order
// of the calls is the order in which the steps run. Null adds nothing.
template <class Json>
void add_pre_tokenizer(const Json& spec, pretokenize::PreTokenizer& pre) {
  if (spec.is_null()) return;
  std::string type = type_of(spec);
  if (type == "Sequence") {
    for (const auto& step : spec.at("pretokenizers")) add_pre_tokenizer(step, pre);
  } else if (type == "Split") {
    if (flag(spec, "invert", false)) unsupported("Split option", "invert");
    const auto& pattern = spec.at("pattern");
    // A "String" pattern is matched literally and a "Regex" one as a pattern. If neither key is
    // there, at throws and loading fails.
    bool literal = pattern.contains("String");
    auto source = pattern.at(literal ? "String" : "Regex").template get<std::string>();
    auto behavior = spec.at("behavior").template get<std::string>();
    if (behavior != "Isolated" && behavior != "Removed") unsupported("Split behavior", behavior);
    pre.add_split(std::make_shared<Regex>(source, literal),
                  behavior == "Isolated" ? SplitBehavior::Isolated : SplitBehavior::Removed);
  } else if (type == "ByteLevel") {
    // The three steps must stay in this order. The pattern has to see the blank added in front and
    // the original characters, and after the byte map a blank is a different character that " ?"
    // in the pattern no longer matches. All options left out count as true, except that none is
    // needed for the byte map itself.
    if (flag(spec, "add_prefix_space", true)) pre.add_prefix_space();
    if (flag(spec, "use_regex", true)) {
      // Compiled on first use and then shared by the tokenizers loaded through this instantiation,
      // which works because the chain holds it as a pointer to const.
      static const auto gpt2 = std::make_shared<Regex>(pretokenize::kGpt2Pattern, false);
      pre.add_split(gpt2, SplitBehavior::Isolated);
    }
    pre.add_byte_map();
  } else {
    unsupported("pre_tokenizer type", type);
  }
}

// Reads the template for one sequence; the one for pairs is not used. A template of "<s>" followed
// by sequence A becomes {false, {id of <s>}}, {true, {}}.
template <class Json>
Template read_template(const Json& spec) {
  const auto& specials = spec.at("special_tokens");
  Template out;
  for (const auto& piece : spec.at("single")) {
    if (piece.contains("Sequence")) {
      auto name = piece.at("Sequence").at("id").template get<std::string>();
      if (name != "A") throw ValueError("tokenizer.json: a single-sequence template can only hold sequence A");
      out.push_back({true, {}});
    } else {
      auto name = piece.at("SpecialToken").at("id").template get<std::string>();
      // Checked first so that the error can name the token instead of reporting a bare missing
      // key.
      if (!specials.contains(name)) {
        throw ValueError("tokenizer.json: template token \"" + name + "\" is missing from special_tokens");
      }
      // The ids come from special_tokens and not from the vocabulary, and one name may stand for
      // several ids.
      out.push_back({false, ids_of(specials.at(name).at("ids"), "tokenizer.json: template token ids")});
    }
  }
  return out;
}

// Nested Sequences are flattened as for the pre-tokenizer. Each template found is appended, and
// encode later applies them in that order.
template <class Json>
void add_post_processor(const Json& spec, std::vector<Template>& templates) {
  if (spec.is_null()) return;
  std::string type = type_of(spec);
  if (type == "Sequence") {
    for (const auto& step : spec.at("processors")) add_post_processor(step, templates);
  } else if (type == "TemplateProcessing") {
    templates.push_back(read_template(spec));
  } else if (type != "ByteLevel") {  // ByteLevel only trims offsets, which ids do not have
    unsupported("post_processor type", type);
  }
}

// With false, decode joins the token texts with blanks instead of turning them back into bytes.
template <class Json>
bool byte_level_decoder(const Json& spec) {
  if (spec.is_null()) return false;
  std::string type = type_of(spec);
  if (type != "ByteLevel") unsupported("decoder type", type);
  return true;
}

template <class Json>
void read_tokenizer_json(const Json& doc, State& s) {
  if (!doc.is_object() || !doc.contains("model")) throw ValueError("tokenizer.json has no \"model\"");
  if (doc.contains("normalizer") && !doc.at("normalizer").is_null()) {
    unsupported("normalizer type", type_of(doc.at("normalizer")));
  }
  // Const, so that both branches of the conditionals below have the same lvalue type: the
  // references then bind to the document and the vocabulary is not copied. It must outlive them,
  // hence a local variable.
  const Json no_tokens = Json::array();
  const Json& added_list = doc.contains("added_tokens") ? doc.at("added_tokens") : no_tokens;
  const Json& vocab = doc.at("model").contains("vocab") ? doc.at("model").at("vocab") : no_tokens;
  // Counts the entries before reading any id. With 265 vocabulary entries and 3 added tokens the
  // bound is 4 * 268 + 1024 = 2096, so ids 0 to 2095 are accepted.
  const std::int64_t ids = id_space(vocab.size() + added_list.size());
  s.model = read_model(doc.at("model"), ids);
  std::vector<AddedToken> added;
  for (const auto& entry : added_list) {
    AddedToken t;
    t.content = entry.at("content").template get<std::string>();
    t.id = token_id(entry.at("id"), "added token \"" + t.content + "\"", ids);
    t.special = flag(entry, "special", false);
    t.lstrip = flag(entry, "lstrip", false);
    t.rstrip = flag(entry, "rstrip", false);
    t.single_word = flag(entry, "single_word", false);
    // Defaults to the opposite of special, so special must be read first.
    t.normalized = flag(entry, "normalized", !t.special);
    s.added_ids.emplace(t.content, t.id);
    s.added_text.emplace(t.id, t.content);
    if (t.special) s.special_ids.insert(t.id);
    // The addition cannot overflow, because token_id has already bounded the id.
    s.vocab_size = std::max(s.vocab_size, t.id + 1);
    added.push_back(std::move(t));
  }
  // The matcher takes over the whole list, so it is built after the maps above have copied what
  // they need.
  s.matcher = std::make_unique<added_tokens::Matcher>(std::move(added));
  s.vocab_size = std::max(s.vocab_size, s.model->id_limit());
  if (doc.contains("pre_tokenizer")) add_pre_tokenizer(doc.at("pre_tokenizer"), s.pre_tokenizer);
  if (doc.contains("post_processor")) add_post_processor(doc.at("post_processor"), s.templates);
  if (doc.contains("decoder")) s.byte_level_decoder = byte_level_decoder(doc.at("decoder"));
}

// No template, or a list without one named "default", gives the empty string, which
// apply_chat_template treats as not set.
template <class Json>
std::string read_chat_template(const Json& config) {
  auto it = config.find("chat_template");
  if (it == config.end() || it->is_null()) return "";
  if (it->is_string()) return it->template get<std::string>();
  for (const auto& named : *it) {  // a list of named templates: the one named "default"
    if (named.at("name").template get<std::string>() == "default") {
      return named.at("template").template get<std::string>();
    }
  }
  return "";
}

// nullopt when neither the added tokens nor the model know the text.
std::optional<std::int64_t> id_of(const State& s, const std::string& token) {
  if (auto it = s.added_ids.find(token); it != s.added_ids.end()) return it->second;
  return s.model->token_to_id(token);
}

// Needs the added tokens and the model already in s. A config that is null, as for a file that
// does not exist, leaves the defaults in place.
template <class Json>
void read_configs(const Json& config, const Json& generation, State& s) {
  std::optional<std::string> bos, eos;
  if (config.is_object()) {
    bos = token_text(config, "bos_token");
    eos = token_text(config, "eos_token");
    s.chat_template = read_chat_template(config);
    s.clean_up_spaces = flag(config, "clean_up_tokenization_spaces", false);
    if (config.contains("padding_side") && !config.at("padding_side").is_null()) {
      s.padding_side = config.at("padding_side").template get<std::string>();
    }
  }
  if (s.padding_side != "left" && s.padding_side != "right") {
    throw ValueError("tokenizer_config.json: padding_side must be \"left\" or \"right\", not \"" + s.padding_side + "\"");
  }
  // The configured eos token first (it is eos_token_id), then the generation config's.
  if (bos) s.bos_id = id_of(s, *bos);
  if (eos) {
    if (auto id = id_of(s, *eos)) s.eos_ids.push_back(*id);
  }
  if (generation.is_object()) {
    // The id of the generation config counts only when no bos token is named, even if the named
    // one turned out to have no id.
    if (!bos && generation.contains("bos_token_id") && !generation.at("bos_token_id").is_null()) {
      s.bos_id = json_integer(generation.at("bos_token_id"), "generation_config.json: bos_token_id", INT64_MIN, INT64_MAX);
    }
    if (generation.contains("eos_token_id")) {
      for (auto id : ids_of(generation.at("eos_token_id"), "generation_config.json: eos_token_id")) {
        // Skips an id that is already listed. With eos 266 configured and [266, 7] generated, the
        // result is {266, 7}, and 266 stays in front.
        if (std::find(s.eos_ids.begin(), s.eos_ids.end(), id) == s.eos_ids.end()) s.eos_ids.push_back(id);
      }
    }
  }
  // Text for an id that came from the generation config, with the lookup order of decode; an
  // unknown id gives "".
  auto text_of = [&](std::optional<std::int64_t> id) -> std::string {
    if (!id) return "";
    if (auto it = s.added_text.find(*id); it != s.added_text.end()) return it->second;
    const std::string* token = s.model->id_to_token(*id);
    return token ? *token : "";
  };
  // A configured text is kept as written, even when it has no id.
  s.bos_token = bos ? *bos : text_of(s.bos_id);
  s.eos_token = eos ? *eos : text_of(s.eos_ids.empty() ? std::nullopt : std::optional(s.eos_ids.front()));
}

// Runs one reader, turning the JSON library's type and key errors into a ValueError naming the
// document.
template <class F>
void reading(const char* document, F&& read) {
  // Catches only the JSON library's exceptions; the readers' own ValueErrors already name their
  // document and pass through unchanged.
  try {
    read();
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("Malformed ") + document + ": " + e.what());
  }
}

template <class Json>
void build(State& s, const Json& tokenizer_json, const Json& config, const Json& generation) {
  reading("tokenizer.json", [&] { read_tokenizer_json(tokenizer_json, s); });
  reading("tokenizer_config.json or generation_config.json", [&] { read_configs(config, generation, s); });
}

nlohmann::json read_document(const std::filesystem::path& path) {
  std::string text = read_file(path);
  // Checked before parsing, so that bad bytes are reported as an encoding error with the file's
  // path.
  if (!unicode::is_valid_utf8(text)) throw ValueError(path.string() + " is not valid UTF-8");
  try {
    return parse_json_as<nlohmann::json>(text, path.string());
  } catch (const nlohmann::json::parse_error& e) {
    throw ValueError(path.string() + " is not valid JSON: " + e.what());
  }
}

// A missing file becomes null, which read_configs skips, but a file that exists must parse. With
// the error code, a failing check counts as missing instead of throwing.
nlohmann::json read_optional_document(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) ? read_document(path) : nlohmann::json(nullptr);
}

// What the Hugging Face tokenizers do to decoded text when clean_up_tokenization_spaces is set.
std::string clean_up_tokenization(std::string text) {
  // The replacements run one after the other over the whole text, so a later pair sees the result
  // of the earlier ones.
  static const std::pair<std::string_view, std::string_view> kReplacements[] = {
      {" .", "."}, {" ?", "?"}, {" !", "!"}, {" ,", ","}, {" ' ", "'"},
      {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (auto [from, to] : kReplacements) {
    std::string out;
    std::size_t done = 0;
    // The search resumes behind each match, so inserted text is not scanned again in the same
    // pass. For " ," in "a , b" the match is at 1: "a" and "," are written, done becomes 3, and
    // the rest " b" gives "a, b".
    for (std::size_t at; (at = text.find(from, done)) != std::string::npos; done = at + from.size()) {
      out.append(text, done, at - done);
      out += to;
    }
    out.append(text, done);
    text = std::move(out);
  }
  return text;
}

}  // namespace

// Starts with an empty model and matcher, so a default-constructed Tokenizer has no null pointers
// to dereference.
struct Tokenizer::Impl : State {
  Impl() {
    model = std::make_unique<bpe::Model>(std::vector<std::pair<std::string, std::int64_t>>{},
                                         std::vector<std::pair<std::string, std::string>>{}, bpe::Options{});
    matcher = std::make_unique<added_tokens::Matcher>(std::vector<AddedToken>{});
  }
};

Tokenizer::Tokenizer() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs its full type.
Tokenizer::~Tokenizer() = default;
// The source is left with a null impl_, so it may then only be destroyed or assigned to.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

// tokenizer.json is the one required file; the other two may be missing.
Tokenizer Tokenizer::from_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(folder / "tokenizer.json", ec)) {
    throw FileNotFoundError("No tokenizer.json in " + folder.string());
  }
  nlohmann::json tokenizer_json = read_document(folder / "tokenizer.json");
  nlohmann::json config = read_optional_document(folder / "tokenizer_config.json");
  nlohmann::json generation = read_optional_document(folder / "generation_config.json");
  Tokenizer t;
  build(*t.impl_, tokenizer_json, config, generation);
  // A chat_template.jinja beside the config holds the template in newer folders and wins.
  if (std::filesystem::exists(folder / "chat_template.jinja", ec)) {
    // Done after build, which would otherwise overwrite it with the config's template.
    t.impl_->chat_template = read_file(folder / "chat_template.jinja");
  }
  return t;
}

Tokenizer Tokenizer::from_json(const Record& tokenizer_json, const Record& tokenizer_config,
                               const Record& generation_config) {
  Tokenizer t;
  build(*t.impl_, tokenizer_json, tokenizer_config, generation_config);
  return t;
}

std::vector<std::int64_t> Tokenizer::encode(const std::string& text, bool add_special_tokens) const {
  // The pre-tokenizer's patterns require valid UTF-8, so this must come before anything looks at
  // the text.
  if (!unicode::is_valid_utf8(text)) throw ValueError("Text to encode is not valid UTF-8");
  std::vector<std::int64_t> ids;
  // Reused for the segments to save allocations. The loop below reads from index 0 each time and
  // so counts on run replacing the previous segment's pieces.
  pretokenize::Pieces pieces;
  for (const auto& segment : impl_->matcher->split(text)) {
    // An id of 0 or more marks an added token, which bypasses pre-tokenisation and BPE; a negative
    // one marks ordinary text.
    if (segment.id >= 0) {
      ids.push_back(segment.id);
      continue;
    }
    impl_->pre_tokenizer.run(segment.text, pieces);
    for (std::size_t i = 0; i < pieces.size(); ++i) impl_->model->encode(pieces[i], ids);
  }
  if (add_special_tokens) {
    for (const Template& t : impl_->templates) {
      // A fresh list, since ids is read while this is built. For ids {40} and a template of 128000
      // then text, the result is {128000, 40}. A further template wraps that result in turn, and
      // empty text still receives the fixed ids.
      std::vector<std::int64_t> wrapped;
      for (const TemplatePiece& piece : t) {
        const auto& part = piece.is_text ? ids : piece.ids;
        wrapped.insert(wrapped.end(), part.begin(), part.end());
      }
      ids = std::move(wrapped);
    }
  }
  return ids;
}

std::string Tokenizer::decode(const std::vector<std::int64_t>& ids, bool skip_special_tokens) const {
  return decode(ids, skip_special_tokens, impl_->clean_up_spaces);
}

std::string Tokenizer::decode(const std::vector<std::int64_t>& ids, bool skip_special_tokens,
                              bool clean_up_tokenization_spaces) const {
  std::string joined;
  bool first = true;
  for (std::int64_t id : ids) {
    if (skip_special_tokens && impl_->special_ids.count(id)) continue;
    const std::string* token = nullptr;
    if (auto it = impl_->added_text.find(id); it != impl_->added_text.end()) token = &it->second;
    else token = impl_->model->id_to_token(id);
    if (!token) continue;  // ids without a token decode to nothing
    if (impl_->byte_level_decoder) {
      // Appends raw bytes. One character may be spread over several tokens, so validity is judged
      // only after the loop.
      byte_level::append_unmapped(*token, joined);
    } else {
      if (!first) joined += ' ';
      joined += *token;
    }
    // Set only once a token has been written, so skipped ids leave no stray blank at the start.
    first = false;
  }
  std::string text = impl_->byte_level_decoder ? byte_level::to_valid_utf8(joined) : std::move(joined);
  return clean_up_tokenization_spaces ? clean_up_tokenization(std::move(text)) : text;
}

bool Tokenizer::clean_up_tokenization_spaces() const { return impl_->clean_up_spaces; }

std::optional<std::int64_t> Tokenizer::bos_token_id() const { return impl_->bos_id; }

std::optional<std::int64_t> Tokenizer::eos_token_id() const {
  // front on an empty vector is undefined, hence the check.
  if (impl_->eos_ids.empty()) return std::nullopt;
  return impl_->eos_ids.front();
}

const std::vector<std::int64_t>& Tokenizer::eos_token_ids() const { return impl_->eos_ids; }
std::string Tokenizer::bos_token() const { return impl_->bos_token; }
std::string Tokenizer::eos_token() const { return impl_->eos_token; }
const std::string& Tokenizer::padding_side() const { return impl_->padding_side; }
void Tokenizer::set_padding_side(const std::string& side) {
  // Checked before the assignment, so a rejected side leaves the old one in place.
  if (side != "left" && side != "right") throw ValueError("padding_side must be \"left\" or \"right\", not \"" + side + "\"");
  impl_->padding_side = side;
}
std::int64_t Tokenizer::vocab_size() const { return impl_->vocab_size; }

std::optional<std::int64_t> Tokenizer::token_to_id(const std::string& token) const { return id_of(*impl_, token); }

// Gives the stored form, in which a blank appears as its byte-level character, unlike decode.
std::string Tokenizer::id_to_token(std::int64_t id) const {
  if (auto it = impl_->added_text.find(id); it != impl_->added_text.end()) return it->second;
  if (const std::string* token = impl_->model->id_to_token(id)) return *token;
  throw IndexError("Token id " + std::to_string(id) + " is not in the vocabulary");
}

const std::string& Tokenizer::chat_template() const { return impl_->chat_template; }

std::string Tokenizer::apply_chat_template(const Record& messages, bool add_generation_prompt) const {
  if (impl_->chat_template.empty()) {
    throw ValueError("Cannot use chat template functions because tokenizer.chat_template is not set");
  }
  // Qualified because the member function of the same name would otherwise hide the free function.
  return runtime::apply_chat_template(impl_->chat_template, messages, add_generation_prompt, bos_token(),
                                      eos_token());
}

}  // namespace tarnix::runtime
