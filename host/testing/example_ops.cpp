// A tiny module for the loader's and the command line's tests.
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::host::example {

TARNIX_OPERATION(example, echo, (const Record& args, Session&) { return args; });

TARNIX_OPERATION(example, add, (const Record& args, Session&) {
  return Record(int_arg(args, "a", 0) + int_arg(args, "b", 0));
});

TARNIX_OPERATION(example, greet, (const Record& args, Session&) {
  return Record("hello " + string_arg(args, "name"));
});

TARNIX_OPERATION(example, fail, (const Record& args, Session&)->Record {
  throw ValueError(string_arg(args, "message", "bad value"));
});

}  // namespace tarnix::host::example
