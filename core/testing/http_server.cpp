/*
 * Runs an HTTP server on a background thread; start() binds the port first, then returns once the
 * server is running.
 */
#include "core/testing/http_server.h"

#include <chrono>
#include <stdexcept>

namespace tarnix::testing {

LocalHttpServer::LocalHttpServer() = default;

LocalHttpServer::~LocalHttpServer() {
  // Stopping makes the listening call return; without it the join would not end.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void LocalHttpServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a local port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LocalHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tarnix::testing
