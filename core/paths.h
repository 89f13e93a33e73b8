// Paths and the user's folders.
#pragma once
#include <filesystem>
#include <string>

namespace tarnix {

namespace fs = std::filesystem;

// The user's home folder: $HOME, else the password database.
fs::path home_dir();

// A leading "~" or "~/" becomes the home folder; anything else is unchanged.
fs::path expand_user(const std::string& path);

// Absolute against the working folder, with "." and ".." and links resolved name by name as
// realpath does; the path need not exist, and a link whose target is gone resolves to that
// target. No trailing separator. No tilde expansion: "~" is an ordinary name here.
fs::path resolve_absolute(const fs::path& path);

// expand_user, then resolve_absolute.
fs::path resolve_path(const std::string& path);

// $TARNIX_HOME, else ~/.tarnix.
fs::path tarnix_home();

}  // namespace tarnix
