// Pieces of driftcheck shared by its files and tests (not part of its interface).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace tarnix::compute::driftcheck::internal {

// The prompts a call evaluates: the first n_prompts of prompts (of _default_prompts when
// prompts is nothing or empty), as a Python slice [:n_prompts] takes them.
std::vector<std::string> evaluated_prompts(const std::optional<std::vector<std::string>>& prompts, int n_prompts);

// The DriftReport of completions already made, one base and one fine-tuned per prompt.
Record drift_report(const std::vector<std::string>& prompts, const std::vector<std::string>& base_outputs,
                    const std::vector<std::string>& ft_outputs);

}  // namespace tarnix::compute::driftcheck::internal
