/*
 * Names an exception by its dynamic type, using Error's virtual kind().
 */
#include "core/errors.h"

namespace tarnix {

const char* error_kind(const std::exception& e) noexcept {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
  return "RuntimeError";
}

}  // namespace tarnix
