// The error kinds of the engine. Each kind is one type; a caller that catches a kind
// catches exactly that type. kind() gives the name the command line prints ("Kind: message").
#pragma once
#include <stdexcept>
#include <string>

namespace tarnix {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept { return "Error"; }
};

#define TARNIX_ERROR_KIND(Name)                                         \
  class Name : public Error {                                           \
   public:                                                              \
    using Error::Error;                                                 \
    const char* kind() const noexcept override { return #Name; }        \
  };

TARNIX_ERROR_KIND(ValueError)
TARNIX_ERROR_KIND(KeyError)
TARNIX_ERROR_KIND(IndexError)
TARNIX_ERROR_KIND(TypeError)
TARNIX_ERROR_KIND(FileNotFoundError)
TARNIX_ERROR_KIND(RuntimeError)
TARNIX_ERROR_KIND(ImportError)
TARNIX_ERROR_KIND(ZeroDivisionError)
#undef TARNIX_ERROR_KIND

// The kind name of any exception: the engine's own kinds, else "RuntimeError".
const char* error_kind(const std::exception& e) noexcept;

}  // namespace tarnix
