// dryrunner's operation table: JSON arguments named as the parameters.
#include "engine/dryrunner/dryrunner.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::dryrunner {

TARNIX_OPERATION(dryrunner, load_dataset_file, (const Record& args, host::Session&) {
  return load_dataset_file(host::string_arg(args, "path"));
});

TARNIX_OPERATION(dryrunner, prepare_simulation_args, (const Record& args, host::Session&) {
  return prepare_simulation_args(host::required(args, "args"));
});

TARNIX_OPERATION(dryrunner, _normalize_row, (const Record& args, host::Session&) {
  return _normalize_row(host::required(args, "row"));
});

TARNIX_OPERATION(dryrunner, _expand, (const Record& args, host::Session&) {
  return Record(_expand(host::string_arg(args, "path")).string());
});

TARNIX_OPERATION(dryrunner, _try_training_hints, (const Record& args, host::Session&) {
  return _try_training_hints(host::string_arg(args, "path"));
});

TARNIX_OPERATION(dryrunner, _parse_structured_file, (const Record& args, host::Session&) {
  return _parse_structured_file(host::string_arg(args, "path")).value_or(Record());
});

}  // namespace tarnix::engine::dryrunner
