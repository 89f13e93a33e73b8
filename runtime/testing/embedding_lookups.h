// Counts the model passes that start from the token embeddings (each looks the tokens up once)
// on the calling thread while it lives: a resumed pass makes no lookup. For tests of how many
// passes an operation makes.
#pragma once
#include <ATen/record_function.h>

#include <memory>
#include <string_view>

namespace tarnix::runtime::testing {

class EmbeddingLookups {
 public:
  EmbeddingLookups()
      : handle_(at::addThreadLocalCallback(
            at::RecordFunctionCallback(&seen).scopes({at::RecordScope::FUNCTION}))) {
    count_ = 0;
  }
  ~EmbeddingLookups() { at::removeCallback(handle_); }
  EmbeddingLookups(const EmbeddingLookups&) = delete;
  EmbeddingLookups& operator=(const EmbeddingLookups&) = delete;

  int count() const { return count_; }

 private:
  static std::unique_ptr<at::ObserverContext> seen(const at::RecordFunction& fn) {
    const std::string_view name = fn.name();
    if (name == "aten::index_select" || name == "aten::embedding") ++count_;
    return nullptr;
  }

  static inline thread_local int count_ = 0;
  at::CallbackHandle handle_;
};

}  // namespace tarnix::runtime::testing
