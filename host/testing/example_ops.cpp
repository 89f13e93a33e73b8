// A tiny module for the loader's and the command line's tests. It lies in a folder of its own
// (bin/testing), so a normal build's `tarnix modules` does not list it. echo declares no
// signature: its arguments reach it unchecked.
#include <cstdio>

#include "core/diag.h"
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

// Prints as a module and a library may: its lines as diagnostics, and one line of a library's
// own straight to standard output.
TARNIX_SIGNATURE(example, say, "Prints each line as a module does, then returns how many",
                 Parameter{"lines", texts}.note("each a diagnostic line, printed after one line of a library's own"));
TARNIX_OPERATION(example, say, (const Record& args, Session&) {
  std::printf("a library's own line\n");
  const std::vector<std::string> lines = texts_arg(args, "lines");
  for (const std::string& line : lines) diag(line);
  return Record(lines.size());
});

}  // namespace tarnix::host::example
