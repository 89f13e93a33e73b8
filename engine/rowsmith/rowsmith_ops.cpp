// rowsmith's operation table: JSON arguments named as the parameters. An absent "cwd" or
// "output" is the empty text, which the generator treats as not given.
#include "engine/rowsmith/rowsmith.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::rowsmith {

// count is declared as any because the generator accepts numbers and texts such as "7". topic has
// no default, so a call without it is a TypeError.
TARNIX_SIGNATURE(rowsmith, run_rowsmith, "Writes instruction/response rows for a topic as JSON Lines",
                 {"topic", text}, {"count", any, 5}, {"cwd", text, ""}, {"output", text, ""});
TARNIX_OPERATION(rowsmith, run_rowsmith, (const Record& args, host::Session&) {
  // The default 5 is repeated here from the signature; the two must stay the same.
  return run_rowsmith(host::string_arg(args, "topic"), args.value("count", Record(5)),
                      fs::path(host::string_arg(args, "cwd", "")), host::string_arg(args, "output", ""));
});

TARNIX_SIGNATURE(rowsmith, generate_topic_rows, "Instruction/response rows for a topic", {"topic", text},
                 {"count", any, 5});
// Gives the rows without writing a file.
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

TARNIX_SIGNATURE(rowsmith, write_dataset_jsonl, "Writes rows as JSON Lines", {"path", text}, {"rows", any});
TARNIX_OPERATION(rowsmith, write_dataset_jsonl, (const Record& args, host::Session&) {
  // The path goes straight to the writer, without run_rowsmith's base folder or default name, and
  // the absolute path that was written comes back as text.
  return Record(write_dataset_jsonl(host::string_arg(args, "path"), host::required(args, "rows")).string());
});

TARNIX_SIGNATURE(rowsmith, _slug, "The file-name form of a topic", {"topic", text});
TARNIX_OPERATION(rowsmith, _slug, (const Record& args, host::Session&) {
  return Record(_slug(host::string_arg(args, "topic")));
});

}  // namespace tarnix::engine::rowsmith
