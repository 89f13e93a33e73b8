// twinsmith's operation table: JSON arguments named as the parameters. An absent "cwd" or
// "output" is the empty text, which the generator treats as not given.
#include "engine/twinsmith/twinsmith.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::twinsmith {

namespace {

// The generator converts the count and checks the mode itself, with the errors its callers know.
host::Parameter count_parameter() {
  // The integer kind alone would make host::call refuse a count such as the text "12" with a
  // TypeError. checked_by_operation lets it through, so the generator must cope with whatever kind
  // arrives.
  return host::Parameter{"count", host::Kind::integer, 8}
      .note("1 to 64, others clamped; a fraction is cut toward zero, a whole number's text is read")
      .checked_by_operation();
}

// Unlike the count, the kind is left to the host to check; which word the text holds is left to
// the generator.
host::Parameter mode_parameter() {
  return host::Parameter{"mode", host::Kind::text, "pairs"}.note(R"(one of "pairs", "triplet", "simcse", in any case)");
}

}  // namespace

TARNIX_SIGNATURE(twinsmith, run_twinsmith, "Writes embedding pairs, triplets or sentences for a topic as a JSON file",
                 {"topic", text}, count_parameter(), mode_parameter(), {"cwd", text, ""}, {"output", text, ""});
// Through host::call the defaults are already bound. The fallbacks 8 and "" matter to callers that
// take the operation from OperationTable::at, which skips the signature.
TARNIX_OPERATION(twinsmith, run_twinsmith, (const Record& args, host::Session&) {
  // The count is passed on as a Record, not as an integer, so that a fraction or a text arrives
  // unchanged.
  return run_twinsmith(host::string_arg(args, "topic"), args.value("count", Record(8)),
                       host::string_arg(args, "mode", ""), fs::path(host::string_arg(args, "cwd", "")),
                       host::string_arg(args, "output", ""));
});

TARNIX_SIGNATURE(twinsmith, generate_embed_pairs, "Embedding pairs, triplets or sentences for a topic",
                 {"topic", text}, count_parameter(), mode_parameter());
TARNIX_OPERATION(twinsmith, generate_embed_pairs, (const Record& args, host::Session&) {
  return generate_embed_pairs(host::string_arg(args, "topic"), args.value("count", Record(8)),
                              host::string_arg(args, "mode", ""));
});

// Here mode has no default, so a call without it fails while the arguments are bound.
TARNIX_SIGNATURE(twinsmith, default_output_path, "Where run_twinsmith writes when no output is given",
                 {"topic", text}, {"mode", text}, {"cwd", text, ""});
// The path is turned into text because the result has to be a JSON record.
TARNIX_OPERATION(twinsmith, default_output_path, (const Record& args, host::Session&) {
  return Record(default_output_path(host::string_arg(args, "topic"), host::string_arg(args, "mode"),
                                    fs::path(host::string_arg(args, "cwd", "")))
                    .string());
});

// The operation checks the list itself, so write_pairs_json sees pairs as the caller gave it.
TARNIX_SIGNATURE(twinsmith, write_pairs_json, "Writes pairs as one JSON array", {"path", text},
                 Parameter{"pairs", list}.checked_by_operation());
TARNIX_OPERATION(twinsmith, write_pairs_json, (const Record& args, host::Session&) {
  return Record(write_pairs_json(host::string_arg(args, "path"), host::required(args, "pairs")).string());
});

TARNIX_SIGNATURE(twinsmith, _slug, "The file-name form of a topic", {"topic", text});
TARNIX_OPERATION(twinsmith, _slug, (const Record& args, host::Session&) {
  return Record(_slug(host::string_arg(args, "topic")));
});

}  // namespace tarnix::engine::twinsmith
