// Records: the plain maps and lists that every operation returns.
#pragma once
#include <nlohmann/json.hpp>

namespace tarnix {

// Keys keep their insertion order, so the documented key order is the construction order.
using Record = nlohmann::ordered_json;

// Empty in the engine's sense: null, false, the number zero, or an empty text, list or map.
// (An absent member reads as null.) NaN is not empty.
inline bool is_empty(const Record& value) {
  switch (value.type()) {
    case Record::value_t::null:
    case Record::value_t::discarded:
      return true;
    case Record::value_t::boolean:
      return !value.get<bool>();
    case Record::value_t::number_integer:
      return value.get<Record::number_integer_t>() == 0;
    case Record::value_t::number_unsigned:
      return value.get<Record::number_unsigned_t>() == 0;
    case Record::value_t::number_float:
      return value.get<double>() == 0.0;
    case Record::value_t::string:
      return value.get_ref<const Record::string_t&>().empty();
    case Record::value_t::binary:
      return value.get_binary().empty();
    default:
      return value.empty();  // list, map
  }
}

// The value under `name` when `map` is a map that has it, else null.
inline const Record& member(const Record& map, const char* name) {
  static const Record none;
  if (!map.is_object()) return none;
  auto it = map.find(name);
  return it == map.end() ? none : *it;
}

}  // namespace tarnix
