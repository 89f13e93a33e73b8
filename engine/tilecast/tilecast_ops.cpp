// Operation table of tilecast: {"tool_name", "result"} in, the card or null out.
#include "engine/tilecast/tilecast.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::tilecast {

TARNIX_SIGNATURE(tilecast, to_card, "The user-interface card for a tool's result, or null", {"tool_name", text},
                 {"result", any});
TARNIX_OPERATION(tilecast, to_card, (const Record& args, host::Session&) {
  auto card = to_card(host::string_arg(args, "tool_name"), host::required(args, "result"));
  return card ? std::move(*card) : Record();
});

}  // namespace tarnix::engine::tilecast
