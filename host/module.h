// Modules and their operation tables. A module is a shared library libtarnix_NAME.so whose
// operations register themselves when the library is loaded; the host finds it in the plug-in
// folders (beside the tarnix binary, or the folders of TARNIX_PLUGIN_PATH, colon-separated),
// loads it once per process and calls its operations: JSON arguments in, JSON record out.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/record.h"

namespace tarnix::host {

class Session;

using Operation = std::function<Record(const Record& args, Session& session)>;

struct OperationTable {
  std::string module;
  std::map<std::string, Operation> operations;

  // ImportError naming the module and the operation when it is missing.
  const Operation& at(const std::string& op) const;
  std::vector<std::string> names() const;
};

// Called by TARNIX_OPERATION while a module's library loads.
bool register_operation(const std::string& module, const std::string& op, Operation fn);

// The table of a loaded module, loading its library first when needed; ImportError when no
// plug-in folder has it or it registers nothing.
const OperationTable& load_module(const std::string& name);

// The plug-in folders in search order.
std::vector<std::string> plugin_folders();

// Names of the modules whose libraries lie in the plug-in folders and register operations.
std::vector<std::string> available_modules();

// load_module(module).at(op)(args, session)
Record call(const std::string& module, const std::string& op, const Record& args, Session& session);

}  // namespace tarnix::host

#define TARNIX_CONCAT_INNER(a, b) a##b
#define TARNIX_CONCAT(a, b) TARNIX_CONCAT_INNER(a, b)

// TARNIX_OPERATION(module, op, (const Record& args, host::Session& s) { ... });
#define TARNIX_OPERATION(module, op, ...)                                           \
  [[maybe_unused]] static const bool TARNIX_CONCAT(tarnix_registered_op_, op) =     \
      ::tarnix::host::register_operation(#module, #op, [] __VA_ARGS__)
