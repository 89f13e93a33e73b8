/*
 * Runs the client against a small HTTP server started inside the test process, with no need for an
 * outside network. The fixture registers one route per behaviour, such as an echo, a chosen
 * status, a redirect, a delay or a large body, and each test gets its own server. Tests then check
 * either the returned Response or the kind and text of the HttpError.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/testing/http_server.h"

namespace tarnix::http {
namespace {

class HttpTest : public ::testing::Test {
 protected:
  // The routes are registered before the server starts, so no request can arrive ahead of its
  // handler.
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      // Sends the received Authorization header back in the body, which lets a test see what the
      // client really sent.
      res.set_content("{\"auth\": \"" + req.get_header_value("Authorization") + "\"}", "application/json");
    });
    s.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      // The captured digits choose the status, so one route serves all the codes.
      res.status = std::stoi(req.matches[1]);
      res.set_content("status body", "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Well above the 0.2 seconds the time-out test allows.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, req.get_header_value("Content-Type"));
    });
    server_.start();
  }
  tarnix::testing::LocalHttpServer server_;
};

TEST_F(HttpTest, GetWithHeadersAndJson) {
  auto r = get(server_.url("/ok"), {{"Authorization", "Bearer abc"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["auth"], "Bearer abc");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST_F(HttpTest, StatusCodesAreResponsesNotErrors) {
  for (int code : {201, 401, 404, 429, 500, 503}) {
    auto r = get(server_.url("/status/" + std::to_string(code)));
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.body, "status body");
  }
}

TEST_F(HttpTest, FollowsRedirects) {
  auto r = get(server_.url("/redirect"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.final_url, server_.url("/ok"));
  Request no_follow;
  no_follow.url = server_.url("/redirect");
  // The redirect itself now comes back as the response, with its own status 302.
  no_follow.follow_redirects = false;
  EXPECT_EQ(send(no_follow).status, 302);
}

TEST_F(HttpTest, TimeOutIsAnErrorThatSaysSo) {
  // The word "secret" sits both in the query and in the Authorization header, so a single search
  // of the message covers both leaks.
  try {
    get(server_.url("/slow?token=secret"), {{"Authorization", "Bearer sk-secret"}}, 0.2);
    FAIL() << "expected a time-out";
  } catch (const HttpError& e) {
    EXPECT_TRUE(e.timed_out());
    std::string msg = e.what();
    EXPECT_NE(msg.find("timed out"), std::string::npos);
    EXPECT_EQ(msg.find("secret"), std::string::npos) << "no secret in the message: " << msg;
  }
}

TEST_F(HttpTest, OversizedBodyIsRefused) {
  Request r;
  r.url = server_.url("/big");
  r.max_response_bytes = 1000;
  EXPECT_THROW(send(r), HttpError);
  // 2 MiB, twice the size of the body: the same request passes once the bound allows it.
  r.max_response_bytes = 2 << 20;
  EXPECT_EQ(send(r).body.size(), 1u << 20);
}

TEST_F(HttpTest, PostJsonAndStreamToFile) {
  // A non-ASCII letter shows that the text survives the trip there and back as UTF-8.
  auto r = post_json(server_.url("/echo"), Record{{"x", "ü"}});
  EXPECT_EQ(r.json()["x"], "ü");
  EXPECT_EQ(r.header("content-type"), "application/json");

  // The process id keeps test runs at the same time from sharing a file.
  auto file = std::filesystem::temp_directory_path() / ("tarnix_http_" + std::to_string(::getpid()));
  Request big;
  big.url = server_.url("/big");
  big.max_response_bytes = 10;  // the bound is for bodies held in memory
  big.body_file = file;
  EXPECT_EQ(send(big).status, 200);
  EXPECT_EQ(std::filesystem::file_size(file), 1u << 20);
  std::filesystem::remove(file);
}

// A disk that fills while the last buffered bytes are written: a short file is no success.
TEST_F(HttpTest, BodyFileThatCannotBeWrittenIsAnError) {
  Request r;
  r.url = server_.url("/ok");
  // On Linux this device opens normally but refuses written data as if the disk were full. The
  // short body fits in the stdio buffer, so the failure appears only when the file is closed.
  r.body_file = "/dev/full";
  EXPECT_THROW(send(r), HttpError);
}

TEST_F(HttpTest, ConnectionFailureAndRedaction) {
  // Port 1 on the local machine normally has no listener, so the connection is refused at once.
  EXPECT_THROW(get("http://127.0.0.1:1/x", {}, 2.0), HttpError);
  EXPECT_EQ(redact_url("https://user:pw@host/p/a?key=1#f"), "https://host/p/a");
  EXPECT_EQ(redact_url("http://h/x"), "http://h/x");
}

}  // namespace
}  // namespace tarnix::http

namespace tarnix::http {
namespace {

TEST(PercentEncode, KeepsUnreservedAndTheGivenCharacters) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
  // The slash is kept only because it is passed in `keep`; the call above shows it encoded as %2F.
  EXPECT_EQ(percent_encode("org/model v2.safetensors", "/"), "org/model%20v2.safetensors");
  // Encoding works byte by byte, so one two-byte character gives two escapes.
  EXPECT_EQ(percent_encode("caf\xc3\xa9"), "caf%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
}

}  // namespace
}  // namespace tarnix::http
