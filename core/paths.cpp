#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnix {

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

fs::path expand_user(const std::string& path) {
  if (path == "~") return home_dir();
  if (path.rfind("~/", 0) == 0) return home_dir() / path.substr(2);
  return path;
}

fs::path resolve_absolute(const fs::path& path) {
  fs::path p = path.is_relative() ? fs::current_path() / path : path;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  // "a/b/" and "a/b/c/.." name the folder a/b: print it without the empty last name.
  if (!resolved.has_filename() && resolved != resolved.root_path()) resolved = resolved.parent_path();
  return resolved;
}

fs::path resolve_path(const std::string& path) { return resolve_absolute(expand_user(path)); }

fs::path tarnix_home() {
  if (const char* home = std::getenv("TARNIX_HOME"); home && *home) return expand_user(home);
  return home_dir() / ".tarnix";
}

}  // namespace tarnix
