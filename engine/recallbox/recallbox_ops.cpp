// The memory tools as host operations: the arguments are the tool's, the ToolContext is the
// session's (host::Session::ctx; without one, an empty context that ends with the call).
#include "engine/recallbox/recallbox.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::recallbox {

using host::Session;

TARNIX_SIGNATURE(recallbox, write_recallbox, "Remembers a value under a key in the session's memory",
                 {"key", any, nullptr}, {"value", any, nullptr});
TARNIX_OPERATION(recallbox, write_recallbox, (const Record& args, Session& s) {
  Record none = Record::object();
  return write_recallbox(args, s.ctx ? *s.ctx : none);
});

TARNIX_SIGNATURE(recallbox, read_recallbox, "Recalls the value of a key from the session's memory",
                 {"key", any, nullptr});
TARNIX_OPERATION(recallbox, read_recallbox, (const Record& args, Session& s) {
  return read_recallbox(args, s.ctx ? *s.ctx : Record::object());
});

}  // namespace tarnix::engine::recallbox
