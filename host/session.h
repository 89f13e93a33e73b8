// What the host hands to an operation besides its arguments: the settings it read from the
// environment and the agent's tool context. Modules never read the environment themselves.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace tarnix::host {

// Environment-derived settings by name (OPENAI_API_KEY, OPENAI_BASE_URL, NEURONPEDIA_BASE_URL,
// HF_ENDPOINT, HF_TOKEN, ...). Values that are secrets are never printed by the host.
class Settings {
 public:
  static Settings from_environment();
  std::optional<std::string> get(const std::string& name) const;
  void set(const std::string& name, std::string value) { values_[name] = std::move(value); }

 private:
  std::map<std::string, std::string> values_;
};

class Session {
 public:
  Settings settings;
  std::optional<Record> ctx;  // the ToolContext, when the caller gave one
};

// Argument helpers for operation tables: KeyError when a required argument is missing,
// TypeError when it has the wrong kind.
const Record& required(const Record& args, const std::string& name);
std::string string_arg(const Record& args, const std::string& name);
std::string string_arg(const Record& args, const std::string& name, const std::string& fallback);
std::optional<int> optional_int(const Record& args, const std::string& name);
int int_arg(const Record& args, const std::string& name, int fallback);
double double_arg(const Record& args, const std::string& name, double fallback);
bool bool_arg(const Record& args, const std::string& name, bool fallback);
// Lists of texts or of integers; the optional forms give nothing when absent or null.
std::vector<std::string> texts_arg(const Record& args, const std::string& name);
std::optional<std::vector<std::string>> optional_texts(const Record& args, const std::string& name);
std::vector<std::int64_t> integers_arg(const Record& args, const std::string& name);
std::optional<std::vector<std::int64_t>> optional_integers(const Record& args, const std::string& name);

}  // namespace tarnix::host
