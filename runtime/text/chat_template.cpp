/*
 * Checks the extra variables, builds the context from the fixed arguments and renders the template
 * with it.
 */
#include "runtime/text/chat_template.h"

#include "core/errors.h"
#include "runtime/text/jinja.h"

namespace tarnix::runtime {

std::string apply_chat_template(const std::string& template_text, const Record& messages,
                                bool add_generation_prompt, const std::string& bos_token,
                                const std::string& eos_token, const Record& extra) {
  if (!extra.is_object()) throw TypeError("extra template variables must be a map");
  // The loop below overwrites any key it is given, so these two must be refused here.
  for (const char* fixed : {"messages", "add_generation_prompt"})
    if (extra.contains(fixed)) throw ValueError(std::string("extra template variables cannot set ") + fixed);
  // Hugging Face always passes tools and documents (None unless given).
  Record context = {{"messages", messages},   {"tools", nullptr},         {"documents", nullptr},
                    {"add_generation_prompt", add_generation_prompt}, {"bos_token", bos_token},
                    {"eos_token", eos_token}};
  // Copied in last, so that extra can replace the defaults: a bos_token in extra wins over the
  // argument, and tools replaces the null.
  for (const auto& [key, value] : extra.items()) context[key] = value;
  return jinja::Template(template_text).render(context);
}

}  // namespace tarnix::runtime
