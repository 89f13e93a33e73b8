// A real sync service on 127.0.0.1 for tests: keeps the events POSTed per session (the id as
// the server decodes it), answers GETs with them, and records every request.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/testing/http_server.h"

namespace tarnix::testing {

class SyncService {
 public:
  struct Seen {
    std::string method, target, session, authorization, body;
  };

  SyncService() {
    auto& s = http_.server();
    s.Post(R"(/api/sessions/(.+)/events)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_.push_back({"POST", req.target, req.matches[1], req.get_header_value("Authorization"), req.body});
      if (status_ != 200) return void(res.status = status_);
      Record body = Record::parse(req.body);
      for (const auto& e : body.at("events")) events_[req.matches[1]].push_back(e);
      res.set_content(R"({"stored": true})", "application/json");
    });
    s.Get(R"(/api/sessions/(.+)/events)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      seen_.push_back({"GET", req.target, req.matches[1], req.get_header_value("Authorization"), ""});
      if (status_ != 200) return void(res.status = status_);
      if (!get_body_.empty()) return res.set_content(get_body_, "application/json");
      Record events = events_.count(req.matches[1]) ? events_[req.matches[1]] : Record::array();
      res.set_content(Record{{"events", events}}.dump(), "application/json");
    });
    http_.start();
  }

  std::string url() const { return http_.url(); }
  // Every later request is answered with this status and no body (200 restores the service).
  void fail_with(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  // Every later GET is answered with this body.
  void answer_get_with(std::string body) {
    std::lock_guard lock(mutex_);
    get_body_ = std::move(body);
  }
  void store(const std::string& session, const Record& event) {
    std::lock_guard lock(mutex_);
    events_[session].push_back(event);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Record> events_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string get_body_;
  LocalHttpServer http_;  // last: stops before the state its handlers use goes away
};

}  // namespace tarnix::testing
