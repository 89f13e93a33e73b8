/*
 * Builds, runs, saves and restores a sparse autoencoder whose five tensors are registered torch
 * parameters. Both constructors end in register_state, which fixes the order that state_dict and
 * load_state_dict then follow. encode and decode share the centre b_pre + b_dec, and forward
 * chains the two. Loading checks the declared sizes, the names and shapes and the stored weight
 * values first, then allocates an SAE with unfilled weights and copies the tensors in.
 */
#include "compute/sae/sae.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"

namespace tarnix::compute::sae {

namespace fs = std::filesystem;
using runtime::TensorMap;
using runtime::TorchValue;

namespace {

// Zero is refused as well as negative sizes. The constructors call this before they make a tensor,
// and load calls it before it builds the expected shapes.
void check_sizes(std::int64_t d_model, std::int64_t n_features) {
  if (d_model <= 0 || n_features <= 0)
    throw ValueError("SparseAutoencoder needs positive sizes, got d_model=" + std::to_string(d_model) +
                     " and n_features=" + std::to_string(n_features));
}

std::string shape_text(torch::IntArrayRef sizes) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < sizes.size(); ++i) out << (i ? ", " : "") << sizes[i];
  out << "]";
  return out.str();
}

using Shapes = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

// The state's names and shapes, in their order.
Shapes state_shapes(std::int64_t d_model, std::int64_t n_features) {
  // Must stay equal to what register_state registers. load compares the file with this list before
  // an SAE exists, and load_state_dict compares again with the real parameters.
  return {{"W_enc", {d_model, n_features}}, {"b_enc", {n_features}}, {"W_dec", {n_features, d_model}},
          {"b_dec", {d_model}}, {"b_pre", {d_model}}};
}

// PyTorch's message for a state that does not fit the shapes (missing, unexpected and
// mismatched entries), or "" when it fits.
std::string misfit(const TensorMap& state, const Shapes& shapes) {
  std::vector<std::string> missing, mismatched, unexpected;
  for (const auto& [key, shape] : shapes) {
    // A missing key lands in one group only: its shape is not compared, so it is not reported as a
    // mismatch too.
    const torch::Tensor* given = state.find(key);
    if (!given) {
      missing.push_back("\"" + key + "\"");
    } else if (given->sizes() != torch::IntArrayRef(shape)) {
      mismatched.push_back("size mismatch for " + key + ": copying a param with shape " + shape_text(given->sizes()) +
                           " from checkpoint, the shape in current model is " + shape_text(shape) + ".");
    }
  }
  for (const auto& item : state)
    if (std::none_of(shapes.begin(), shapes.end(), [&](const auto& entry) { return entry.first == item.key(); }))
      unexpected.push_back("\"" + item.key() + "\"");
  // The empty string is the signal for a fit; both callers throw on anything else.
  if (missing.empty() && unexpected.empty() && mismatched.empty()) return "";
  std::string message = "Error(s) in loading state_dict for SparseAutoencoder:";
  auto list = [&](const char* what, const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    message += std::string("\n\t") + what + " key(s) in state_dict: ";
    for (std::size_t i = 0; i < keys.size(); ++i) message += (i ? ", " : "") + keys[i];
    message += ".";
  };
  list("Missing", missing);
  list("Unexpected", unexpected);
  for (const auto& line : mismatched) message += "\n\t" + line;
  return message;
}

// A tensor whose storage holds fewer values than it has (a stride-0 view) costs memory of its
// shape's size, not of the file's, once copied into the SAE.
void require_stored_in_full(const fs::path& path, const std::string& key, const torch::Tensor& t) {
  // Counts the values of the whole underlying storage, so a slice of a larger tensor passes. One
  // float expanded to [8, 32] has 4 bytes / 4 = 1 stored value against 256 entries and is refused.
  const auto stored = static_cast<std::int64_t>(t.storage().nbytes() / t.element_size());
  if (stored < t.numel())
    throw ValueError(path.string() + ": " + key + " " + shape_text(t.sizes()) + " holds only " + std::to_string(stored) +
                     " stored values for its " + std::to_string(t.numel()) + " entries");
}

}  // namespace

SparseAutoencoder::SparseAutoencoder(std::int64_t d_model, std::int64_t n_features)
    : torch::nn::Module("SparseAutoencoder"), d_model(d_model), n_features(n_features) {
  check_sizes(d_model, n_features);
  torch::NoGradGuard no_grad;
  torch::Tensor directions = torch::randn({n_features, d_model});
  // The norm keeps its dimension, giving [n_features, 1], so the division scales row by row; the
  // clamp prevents a division by zero.
  directions.div_(directions.norm(2, 1, true).clamp_min(1e-12));
  // t() is a view of the same memory. Without the clone W_enc and W_dec would share storage, and a
  // training step on one would change the other.
  register_state(directions.t().clone(), directions, torch::TensorOptions());
}

