#include "host/module.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "core/errors.h"
#include "core/threads.h"
#include "host/session.h"

namespace tarnix::host {

namespace fs = std::filesystem;

namespace {

// A local static is built on first use, so it is ready even when a registration runs during static
// initialisation. Map nodes do not move, so a returned table reference stays valid while other
// modules are added.
std::map<std::string, OperationTable>& tables() {
  static std::map<std::string, OperationTable> t;
  return t;
}

// Recursive because dlopen runs a library's initialisers on the same thread, and one of them may
// call load_module again.
std::recursive_mutex& loader_mutex() {
  static std::recursive_mutex m;
  return m;
}

// The folder of this library, which is also where the tarnix binary and the plug-ins live.
fs::path own_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_folder), &info) && info.dli_fname)
    return fs::path(info.dli_fname).parent_path();
  return {};
}

const std::string kPrefix = "libtarnix_";
const std::string kSuffix = ".so";

// NAME of every libtarnix_NAME.so in the plug-in folders, module or not (core, runtime).
std::set<std::string> library_names() {
  std::set<std::string> names;
  for (const auto& folder : plugin_folders()) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      std::string file = entry.path().filename().string();
      if (file.rfind(kPrefix, 0) != 0 || file.size() <= kPrefix.size() + kSuffix.size() ||
          file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        continue;
      names.insert(file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size()));
    }
  }
  return names;
}

// The module a misspelt name most likely meant, or "" when no module is near it.
std::string nearest_module(const std::string& name) {
  const std::set<std::string> libraries = library_names();
  std::string near = closest_name(name, {libraries.begin(), libraries.end()});
  if (near.empty()) return "";
  try {
    load_module(near);
    return near;
  } catch (const ImportError&) {
    return "";  // a library without operations is no module to suggest
  }
}

// Settings the tensor libraries read once, when the first module that links them loads; the
// user's own settings stand.
// - OpenMP's idle threads (LibTorch's, oneDNN's and OpenBLAS's team) spin for milliseconds after
//   every parallel region unless told otherwise; on a machine with other work they take its
//   CPUs while they wait for each other.
// - OpenBLAS reserves a buffer for each of its threads at start (128 MiB of address space
//   each), and under an address-space cap it retries a failed reservation forever: it gets
//   the engine's count, not every CPU.
void prepare_tensor_libraries() {
  if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT")) ::setenv("OMP_WAIT_POLICY", "passive", 0);
  ::setenv("OPENBLAS_NUM_THREADS", std::to_string(default_num_threads()).c_str(), 0);
}

}  // namespace

const Operation& OperationTable::at(const std::string& op) const {
  auto it = operations.find(op);
  if (it != operations.end()) return it->second;
  std::string message = "module '" + module + "' has no operation '" + op + "'";
  // The hint is left out when closest_name returns an empty text.
  if (auto near = closest_name(op, names()); !near.empty()) message += " (did you mean '" + near + "'?)";
  std::string listing;
  for (const auto& name : names()) listing += (listing.empty() ? "" : ", ") + name;
  throw ImportError(message + "; its operations: " + listing);
}

const Signature* OperationTable::signature(const std::string& op) const {
  auto it = signatures.find(op);
  return it == signatures.end() ? nullptr : &it->second;
}

std::vector<std::string> OperationTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, fn] : operations) out.push_back(name);
  return out;
}

// A second registration under the same name replaces the first. The result is true only so that
// the macro can initialise a static bool with it.
bool register_operation(const std::string& module, const std::string& op, Operation fn) {
  auto& table = tables()[module];
  table.module = module;
  table.operations[op] = std::move(fn);
  return true;
}

bool register_signature(const std::string& module, const std::string& op, Signature signature) {
  auto& table = tables()[module];
  table.module = module;
  table.signatures[op] = std::move(signature);
  return true;
}

// Folders from the environment come before the library's own, so a module there wins over one of
// the same name beside the binary. Empty items are dropped: "a::b" gives a and b.
std::vector<std::string> plugin_folders() {
  std::vector<std::string> folders;
  if (const char* env = std::getenv("TARNIX_PLUGIN_PATH"); env && *env) {
    std::stringstream ss(env);
    std::string item;
    while (std::getline(ss, item, ':'))
      if (!item.empty()) folders.push_back(item);
  }
  if (auto own = own_folder(); !own.empty()) folders.push_back(own.string());
  return folders;
}

const OperationTable& load_module(const std::string& name) {
  std::lock_guard lock(loader_mutex());
  if (auto it = tables().find(name); it != tables().end()) return it->second;
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    throw ImportError("invalid module name '" + name + "'");
  std::string file = kPrefix + name + kSuffix;
  std::string last_error, searched;
  for (const auto& folder : plugin_folders()) {
    searched += (searched.empty() ? "" : ", ") + folder;
    fs::path candidate = fs::path(folder) / file;
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    prepare_tensor_libraries();
    // Modules stay loaded for the life of the process.
    if (!dlopen(candidate.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
      last_error = dlerror();
      continue;
    }
    if (auto it = tables().find(name); it != tables().end()) return it->second;
    throw ImportError("module '" + name + "' (" + candidate.string() + ") registers no operations");
  }
  if (!last_error.empty()) throw ImportError("cannot load module '" + name + "': " + last_error);
  std::string missing = "No module named '" + name + "'";
  if (auto near = nearest_module(name); !near.empty()) missing += " (did you mean '" + near + "'?)";
  throw ImportError(missing + " (looked for " + file + " in " +
                    (searched.empty() ? "no plug-in folder" : searched) +
                    "; TARNIX_PLUGIN_PATH adds folders; tarnix modules lists what is there)");
}

std::vector<std::string> available_modules() {
  std::vector<std::string> names;
  for (const auto& name : library_names()) {
    try {
      load_module(name);
      names.push_back(name);
    } catch (const ImportError&) {
      // A library without operations (core, runtime) is no module.
    }
  }
  return names;
}

// The operation is looked up before the arguments are bound, so an unknown name is reported ahead
// of any argument error.
Record call(const std::string& module, const std::string& op, const Record& args, Session& session) {
  const OperationTable& table = load_module(module);
  const Operation& operation = table.at(op);
  const Signature* signature = table.signature(op);
  if (!signature) return operation(args, session);
  return operation(bind_arguments(op, *signature, args), session);
}

}  // namespace tarnix::host
