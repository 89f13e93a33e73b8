/*
 * Compares digests with fixed strings, matches identifiers against a pattern and looks for
 * repeats, and holds the two clock functions against each other.
 */
#include "core/hash.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tarnix {
namespace {

TEST(Md5, KnownDigests) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(md5_hex("caf\xc3\xa9"), "07117fe4a1ebd544965dc19573183da2");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Uuid4, CanonicalVersionFourAndDistinct) {
  // The literal 4 is the version digit; [89ab] covers the digits whose top two bits are the
  // variant 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = uuid4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Clock, SecondsAndMillisAgree) {
  double s = now_seconds();
  auto ms = now_millis();
  EXPECT_GT(s, 1.7e9);
  // The clock is read twice and millis are truncated, so the values may differ; up to 1000 ms
  // passes.
  EXPECT_NEAR(s * 1000.0, static_cast<double>(ms), 1000.0);
}

}  // namespace
}  // namespace tarnix
