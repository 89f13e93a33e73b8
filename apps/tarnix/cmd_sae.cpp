// tarnix sae pull MODEL_ID [--pretty]: fetches the SAE files that the model's registry entry
// names into $TARNIX_HOME/sae/MODEL_ID/ (the model service's sae_pull; LibTorch stays in the
// plug-in).
#include "apps/tarnix/commands.h"

namespace tarnix::cli {

namespace {

void add_sae_commands(CLI::App& app, Invocation& inv) {
  static std::string model_id;
  auto* sae = app.add_subcommand("sae", "SAE files of a model");
  sae->require_subcommand(1);
  auto* pull = sae->add_subcommand("pull", "Download the SAE files that the model's entry names");
  pull->add_option("MODEL_ID", model_id, "Model id (a key of the model registry)")->required();
  add_pretty_flag(*pull, inv);
  pull->callback([&inv] {
    inv.action = [&inv]() -> std::optional<Record> {
      return host::call("keelyard", "sae_pull", {{"model_id", model_id}}, inv.session);
    };
  });
}

}  // namespace

TARNIX_CLI_COMMANDS(add_sae_commands);

}  // namespace tarnix::cli
