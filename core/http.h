// The one HTTP client of the engine (libcurl). TLS verification is always on; redirects are
// followed; responses are bounded in size. No secret (Authorization header, key, token, URL
// query) ever appears in an error message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/record.h"

namespace tarnix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  double timeout_seconds = 30.0;  // whole transfer; 0 = no bound (large downloads use stall_seconds)
  double stall_seconds = 0.0;     // when > 0: abort after this long below 1 byte/s
  bool follow_redirects = true;
  std::size_t max_response_bytes = std::size_t{64} << 20;
  // When set, a 2xx body streams into this file instead of Response::body (no size bound).
  std::optional<std::filesystem::path> body_file;
  // Called now and then while the body arrives: bytes received and expected (0 when unknown).
  std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
};

struct Response {
  long status = 0;
  std::string body;
  Headers headers;          // of the last response, names lower-cased
  std::string final_url;    // after redirects

  std::optional<std::string> header(const std::string& name_lower) const;
  Record json() const;      // body parsed as JSON
};

// Transport failures (connection, time-out, oversized body). A received HTTP status, any
// status, is a Response, not an error.
class HttpError : public RuntimeError {
 public:
  HttpError(const std::string& message, bool timed_out)
      : RuntimeError(message), timed_out_(timed_out) {}
  bool timed_out() const noexcept { return timed_out_; }

 private:
  bool timed_out_;
};

Response send(const Request& request);

Response get(const std::string& url, const Headers& headers = {}, double timeout_seconds = 30.0);
Response post_json(const std::string& url, const Record& body, const Headers& headers = {},
                   double timeout_seconds = 30.0);

// Percent-encoding for a URL part: everything but the unreserved ASCII characters
// (letters, digits, "-", ".", "_", "~") and those in `keep` becomes %XX.
std::string percent_encode(std::string_view text, std::string_view keep = "");

// The URL without its query and fragment, safe to show in messages.
std::string redact_url(const std::string& url);

}  // namespace tarnix::http
