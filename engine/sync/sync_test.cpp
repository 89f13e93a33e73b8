/*
 * Runs the client against a SyncService object that records requests and answers from stored
 * events or with a set failure. The tests compare the recorded target, header and body, the map
 * that a load returns, and the errors for a bad status, a bad body and a closed port. The error
 * texts are searched for kKey, so that constant must be a string that no message would hold by
 * chance.
 */
#include "engine/sync/sync.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/http.h"
#include "engine/sync/testing/sync_service.h"

namespace tarnix::engine::sync {
namespace {

constexpr const char* kKey = "sk-secret-key-123";

Record meta(const Record& memory) {
  return Record{{"type", "session.meta"}, {"payload", {{"patch", {{"memory", memory}}}}}};
}

using tarnix::testing::SyncService;

TEST(SyncClient, EventsUrlEncodesTheSessionIdAsOneSegment) {
  // An escaped slash or question mark keeps the id in one segment; unescaped, it would start a new
  // segment or a query.
  const std::pair<const char*, const char*> cases[] = {
      {"abc-1.2_~", "http://h/base/api/sessions/abc-1.2_~/events"},
      {"a/b c", "http://h/base/api/sessions/a%2Fb%20c/events"},
      {"..", "http://h/base/api/sessions/%2E%2E/events"},
      {".", "http://h/base/api/sessions/%2E/events"},
      {"?x#y", "http://h/base/api/sessions/%3Fx%23y/events"},
      {"Zoë", "http://h/base/api/sessions/Zo%C3%AB/events"},
  };
  // The base ends in a slash here, yet the expected addresses have no double slash after it.
  for (const auto& [id, url] : cases) EXPECT_EQ(events_url("http://h/base/", id), url) << id;
}

TEST(SyncClient, PushPostsTheEventsWithTheBearerKey) {
  SyncService service;
  Record events = {meta({{"k", "v"}})};
  push_events("team/a b", events, kKey, service.url());
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The target is the address as sent, still encoded, while session below holds the id after
  // decoding.
  EXPECT_EQ(seen[0].target, "/api/sessions/team%2Fa%20b/events");
  EXPECT_EQ(seen[0].session, "team/a b");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kKey);
  EXPECT_EQ(Record::parse(seen[0].body), (Record{{"events", events}}));
}

TEST(SyncClient, PushNeedsAllThreeValues) {
  SyncService service;
  EXPECT_THROW(push_events("", Record::array(), kKey, service.url()), ValueError);
  EXPECT_THROW(push_events("s", Record::array(), "", service.url()), ValueError);
  EXPECT_THROW(push_events("s", Record::array(), kKey, ""), ValueError);
  // All three texts are present here, so it is the list check that throws.
  EXPECT_THROW(push_events("s", Record::object(), kKey, service.url()), TypeError);
  EXPECT_TRUE(service.seen().empty());
}

TEST(SyncClient, LoadLaysTheServiceMemoryOverTheLocalPart) {
  SyncService service;
  service.store("s", meta({{"b", 20}, {"c", 3}}));
  service.store("s", Record{{"type", "chat.message"}});
  service.store("s", meta({{"d", nullptr}, {"c", 30}}));
  Record local = {{"a", 1}, {"b", 2}};
  Record memory = load_recallbox("s", kKey, service.url(), local);
  // The value of b changes in its local place, and c and d follow in the order of their first
  // appearance, although c got its final value last.
  EXPECT_EQ(memory.dump(), R"({"a":1,"b":20,"c":30,"d":null})");
  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kKey);
  // A session without events adds nothing, so the local map comes back unchanged.
  EXPECT_EQ(load_recallbox("unknown", kKey, service.url(), local), local);
}

TEST(SyncClient, PushedEventsComeBackThroughLoad) {
  SyncService service;
  // The added slash must lead to the same session as the next push, which goes without it.
  push_events("s", Record{meta({{"x", 1}})}, kKey, service.url() + "/");
  push_events("s", Record{meta({{"y", 2}}), meta({{"x", 3}})}, kKey, service.url());
  // The second push sets x to 3 over the 1 of the first, and x keeps its place before y.
  EXPECT_EQ(load_recallbox("s", kKey, service.url(), Record::object()).dump(), R"({"x":3,"y":2})");
}

TEST(SyncClient, LoadWithAnEmptyValueMakesNoRequest) {
  SyncService service;
  Record local = {{"a", 1}};
  EXPECT_EQ(load_recallbox("", kKey, service.url(), local), local);
  EXPECT_EQ(load_recallbox("s", "", service.url(), local), local);
  EXPECT_EQ(load_recallbox("s", kKey, "", local), local);
  EXPECT_EQ(load_recallbox("", "", "", Record::object()), Record::object());
  EXPECT_TRUE(service.seen().empty());
}

// Catches RuntimeError only; an exception outside that type leaves the function and fails the
// test.
void expect_error_without_key(const std::function<void()>& fn, const char* what) {
  try {
    fn();
    ADD_FAILURE() << what << ": no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos) << what << ": " << e.what();
  }
}

TEST(SyncClient, FailuresAreRuntimeErrorsThatNeverShowTheKey) {
  SyncService service;
  service.fail_with(401);
  expect_error_without_key([&] { push_events("s", Record::array(), kKey, service.url()); }, "push 401");
  expect_error_without_key([&] { load_recallbox("s", kKey, service.url(), Record::object()); }, "load 401");
  // With a success status again, the body alone must cause the errors below.
  service.fail_with(200);
  // In turn: no JSON, no object, events that are no list, and no events member.
  for (const char* body : {"not json", "[]", R"({"events": {}})", R"({"items": []})"}) {
    service.answer_get_with(body);
    expect_error_without_key([&] { load_recallbox("s", kKey, service.url(), Record::object()); }, body);
  }
  // Nothing is expected to listen on this local port, so the connection itself fails.
  std::string closed = "http://127.0.0.1:1";
  expect_error_without_key([&] { push_events("s", Record::array(), kKey, closed); }, "no service");
  expect_error_without_key([&] { load_recallbox("s", kKey, closed, Record::object()); }, "no service");
}

}  // namespace
}  // namespace tarnix::engine::sync
