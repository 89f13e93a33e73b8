/*
 * Checks the corpus streams from the outside, through load_dataset and sample_text. The local
 * tests write small files into a temporary folder and compare the texts that come back, along with
 * the point at which bad input fails. The hub tests run against RowsService, an HTTP server within
 * the test process that imitates the splits and rows endpoints and logs the requests it gets. That
 * log is what proves laziness and paging, since the samples alone would not show how many pages
 * were fetched.
 */
#include "compute/dictforge/corpus.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/errors.h"
#include "core/testing/http_server.h"
#include "core/testing/temp_dir.h"

namespace tarnix::compute::dictforge {
namespace {

namespace fs = std::filesystem;

// Stops as soon as at_most texts are collected, without asking the stream for one more. The test
// that counts requests relies on this, and the default also bounds a stream that fails to end.
std::vector<std::string> texts(SampleStream& stream, std::size_t at_most = 1000) {
  std::vector<std::string> out;
  while (out.size() < at_most) {
    auto sample = stream.next();
    if (!sample) break;
    out.push_back(sample_text(*sample));
  }
  return out;
}

TEST(LocalCorpus, FilesOfEachKindStreamTheirRecordsInOrder) {
  tarnix::testing::TempDir tmp;
  struct Case {
    const char* name;
    const char* content;
    std::vector<std::string> expected;
  } cases[] = {
      {"a.jsonl", "{\"text\": \"one\", \"url\": \"u\"}\n\n{\"text\": \"t\\u00e9two\"}\r\n", {"one", "t\xC3\xA9two"}},
      {"lines.json", "{\"text\": \"x\"}\n{\"text\": \"y\"}\n", {"x", "y"}},
      {"array.json", "  [{\"text\": \"p\"}, {\"text\": \"q\"}]", {"p", "q"}},
      {"plain.txt", "first line\n\nthird\n", {"first line", "", "third"}},
  };
  for (const auto& c : cases) {
    // Nothing serves the rows address given here; a local file must stream without contacting it.
    auto stream = load_dataset(tmp.write(c.name, c.content).string(), "train", true, "http://unused");
    EXPECT_EQ(texts(*stream), c.expected) << c.name;
    EXPECT_FALSE(stream->next()) << c.name << ": the end stays the end";
  }
}

// The files are written with b before a, so the expected order comes from sorting. "test.jsonl" is
// left out because other names contain "train", and "README.md" because of its extension.
TEST(LocalCorpus, AFolderStreamsTheFilesOfTheSplitInNameOrder) {
  tarnix::testing::TempDir tmp;
  tmp.write("corpus/b-train.jsonl", "{\"text\": \"b\"}\n");
  tmp.write("corpus/a-train.txt", "a\n");
  tmp.write("corpus/test.jsonl", "{\"text\": \"held out\"}\n");
  tmp.write("corpus/README.md", "not a corpus file");
  EXPECT_EQ(texts(*load_dataset((tmp / "corpus").string(), "train", true, "")), (std::vector<std::string>{"a", "b"}));
  tmp.write("all/x.jsonl", "{\"text\": \"x\"}\n");
  tmp.write("all/y.txt", "y\n");
  EXPECT_EQ(texts(*load_dataset((tmp / "all").string(), "train", true, "")), (std::vector<std::string>{"x", "y"}))
      << "no file names the split: every file";
}

// The first four cases fail in load_dataset itself, before a stream exists.
TEST(LocalCorpus, BadInputGivesClearErrors) {
  tarnix::testing::TempDir tmp;
  EXPECT_THROW(load_dataset(tmp.write("c.csv", "text\nx\n").string(), "train", true, ""), ValueError);
  EXPECT_THROW(load_dataset((tmp / "missing.jsonl").string(), "train", true, ""), FileNotFoundError);
  EXPECT_THROW(load_dataset(tmp.write("d.jsonl", "{}").string(), "train", false, ""), ValueError);
  fs::create_directories(tmp / "empty");
  EXPECT_THROW(load_dataset((tmp / "empty").string(), "train", true, ""), ValueError);

  // The bad second record does not spoil the first: the error appears when the stream reaches
  // "[1]".
  auto stream = load_dataset(tmp.write("e.jsonl", "{\"text\": \"ok\"}\n[1]\n").string(), "train", true, "");
  EXPECT_EQ(sample_text(*stream->next()), "ok");
  EXPECT_THROW(stream->next(), ValueError) << "a record that is not an object";
  EXPECT_THROW(sample_text(Record{{"body", "x"}}), KeyError);
  EXPECT_THROW(sample_text(Record{{"text", 3}}), TypeError);
}

// The hub's dataset rows service: /splits, then pages of /rows.
class RowsService {
 public:
  // The handlers run on the server's side while the test thread reads the log, which is why the
  // log is guarded by a mutex. The routes are registered before the server starts.
  explicit RowsService(int n_rows) : n_rows_(n_rows) {
    auto& s = server_.server();
    s.Get("/splits", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // The name contains a slash and a space, so it matches only if the client percent-encoded it
      // correctly.
      if (req.get_param_value("dataset") != "org/web text") {
        res.status = 404;
        res.set_content(R"({"error": "The dataset does not exist."})", "application/json");
        return;
      }
      // The first entry has another configuration and split, so a client that simply took the
      // first one would be refused by the rows handler.
      res.set_content(R"({"splits": [{"dataset": "org/web text", "config": "extra", "split": "test"},
                                     {"dataset": "org/web text", "config": "plain text", "split": "train"}]})",
                      "application/json");
    });
    s.Get("/rows", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.get_param_value("config") != "plain text" || req.get_param_value("split") != "train") {
        res.status = 400;
        return;
      }
      const int offset = std::stoi(req.get_param_value("offset"));
      const int length = std::stoi(req.get_param_value("length"));
      Record rows = Record::array();
      // The page is cut at the number of rows: with 230 rows, offset 200 and length 100 give rows
      // 200 to 229.
      for (int i = offset; i < std::min(n_rows_, offset + length); ++i)
        rows.push_back({{"row_idx", i}, {"row", {{"text", "doc " + std::to_string(i)}}}, {"truncated_cells", Record::array()}});
      res.set_content(Record{{"rows", rows}, {"num_rows_total", n_rows_}, {"partial", false}}.dump(), "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  std::vector<std::string> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  // Writes the parameters in a fixed order, whatever their order in the URL, so that the tests can
  // compare whole strings. The dataset and the split are left out, as the handlers check them.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    std::string q = req.path;
    for (const char* key : {"config", "offset", "length"})
      if (req.has_param(key)) q += std::string(" ") + key + "=" + req.get_param_value(key);
    queries_.push_back(q);
  }
  int n_rows_;
  std::mutex mutex_;
  std::vector<std::string> queries_;
  // Declared last, so it is destroyed first, while the mutex and the log that its handlers use
  // still exist.
  tarnix::testing::LocalHttpServer server_;
};

