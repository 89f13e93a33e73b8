/*
 * Computes hexadecimal digests through OpenSSL, makes random identifiers with libuuid and reads
 * the system clock. Both public digest functions go through one helper and differ in the algorithm
 * they pass.
 */
#include "core/hash.h"

#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdio>

namespace tarnix {

namespace {

std::string digest_hex(std::string_view bytes, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, kind, nullptr);
  std::string out;
  // Two digits and the terminating NUL; %02x keeps a leading zero, so byte 0x0a adds "0a".
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

}  // namespace

std::string md5_hex(std::string_view bytes) { return digest_hex(bytes, EVP_md5()); }
std::string sha256_hex(std::string_view bytes) { return digest_hex(bytes, EVP_sha256()); }

std::string uuid4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of text plus the NUL that uuid_unparse_lower writes.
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
  // duration_cast drops the fraction: 1.9996 s gives 1999.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tarnix
