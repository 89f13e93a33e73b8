// A real HTTP server on 127.0.0.1 and a free port, run inside a test to play a remote
// service (hub, LLM service, feature-explanation service, sync service).
#pragma once
#include <httplib.h>

#include <string>
#include <thread>

namespace tarnix::testing {

class LocalHttpServer {
 public:
  // Register routes on server() before start().
  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  httplib::Server& server() { return server_; }
  void start();
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;  // "http://127.0.0.1:PORT" + path

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tarnix::testing
