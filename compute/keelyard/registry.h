// Inside the model service: the registry's file and its cache.
#pragma once
#include <filesystem>

#include "compute/keelyard/keelyard.h"

namespace tarnix::compute::keelyard {

// $TARNIX_HOME/models.json (it need not exist).
std::filesystem::path registry_file();
// The next lookup reads the file again.
void forget_registry();

}  // namespace tarnix::compute::keelyard
