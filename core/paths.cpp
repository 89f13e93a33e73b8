#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>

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
  // Name by name, as realpath does, but a missing name is no error. Unlike weakly_canonical,
  // a link whose target is gone still leads to that target.
  constexpr int kMaxLinks = 40;  // the kernel's own limit; beyond it a link is an ordinary name
  fs::path absolute = path.is_relative() ? fs::current_path() / path : path;
  const fs::path relative = absolute.relative_path();
  std::deque<fs::path> names(relative.begin(), relative.end());
  fs::path resolved = absolute.root_path();
  int links = 0;
  while (!names.empty()) {
    fs::path name = std::move(names.front());
    names.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    fs::path next = resolved / name;
    std::error_code ec;
    if (links < kMaxLinks && fs::is_symlink(fs::symlink_status(next, ec))) {
      fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        ++links;
        if (target.is_absolute()) resolved = target.root_path();
        const fs::path inner = target.relative_path();
        names.insert(names.begin(), inner.begin(), inner.end());
        continue;
      }
    }
    resolved = std::move(next);
  }
  return resolved;
}

fs::path resolve_path(const std::string& path) { return resolve_absolute(expand_user(path)); }

fs::path tarnix_home() {
  if (const char* home = std::getenv("TARNIX_HOME"); home && *home) return expand_user(home);
  return home_dir() / ".tarnix";
}

}  // namespace tarnix
