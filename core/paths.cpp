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

fs::path resolve_path(const std::string& path) {
  fs::path p = expand_user(path);
  if (p.is_relative()) p = fs::current_path() / p;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : resolved;
}

fs::path tarnix_home() {
  if (const char* home = std::getenv("TARNIX_HOME"); home && *home) return expand_user(home);
  return home_dir() / ".tarnix";
}

}  // namespace tarnix
