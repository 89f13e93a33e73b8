// A small Jinja interpreter for chat templates: the syntax and built-ins that Hugging Face
// chat templates use, rendered as Hugging Face renders them (trim_blocks, lstrip_blocks,
// loop controls, a sandbox that leaves values unchanged, tojson keeping non-ASCII characters).
//
// Where Jinja itself differs from this interpreter:
// - values are JSON records plus undefined, namespaces, loops and callables; a list or a map
//   cannot hold a namespace, a loop or a callable (TypeError);
// - tuples, items() pairs, keys(), values() and the results of select, reject, selectattr,
//   rejectattr and map are lists (they print with brackets, not as tuples or generators);
// - integers are 64-bit (ValueError on overflow) and map keys are texts;
// - a macro reads names it does not bind from the template's top level at call time, and
//   takes any extra arguments into varargs and kwargs;
// - recursive for loops, include/import/extends/block, raw and filter blocks and "%" string
//   formatting are not supported (ValueError naming the position).
// Syntax errors are ValueErrors "template syntax error at line L, column C: ...". Errors while
// rendering keep their kind (TypeError, ValueError, ZeroDivisionError) and read "template error
// at line L, column C: ...", except raise_exception(msg), which raises a ValueError with msg.
#pragma once
#include <memory>
#include <string>

#include "core/record.h"

namespace tarnix::runtime::jinja {

struct Program;

class Template {
 public:
  // Parses template_text (valid UTF-8; ValueError otherwise).
  explicit Template(const std::string& template_text);
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  // Renders with the variables of context (a map), on top of the globals range, dict,
  // namespace, raise_exception and strftime_now (local time).
  std::string render(const Record& context) const;

 private:
  std::unique_ptr<Program> program_;
};

}  // namespace tarnix::runtime::jinja
