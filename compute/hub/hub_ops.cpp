// hf_hub_download {repo_id, filename, revision="main", repo_type="model"} -> local path
// download_model {repo_id, revision="main"} -> snapshot folder
#include "compute/hub/hub.h"
#include "host/module.h"
#include "host/session.h"

namespace tarnix::compute::hub {

// The defaults given here are repeated as fallbacks in the operation body, so changing "main" or
// "model" means changing both places.
TARNIX_SIGNATURE(hub, hf_hub_download, "The local path of one hub repository file, downloaded when the cache lacks it",
                 {"repo_id", text}, {"filename", text}, {"revision", text, "main"}, {"repo_type", text, "model"});
TARNIX_OPERATION(hub, hf_hub_download, (const Record& args, host::Session& s) {
  // The options are built from the session's settings on every call, so a changed setting applies
  // from the next call on. The revision goes last, after the repository type, unlike in the
  // signature.
  auto path = hf_hub_download(host::string_arg(args, "repo_id"), host::string_arg(args, "filename"),
                              HubOptions::from_settings(s.settings), host::string_arg(args, "repo_type", "model"),
                              host::string_arg(args, "revision", "main"));
  return Record(path.string());
});

TARNIX_SIGNATURE(hub, download_model, "The local snapshot folder of a hub model, downloaded when the cache lacks it",
                 {"repo_id", text}, {"revision", text, "main"});
// No repository type is read, as the signature declares none. The result is the folder's path as
// text, not a listing of its files.
TARNIX_OPERATION(hub, download_model, (const Record& args, host::Session& s) {
  auto folder = download_model(host::string_arg(args, "repo_id"), HubOptions::from_settings(s.settings),
                               host::string_arg(args, "revision", "main"));
  return Record(folder.string());
});

}  // namespace tarnix::compute::hub
