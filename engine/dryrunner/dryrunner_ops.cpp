// dryrunner's operation table: JSON arguments named as the parameters.
#include "engine/dryrunner/dryrunner.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::dryrunner {

TARNIX_SIGNATURE(dryrunner, load_dataset_file, "A JSON Lines, JSON or CSV dataset as normalised rows",
                 {"path", text});
TARNIX_OPERATION(dryrunner, load_dataset_file, (const Record& args, host::Session&) {
  // The returned Record is one array of rows, so a whole dataset comes back in a single result.
  return load_dataset_file(host::string_arg(args, "path"));
});

TARNIX_SIGNATURE(dryrunner, prepare_simulation_args, "The arguments of a training simulation, with hints and rows",
                 Parameter{"args", map}.checked_by_operation());
TARNIX_OPERATION(dryrunner, prepare_simulation_args, (const Record& args, host::Session&) {
  // The run's arguments sit one level down, under "args", so a call passes {"args": {"algo":
  // "cfg.json"}}. The result is a new record and the caller's map stays as it was.
  return prepare_simulation_args(host::required(args, "args"));
});

// A row that is no map is _normalize_row's own ValueError.
TARNIX_SIGNATURE(dryrunner, _normalize_row, "One dataset row as an instruction and a response",
                 Parameter{"row", map}.checked_by_operation());
TARNIX_OPERATION(dryrunner, _normalize_row, (const Record& args, host::Session&) {
  return _normalize_row(host::required(args, "row"));
});

TARNIX_SIGNATURE(dryrunner, _expand, "A path with ~ expanded", {"path", text});
TARNIX_OPERATION(dryrunner, _expand, (const Record& args, host::Session&) {
  // An fs::path is no JSON value, so the expanded path goes back as its text.
  return Record(_expand(host::string_arg(args, "path")).string());
});

TARNIX_SIGNATURE(dryrunner, _try_training_hints, "Training hints from a YAML or JSON configuration file",
                 {"path", text});
TARNIX_OPERATION(dryrunner, _try_training_hints, (const Record& args, host::Session&) {
  // The text turns into an fs::path as it stands; this operation makes no call to _expand.
  return _try_training_hints(host::string_arg(args, "path"));
});

TARNIX_SIGNATURE(dryrunner, _parse_structured_file, "A YAML or JSON file's content, or null", {"path", text});
TARNIX_OPERATION(dryrunner, _parse_structured_file, (const Record& args, host::Session&) {
  // A default Record is null, so "nothing read" (a script, an unknown suffix, JSON that does not
  // parse) reaches the caller as null. A file whose whole document is null gives the same answer.
  return _parse_structured_file(host::string_arg(args, "path")).value_or(Record());
});

}  // namespace tarnix::engine::dryrunner
