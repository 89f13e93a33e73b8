// Modules and their operation tables. A module is a shared library libtarnix_NAME.so whose
// operations register themselves when the library is loaded; the host finds it in the plug-in
// folders (beside the tarnix binary, or the folders of TARNIX_PLUGIN_PATH, colon-separated),
// loads it once per process and calls its operations: JSON arguments in, JSON record out.
// Each operation declares its signature beside its registration; host::call checks the
// arguments against it (host/signature.h) before the operation runs.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/record.h"
#include "host/signature.h"

namespace tarnix::host {

class Session;

using Operation = std::function<Record(const Record& args, Session& session)>;

struct OperationTable {
  std::string module;
  std::map<std::string, Operation> operations;
  std::map<std::string, Signature> signatures;

  // The operation, unchecked (callers inside the engine pass what it takes); ImportError naming
  // the module, the operation and the module's operations when it is missing.
  const Operation& at(const std::string& op) const;
  // The declared signature, or nullptr for an operation that declares none (its arguments
  // then reach it unchecked).
  const Signature* signature(const std::string& op) const;
  std::vector<std::string> names() const;
};

// Called by TARNIX_OPERATION and TARNIX_SIGNATURE while a module's library loads.
bool register_operation(const std::string& module, const std::string& op, Operation fn);
bool register_signature(const std::string& module, const std::string& op, Signature signature);

// The table of a loaded module, loading its library first when needed; ImportError when no
// plug-in folder has it or it registers nothing.
const OperationTable& load_module(const std::string& name);

// The plug-in folders in search order.
std::vector<std::string> plugin_folders();

// Names of the modules whose libraries lie in the plug-in folders and register operations.
std::vector<std::string> available_modules();

// load_module(module).at(op), called with the arguments bound to its signature (checked, the
// defaults filled in; TypeError otherwise).
Record call(const std::string& module, const std::string& op, const Record& args, Session& session);

}  // namespace tarnix::host

#define TARNIX_CONCAT_INNER(a, b) a##b
#define TARNIX_CONCAT(a, b) TARNIX_CONCAT_INNER(a, b)

// TARNIX_OPERATION(module, op, (const Record& args, host::Session& s) { ... });
#define TARNIX_OPERATION(module, op, ...)                                           \
  [[maybe_unused]] static const bool TARNIX_CONCAT(tarnix_registered_op_, op) =     \
      ::tarnix::host::register_operation(#module, #op, [] __VA_ARGS__)

// The signature of an operation, next to its TARNIX_OPERATION: a one-line summary, then one
// {name, kind[, default]} per parameter (kinds: text, integer, number, boolean, list, texts,
// integers, map, any; no default: required; nullptr: optional, nothing when absent):
//   TARNIX_SIGNATURE(pathsift, run_logit_lens, "Top tokens of each layer at the last position",
//                    {"prompt", text}, {"model_id", text, "llama-3.2-1b"}, {"top_k", integer, 5});
// A parameter with notes for help, or whose kind the operation checks itself (host/signature.h):
//   Parameter{"mode", text, ""}.note("one of \"pairs\", \"triplet\", \"simcse\"")
#define TARNIX_SIGNATURE(module, op, summary, ...)                                 \
  [[maybe_unused]] static const bool TARNIX_CONCAT(tarnix_signed_op_, op) =        \
      ::tarnix::host::register_signature(#module, #op, [] {                         \
        using enum ::tarnix::host::Kind;                                            \
        using ::tarnix::host::Parameter;                                            \
        return ::tarnix::host::Signature{summary, {__VA_ARGS__}};                   \
      }())
