// How the card builders read tool results: the reading rules shared by every card, written once.
#pragma once
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/literal.h"  // as_text: a text unchanged, any other value in its printed form
#include "core/record.h"

namespace tarnix::engine::tilecast {

// "Empty" is tarnix::is_empty (core/record.h): null, false, zero, or an empty text, list or map.
using tarnix::is_empty;

// The value stored under key, null when the key is missing. TypeError when `map` is not a map.
const Record& value_of(const Record& map, std::string_view key);

// The value under key, `otherwise` only when the key is missing: a present null stays null.
Record value_or(const Record& map, std::string_view key, Record otherwise);

// The value under key when that is a map (or a list), else an empty map (or list).
const Record& map_under(const Record& map, std::string_view key);
const Record& list_under(const Record& map, std::string_view key);

// The first candidate, in order, that is not empty; `otherwise` when all are.
Record first_non_empty(std::initializer_list<std::reference_wrapper<const Record>> candidates,
                       Record otherwise);

// As text, with a default that a null (or missing) value yields.
std::string text_or(const Record& value, std::string_view otherwise);

// Exact, case-sensitive comparison; a value that is not a text equals no text.
bool equals_text(const Record& value, std::string_view text);

// As an integer: whole numbers unchanged, fractions cut toward zero, a text holding a whole
// decimal number (ASCII digits with an optional sign, white space around it allowed) read.
// ValueError for any other text and for a non-finite or out-of-range number, TypeError for
// any other kind (null, true/false, lists, maps).
Record as_integer(const Record& value);

// As a floating-point number: numbers converted, a text holding a decimal number (optional
// sign, fraction and exponent, white space around it allowed; no "inf" or "nan") read.
// ValueError for any other text, TypeError for any other kind.
double as_float(const Record& value);

// A copy of map without the given keys; the others keep their order.
Record without(const Record& map, std::initializer_list<std::string_view> keys);

// A saved run that was not found or failed to load.
bool run_not_loaded(const Record& result);

// A saved run of an embedding-training simulation.
bool is_embedding_run(const Record& result);

// A comparison of two embedding runs.
bool is_embedding_comparison(const Record& result);

}  // namespace tarnix::engine::tilecast
