// rowsmith's operation table: JSON arguments named as the parameters. An absent "cwd" or
// "output" is the empty text, which the generator treats as not given.
#include "engine/rowsmith/rowsmith.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::rowsmith {

namespace {

// The generator converts the count itself, with the errors its callers know.
host::Parameter count_parameter() {
  return host::Parameter{"count", host::Kind::integer, 5}
      .note("1 to 64, others clamped; a fraction is cut toward zero, a whole number's text is read")
      .checked_by_operation();
}

}  // namespace

TARNIX_SIGNATURE(rowsmith, run_rowsmith, "Writes instruction/response rows for a topic as JSON Lines",
                 {"topic", text}, count_parameter(), {"cwd", text, ""}, {"output", text, ""});
TARNIX_OPERATION(rowsmith, run_rowsmith, (const Record& args, host::Session&) {
  return run_rowsmith(host::string_arg(args, "topic"), args.value("count", Record(5)),
                      fs::path(host::string_arg(args, "cwd", "")), host::string_arg(args, "output", ""));
});

TARNIX_SIGNATURE(rowsmith, generate_topic_rows, "Instruction/response rows for a topic", {"topic", text},
                 count_parameter());
TARNIX_OPERATION(rowsmith, generate_topic_rows, (const Record& args, host::Session&) {
  return generate_topic_rows(host::string_arg(args, "topic"), args.value("count", Record(5)));
});

TARNIX_SIGNATURE(rowsmith, default_output_path, "Where run_rowsmith writes when no output is given",
                 {"topic", text}, {"cwd", text, ""});
TARNIX_OPERATION(rowsmith, default_output_path, (const Record& args, host::Session&) {
  // An empty cwd leaves the file name relative, and resolve_absolute then completes it from the
  // working folder: "Q&A: Tips!" gives qa_tips_dataset.jsonl there.
  return Record(default_output_path(host::string_arg(args, "topic"), fs::path(host::string_arg(args, "cwd", "")))
                    .string());
});

TARNIX_SIGNATURE(rowsmith, write_dataset_jsonl, "Writes rows as JSON Lines", {"path", text},
                 Parameter{"rows", list}.checked_by_operation());
TARNIX_OPERATION(rowsmith, write_dataset_jsonl, (const Record& args, host::Session&) {
  return Record(write_dataset_jsonl(host::string_arg(args, "path"), host::required(args, "rows")).string());
});

TARNIX_SIGNATURE(rowsmith, _slug, "The file-name form of a topic", {"topic", text});
TARNIX_OPERATION(rowsmith, _slug, (const Record& args, host::Session&) {
  return Record(_slug(host::string_arg(args, "topic")));
});

}  // namespace tarnix::engine::rowsmith