SparseAutoencoder::SparseAutoencoder(std::int64_t d_model, std::int64_t n_features, torch::Device device,
                                     Uninitialised)
    : torch::nn::Module("SparseAutoencoder"), d_model(d_model), n_features(n_features) {
  check_sizes(d_model, n_features);
  auto options = torch::TensorOptions().device(device);
  // The weights hold arbitrary values until load_state_dict overwrites them; only the biases start
  // defined, as zeros from register_state.
  register_state(torch::empty({d_model, n_features}, options), torch::empty({n_features, d_model}, options), options);
}

void SparseAutoencoder::register_state(torch::Tensor w_enc, torch::Tensor w_dec, const torch::TensorOptions& options) {
  // The order of these calls is the key order of named_parameters, and so of state_dict and the
  // saved file.
  W_enc = register_parameter("W_enc", std::move(w_enc));
  b_enc = register_parameter("b_enc", torch::zeros({n_features}, options));
  W_dec = register_parameter("W_dec", std::move(w_dec));
  b_dec = register_parameter("b_dec", torch::zeros({d_model}, options));
  b_pre = register_parameter("b_pre", torch::zeros({d_model}, options));
}

torch::Tensor SparseAutoencoder::encode(const torch::Tensor& x) const {
  // torch::linear multiplies by the transpose of the weight it is given, so passing W_enc.t()
  // yields (x - c) · W_enc. decode passes W_dec.t() for the same reason, with the centre as its
  // bias.
  return torch::relu(torch::linear(x.to(W_enc.scalar_type()) - centre(), W_enc.t(), b_enc));
}

torch::Tensor SparseAutoencoder::decode(const torch::Tensor& f) const {
  return torch::linear(f.to(W_dec.scalar_type()), W_dec.t(), centre());
}

std::tuple<torch::Tensor, torch::Tensor> SparseAutoencoder::forward(const torch::Tensor& x) const {
  torch::Tensor features = encode(x);
  return {features, decode(features)};
}

void SparseAutoencoder::_normalise_decoder() {
  torch::NoGradGuard no_grad;
  // Divides in place so that W_dec stays the same tensor, which an optimiser may hold. Autograd
  // refuses such a write on a leaf parameter unless gradient tracking is off.
  W_dec.div_(W_dec.norm(2, 1, true).clamp_min(1e-12));
}

SparseAutoencoder& SparseAutoencoder::to(torch::Device device) {
  // The qualified name is needed: this method hides the base's overloads, and a plain to(device)
  // would call itself.
  torch::nn::Module::to(device);
  return *this;
}

TensorMap SparseAutoencoder::state_dict() const {
  TensorMap state;
  for (const auto& item : named_parameters(/*recurse=*/false)) state.insert(item.key(), item.value().detach());
  return state;
}

void SparseAutoencoder::load_state_dict(const TensorMap& state) {
  auto parameters = named_parameters(/*recurse=*/false);
  Shapes shapes;
  for (const auto& item : parameters) shapes.emplace_back(item.key(), item.value().sizes().vec());
  // Throws before the first copy, so a rejected state leaves the parameters as they were. The
  // shape check also matters because copy_ would broadcast a smaller tensor without complaint.
  if (const std::string message = misfit(state, shapes); !message.empty()) throw RuntimeError(message);
  torch::NoGradGuard no_grad;
  for (auto& item : parameters) item.value().copy_(state[item.key()]);
}

void SparseAutoencoder::save(const fs::path& path) const {
  runtime::save_torch_file(path, TorchValue::dict({{"d_model", d_model},
                                                   {"n_features", n_features},
                                                   {"state_dict", TorchValue(state_dict())}}));
}

std::shared_ptr<SparseAutoencoder> SparseAutoencoder::load(const fs::path& path, torch::Device device) {
  TorchValue checkpoint = runtime::load_torch_file(path);
  std::int64_t d_model = 0, n_features = 0;
  TensorMap state;
  // Only the lookups and conversions are wrapped, to add the path to their messages; errors from
  // load_torch_file above pass through unchanged.
  try {
    d_model = checkpoint.at("d_model").to_int();
    n_features = checkpoint.at("n_features").to_int();
    state = runtime::as_tensor_map(checkpoint.at("state_dict"));
  } catch (const KeyError& e) {
    throw KeyError(path.string() + ": not an SAE checkpoint: no entry " + e.what());
  } catch (const TypeError& e) {
    throw TypeError(path.string() + ": not an SAE checkpoint: " + e.what());
  }
  // Checked before the SAE is allocated: the sizes are the file's word, the tensors what it holds.
  check_sizes(d_model, n_features);
  if (const std::string message = misfit(state, state_shapes(d_model, n_features)); !message.empty())
    throw RuntimeError(path.string() + ": " + message);
  // The biases need no such check: they have n_features or d_model entries, which cannot exceed
  // the d_model * n_features of a weight stored in full.
  for (const char* key : {"W_enc", "W_dec"}) require_stored_in_full(path, key, state[key]);
  // make_shared cannot reach the private constructor, hence the plain new.
  auto sae = std::shared_ptr<SparseAutoencoder>(new SparseAutoencoder(d_model, n_features, device, Uninitialised{}));
  sae->load_state_dict(state);
  sae->eval();
  return sae;
}

}  // namespace tarnix::compute::sae
