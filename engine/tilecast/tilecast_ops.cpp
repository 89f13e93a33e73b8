// Operation table of tilecast: {"tool_name", "result"} in, the card or null out.
#include "engine/tilecast/tilecast.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::engine::tilecast {

namespace {

template <class Names>
std::string listed(const Names& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Any name is taken; help lists those that get a card and those that never do.
host::Parameter tool_name_parameter() {
  std::vector<std::string> carded;
  for (const auto& [tool, type] : _TYPE_MAP()) carded.push_back(tool);
  return host::Parameter{"tool_name", host::Kind::text}
      .note("with a card: " + listed(carded))
      .note("never a card: " + listed(_NO_CARD_TOOLS()) + "; any other name gets none either");
}

}  // namespace

// A result that is not a map is read as the card rules say (a tool without a card never reads it).
TARNIX_SIGNATURE(tilecast, to_card, "The user-interface card for a tool's result, or null", tool_name_parameter(),
                 Parameter{"result", map}.checked_by_operation());
TARNIX_OPERATION(tilecast, to_card, (const Record& args, host::Session&) {
  auto card = to_card(host::string_arg(args, "tool_name"), host::required(args, "result"));
  return card ? std::move(*card) : Record();
});

}  // namespace tarnix::engine::tilecast
