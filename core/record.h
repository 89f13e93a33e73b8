// Records: the plain maps and lists that every operation returns.
#pragma once
#include <nlohmann/json.hpp>

namespace tarnix {

// Keys keep their insertion order, so the documented key order is the construction order.
using Record = nlohmann::ordered_json;

}  // namespace tarnix
