/*
 * Wraps OpenSSL, libuuid and the system clock in stateless functions; both time functions read the
 * wall clock, so their results can step backwards when it is adjusted.
 */
#include "core/hash.h"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdio>

namespace tarnix {

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  // Two digits and the terminating null: byte 10 becomes "0a".
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

std::string uuid4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating null.
  char buf[37];
  uuid_unparse_lower(id, buf);
  return buf;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tarnix