// 230 rows need two full pages and one of 30. The reported total makes the client stop there, so a
// fourth request would show up in the log as a failure.
TEST(HubCorpus, RowsComePageByPageFromTheStartOfTheSplit) {
  RowsService service(230);
  // The extra slash must be stripped by the client; otherwise the paths in the log would begin
  // with two.
  auto stream = load_dataset("org/web text", "train", true, service.url() + "/");
  EXPECT_EQ(service.queries(), (std::vector<std::string>{"/splits"})) << "no page before the first sample is asked for";
  std::vector<std::string> got = texts(*stream);
  ASSERT_EQ(got.size(), 230u);
  EXPECT_EQ(got.front(), "doc 0");
  EXPECT_EQ(got[100], "doc 100");
  EXPECT_EQ(got.back(), "doc 229");
  EXPECT_EQ(service.queries(),
            (std::vector<std::string>{"/splits", "/rows config=plain text offset=0 length=100",
                                      "/rows config=plain text offset=100 length=100",
                                      "/rows config=plain text offset=200 length=100"}));

  RowsService lazy(1000);
  auto first = load_dataset("org/web text", "train", true, lazy.url());
  EXPECT_EQ(texts(*first, 3), (std::vector<std::string>{"doc 0", "doc 1", "doc 2"}));
  // The two requests are the splits and one page; the other 900 rows are not asked for.
  EXPECT_EQ(lazy.queries().size(), 2u) << "one page read for three samples";
}

TEST(HubCorpus, ServiceErrorsAreClear) {
  RowsService service(5);
  // Caught by hand because the message matters: it has to carry both the status and the service's
  // own error text.
  try {
    load_dataset("org/missing", "train", true, service.url());
    FAIL() << "an unknown dataset";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP 404"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("The dataset does not exist."), std::string::npos) << e.what();
  }
  // Here the service answers normally; it is the client that finds no such split in the list.
  EXPECT_THROW(load_dataset("org/web text", "validation", true, service.url()), ValueError);
}

}  // namespace
}  // namespace tarnix::compute::dictforge
