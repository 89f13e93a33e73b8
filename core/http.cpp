/*
 * Carries out one blocking HTTP exchange per call with a fresh libcurl handle. send fills the
 * handle from the Request and points the callbacks at a Transfer on its own stack; during
 * curl_easy_perform they collect headers and body there or write to a file. Afterwards failures
 * become HttpError and the collected data moves into the Response. The shorthand calls only build
 * a Request and hand it to send. Calls share nothing but the one-time library set-up.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/files.h"

namespace tarnix::http {

namespace {

// call_once makes threads that send their first requests together wait until the set-up is done.
void global_init_once() {
  static std::once_flag flag;
  std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  // Borrowed from send, which closes it. Null means the body is collected in memory.
  std::FILE* file = nullptr;
  std::size_t limit = 0;
  bool too_large = false;
  Headers headers;
};

// libcurl treats a return value other than the size it offered as a failed write and stops, so a
// short fwrite ends the transfer too. The limit applies only in memory: with 1000 allowed and 900
// held, 100 more bytes pass and 101 are refused.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->file) return std::fwrite(data, 1, n, t->file);
  if (t->body.size() + n > t->limit) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

// Called for one header line at a time, without a terminating null. Names are lowered so that
// Response::header can compare them exactly. A plain status line such as "HTTP/1.1 200 OK" has no
// colon and adds no entry.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) t->headers.clear();  // a new response after a redirect
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    t->headers.emplace_back(name, value);
  }
  return size * count;
}

// libcurl passes the expected size first while the callback takes the received size first.
// Returning anything but 0 would abort the transfer.
int on_transfer_info(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  const auto& progress = *static_cast<const std::function<void(std::uint64_t, std::uint64_t)>*>(user);
  progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal));
  return 0;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

std::string percent_encode(std::string_view text, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give a valid index below: 0xC3 splits into 12 and 3 and
  // becomes "%C3".
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string redact_url(const std::string& url) {
  auto cut = url.find_first_of("?#");
  std::string base = url.substr(0, cut);
  // user:password@host
  auto scheme = base.find("://");
  auto at = base.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  auto slash = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (at != std::string::npos && (slash == std::string::npos || at < slash))
    base = base.substr(0, scheme + 3) + base.substr(at + 1);
  return base;
}

// Returns the first match when a header came several times. The name has to be given in lower
// case.
std::optional<std::string> Response::header(const std::string& name_lower) const {
  for (const auto& [name, value] : headers)
    if (name == name_lower) return value;
  return std::nullopt;
}

// An empty body, as after streaming to a file, is a parse error here.
Record Response::json() const { return parse_json(body); }

Response send(const Request& request) {
  global_init_once();
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HttpError("HTTP client could not start", false);
  CURL* h = curl.get();

  Transfer transfer;
  transfer.limit = request.max_response_bytes;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, std::fclose);
  if (request.body_file) {
    // Opened before connecting, and "wb" empties an existing file, so its old content is gone even
    // when the transfer fails.
    file.reset(std::fopen(request.body_file->c_str(), "wb"));
    if (!file) throw HttpError("cannot write " + request.body_file->string(), false);
    transfer.file = file.get();
  }

  HeaderList headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    // Appending to an empty list returns a new head, so ownership is given up for the call and
    // taken back with the result.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CUSTOMREQUEST changes only the method word; it is POSTFIELDS that makes libcurl send a body,
  // even an empty one for POST. The data is not copied, so request.body must live until the
  // transfer ends. The explicit size lets it contain null bytes.
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // Without this libcurl would wait for a body that a HEAD response never brings.
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // libcurl keeps only the pointer, so the list has to outlive curl_easy_perform.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Headers set by the caller (Authorization) must not follow a redirect to another host.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000.0));
  if (request.stall_seconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up because libcurl counts whole seconds and 0 switches the check off: 0.5 becomes 1.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(request.stall_seconds)));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.on_progress) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    // The option takes a plain void pointer; on_transfer_info restores the const before it calls
    // the function.
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(&request.on_progress)));
  }

  CURLcode rc = curl_easy_perform(h);
  std::string where = request.method + " " + redact_url(request.url);
  // Tested before rc, since the abort by on_body would otherwise be reported as a general write
  // error.
  if (transfer.too_large)
    throw HttpError(where + ": response larger than " + std::to_string(request.max_response_bytes) + " bytes", false);
  if (rc != CURLE_OK) {
    bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    throw HttpError(where + (timed_out ? ": timed out" : std::string(": ") + curl_easy_strerror(rc)), timed_out);
  }
  // The last buffered bytes reach the disk only now; a full disk would leave a short file.
  if (file && std::fclose(file.release()) != 0) throw HttpError("cannot write " + request.body_file->string(), false);
  Response response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The string belongs to the handle, so it is copied before the handle is freed on return.
  char* final_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
  if (final_url) response.final_url = final_url;
  response.body = std::move(transfer.body);
  response.headers = std::move(transfer.headers);
  return response;
}

Response get(const std::string& url, const Headers& headers, double timeout_seconds) {
  Request r;
  r.url = url;
  r.headers = headers;
  r.timeout_seconds = timeout_seconds;
  return send(r);
}

Response post_json(const std::string& url, const Record& body, const Headers& headers,
                   double timeout_seconds) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  r.headers.emplace_back("Content-Type", "application/json");
  // The library's dump throws when a text in the record is not valid UTF-8, so nothing is sent
  // then.
  r.body = body.dump();
  r.timeout_seconds = timeout_seconds;
  return send(r);
}

}  // namespace tarnix::http
