// A tiny module for the loader's and the command line's tests. It lies in a folder of its own
// (bin/testing), so a normal build's `tarnix modules` does not list it. echo declares no
// signature: its arguments reach it unchecked.
#include "core/errors.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::host::example {

TARNIX_OPERATION(example, echo, (const Record& args, Session&) { return args; });

TARNIX_SIGNATURE(example, add, "The sum of two integers", {"a", integer, 0}, {"b", integer, 0});
TARNIX_OPERATION(example, add, (const Record& args, Session&) {
  return Record(int_arg(args, "a", 0) + int_arg(args, "b", 0));
});

TARNIX_SIGNATURE(example, greet, "A greeting for a name", {"name", text});
TARNIX_OPERATION(example, greet, (const Record& args, Session&) {
  return Record("hello " + string_arg(args, "name"));
});

TARNIX_SIGNATURE(example, fail, "Raises a ValueError with the message", {"message", text, "bad value"});
TARNIX_OPERATION(example, fail, (const Record& args, Session&)->Record {
  throw ValueError(string_arg(args, "message", "bad value"));
});

}  // namespace tarnix::host::example
