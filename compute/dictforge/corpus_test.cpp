/*
 * Exercises load_dataset against files in a temporary folder and against HTTP servers started by
 * the tests. texts() and drain() pull a stream and turn it into something comparable: a list of
 * texts, or a count with the error that ended it. RowsService plays a regular service and logs its
 * requests, so tests can check which pages were asked for, while HostileRows answers whatever a
 * case hands it. The last test does its reading in a child process with capped memory.
 */
#include "compute/dictforge/corpus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "core/errors.h"
#include "core/testing/http_server.h"
#include "core/testing/memory_cap.h"
#include "core/testing/temp_dir.h"

namespace tarnix::compute::dictforge {
namespace {

namespace fs = std::filesystem;

// Stops at at_most samples, so a stream without end does not keep a test running. The limit is
// tested before next() is called, so a full list asks for nothing more; the check of lazy paging
// depends on this.
std::vector<std::string> texts(SampleStream& stream, std::size_t at_most = 1000) {
  std::vector<std::string> out;
  while (out.size() < at_most) {
    auto sample = stream.next();
    if (!sample) break;
    out.push_back(sample_text(*sample));
  }
  return out;
}

// A blank line is skipped in a.jsonl but kept as "" in plain.txt. a.jsonl also ends a line with a
// carriage return, and array.json has spaces ahead of its bracket, which the choice between array
// and JSON Lines must step over.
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
    auto stream = load_dataset(tmp.write(c.name, c.content).string(), "train", true, "http://unused");
    EXPECT_EQ(texts(*stream), c.expected) << c.name;
    EXPECT_FALSE(stream->next()) << c.name << ": the end stays the end";
  }
}

// b-train is written before a-train, so the expected order shows sorting by name. test.jsonl is
// left out because other names hold "train"; in the folder "all" no name does, so both files
// stream.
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

TEST(LocalCorpus, BadInputGivesClearErrors) {
  tarnix::testing::TempDir tmp;
  EXPECT_THROW(load_dataset(tmp.write("c.csv", "text\nx\n").string(), "train", true, ""), ValueError);
  EXPECT_THROW(load_dataset((tmp / "missing.jsonl").string(), "train", true, ""), FileNotFoundError);
  // The file exists and has a known extension, so only the streaming flag can cause this error.
  EXPECT_THROW(load_dataset(tmp.write("d.jsonl", "{}").string(), "train", false, ""), ValueError);
  fs::create_directories(tmp / "empty");
  EXPECT_THROW(load_dataset((tmp / "empty").string(), "train", true, ""), ValueError);

  // The second line is parsed only when asked for, so the first sample comes through before the
  // error.
  auto stream = load_dataset(tmp.write("e.jsonl", "{\"text\": \"ok\"}\n[1]\n").string(), "train", true, "");
  EXPECT_EQ(sample_text(*stream->next()), "ok");
  EXPECT_THROW(stream->next(), ValueError) << "a record that is not an object";
  EXPECT_THROW(sample_text(Record{{"body", "x"}}), KeyError);
  EXPECT_THROW(sample_text(Record{{"text", 3}}), TypeError);
}

TEST(LocalCorpus, ALineThatIsNotJsonIsToldWithItsFileAndLine) {
  tarnix::testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string content;
    std::string message;  // before the file's path
  } cases[] = {
      {"bad.jsonl", "{\"text\": \"ok\"}\n\n{\"text\": oops}\n", "Invalid JSON on line 3 of "},
      {"lines.json", "{\"text\": \"ok\"}\n{\"text\"\n", "Invalid JSON on line 2 of "},
      {"deep.jsonl", "{\"text\": \"ok\"}\n" + std::string(600, '[') + "\n", "Invalid JSON on line 2 of "},
      {"list.jsonl", "{\"text\": \"ok\"}\r\n[1]\r\n", "line 2 of "},
      {"array.json", "[{\"text\": \"ok\"},\n {\"text\": ]", "Invalid JSON in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp.write(c.name, c.content);
    try {
      auto stream = load_dataset(file.string(), "train", true, "");
      EXPECT_EQ(sample_text(*stream->next()), "ok");
      stream->next();
      FAIL() << "the broken line was read";
    } catch (const ValueError& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test; what the
      // parser adds after the path is left open.
      EXPECT_EQ(std::string(e.what()).rfind(c.message + file.string(), 0), 0u) << e.what();
    }
  }
}

// The hub's dataset rows service: /splits, then pages of /rows.
class RowsService {
 public:
  // The handlers are set before start(), so no request meets a server without them. n_rows is both
  // the number of rows served and the total reported.
  explicit RowsService(int n_rows) : n_rows_(n_rows) {
    auto& s = server_.server();
    s.Get("/splits", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // The slash and the space in the name must survive the percent-encoding of the query, or the
      // answer is 404.
      if (req.get_param_value("dataset") != "org/web text") {
        res.status = 404;
        res.set_content(R"({"error": "The dataset does not exist."})", "application/json");
        return;
      }
      // The "test" entry comes first with another config, so code that took the first config
      // without looking at the split would get a 400 from /rows.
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
  // Locked because handlers run apart from the test's own thread, which reads the list through
  // queries().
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
  // Declared last and so destroyed first, while the mutex and the list that its handlers use still
  // exist.
  tarnix::testing::LocalHttpServer server_;
};

TEST(HubCorpus, RowsComePageByPageFromTheStartOfTheSplit) {
  RowsService service(230);
  // The stream must drop the added slash; otherwise it would ask for //splits, which has no
  // handler.
  auto stream = load_dataset("org/web text", "train", true, service.url() + "/");
  EXPECT_EQ(service.queries(), (std::vector<std::string>{"/splits"})) << "no page before the first sample is asked for";
  std::vector<std::string> got = texts(*stream);
  ASSERT_EQ(got.size(), 230u);
  EXPECT_EQ(got.front(), "doc 0");
  // The first row of the second page, where a wrong offset would show as a repeat or a gap.
  EXPECT_EQ(got[100], "doc 100");
  EXPECT_EQ(got.back(), "doc 229");
  // The third page brings the offset to 230, the reported total, so no fourth request is made just
  // to find an empty page.
  EXPECT_EQ(service.queries(),
            (std::vector<std::string>{"/splits", "/rows config=plain text offset=0 length=100",
                                      "/rows config=plain text offset=100 length=100",
                                      "/rows config=plain text offset=200 length=100"}));

  RowsService lazy(1000);
  auto first = load_dataset("org/web text", "train", true, lazy.url());
  EXPECT_EQ(texts(*first, 3), (std::vector<std::string>{"doc 0", "doc 1", "doc 2"}));
  EXPECT_EQ(lazy.queries().size(), 2u) << "one page read for three samples";
}

TEST(HubCorpus, ServiceErrorsAreClear) {
  RowsService service(5);
  try {
    load_dataset("org/missing", "train", true, service.url());
    FAIL() << "an unknown dataset";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP 404"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("The dataset does not exist."), std::string::npos) << e.what();
  }
  // The dataset is known here but neither entry has this split, so the failure follows a good
  // answer and has another type than the 404.
  EXPECT_THROW(load_dataset("org/web text", "validation", true, service.url()), ValueError);
}

// A rows service that answers what a test tells it: /splits one body, /rows the body made for
// each offset. It counts the pages asked for.
class HostileRows {
 public:
  using Page = std::function<std::string(int offset)>;
  HostileRows(std::string splits, Page page) : splits_(std::move(splits)), page_(std::move(page)) {
    auto& s = server_.server();
    s.Get("/splits", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(splits_, "application/json");
    });
    s.Get("/rows", [this](const httplib::Request& req, httplib::Response& res) {
      ++pages_;
      res.set_content(page_(std::stoi(req.get_param_value("offset"))), "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  int pages() const { return pages_; }

 private:
  std::string splits_;
  // May be null when the splits answer is bad: the stream then fails before it asks for a page,
  // and the case expects 0 pages.
  Page page_;
  // Atomic, since the handler counts on a server thread while the test reads from its own.
  std::atomic<int> pages_ = 0;
  tarnix::testing::LocalHttpServer server_;
};

const std::string kTrainSplit = R"({"splits": [{"dataset": "d", "config": "default", "split": "train"}]})";

// Both strings are pasted in unescaped, so text must need no JSON escapes, and rest, when given,
// must start with a comma to add fields after the list. With n = 0 the list is empty but still
// valid.
std::string rows_page(int n, const std::string& text, const std::string& rest = "") {
  std::string rows;
  for (int i = 0; i < n; ++i) rows += std::string(i ? "," : "") + R"({"row_idx": 0, "row": {"text": ")" + text + R"("}})";
  return R"({"rows": [)" + rows + "]" + rest + "}";
}

// How many samples a stream gives before it ends, or the error that ends it.
struct Outcome {
  std::size_t samples = 0;
  std::string error;  // "" when the stream ended
};

// load_dataset is inside the try, so faults in the splits answer are caught too. Only a ValueError
// counts as an outcome; another type escapes and fails the test.
Outcome drain(const std::string& url) {
  Outcome out;
  try {
    auto stream = load_dataset("org/d", "train", true, url);
    while (stream->next()) ++out.samples;
  } catch (const ValueError& e) {
    out.error = e.what();
  }
  return out;
}

TEST(HubCorpus, HostileAnswersEndTheStreamOrFailWithTheUrl) {
  const std::string huge_total = R"(, "num_rows_total": 18446744073709551615)";
  struct Case {
    const char* name;
    std::string splits;
    HostileRows::Page page;
    // With a total of 150, offset 100 is still short of it and 200 is past it: 2 pages and 200
    // samples, since a page is not cut at the total. Pages without text fail on the 100th before
    // its rows go out, which leaves 99 * 100 = 9900.
    std::size_t samples;
    std::string error;  // found in the message
    int pages;
  } cases[] = {
      {"a total beyond int64 is unknown: pages go on until one is empty", kTrainSplit,
       [&](int offset) { return rows_page(offset < 200 ? 100 : 0, "doc", huge_total); }, 200, "", 3},
      {"a negative total is unknown", kTrainSplit,
       [](int offset) { return rows_page(offset < 200 ? 100 : 0, "doc", R"(, "num_rows_total": -1)"); }, 200, "", 3},
      {"the total ends the stream", kTrainSplit,
       [](int) { return rows_page(100, "doc", R"(, "num_rows_total": 150)"); }, 200, "", 2},
      {"more rows than asked for", kTrainSplit, [](int) { return rows_page(101, "doc"); }, 0,
       "/rows answered 101 rows, more than the 100 asked for", 1},
      {"pages without text, forever, no total", kTrainSplit, [](int) { return rows_page(100, ""); }, 9900,
       "/rows: 100 pages in a row held no row with a text", 100},
      {"a page that is not JSON", kTrainSplit, [](int) { return std::string("<html>"); }, 0,
       "/rows did not answer JSON", 1},
      {"splits of the wrong type", R"({"splits": [{"config": 7, "split": "train"}]})", nullptr, 0,
       "/splits answered a split that is not a record of the texts config and split", 0},
      {"a split name of the wrong type", R"({"splits": [{"config": "c", "split": ["train"]}]})", nullptr, 0,
       "/splits answered a split that is not a record", 0},
      {"no splits list", R"({"splits": {"train": "default"}})", nullptr, 0, "/splits answered no splits list", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileRows service(c.splits, c.page);
    Outcome got = drain(service.url());
    EXPECT_EQ(got.samples, c.samples);
    if (c.error.empty()) {
      EXPECT_EQ(got.error, "");
    } else {
      // The expected text joins address, path and message with nothing between, so a query string
      // left in the URL would fail the case.
      EXPECT_NE(got.error.find("dataset rows service: " + service.url() + c.error), std::string::npos) << got.error;
    }
    EXPECT_EQ(service.pages(), c.pages);
  }
}

// 60 MB of empty rows, under the response's byte cap: millions of tiny values that would take
// gigabytes once parsed. The page fails within a few hundred MB, as a clean ValueError.
TEST(HubCorpus, APageOfMillionsOfTinyRowsFailsWithinABoundedPeak) {
  // In this style the child starts the test program afresh instead of going on from a fork of a
  // process that already runs server threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string empty_rows = R"({"rows": [)";
  // At 11 bytes a row, 60 MB hold about 5.7 million rows of at least two values each, an object in
  // an object, which is far past the limit of a million.
  const std::string row = R"({"row":{}},)";
  while (empty_rows.size() < (60u << 20)) empty_rows += row;
  empty_rows += R"({"row":{}}]})";
  tarnix::testing::LocalHttpServer server;
  server.server().Get("/splits", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kTrainSplit, "application/json");
  });
  server.server().Get("/rows", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(empty_rows.size(), "application/json",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(empty_rows.data() + offset, std::min<std::size_t>(length, 1 << 20));
                             });
  });
  server.start();
  // The cap of 512 MiB is set inside the child, so the test process keeps its own limits. Running
  // out of memory would not reach drain() as a ValueError, so exit code 0 needs the value limit to
  // stop the parse first. _Exit leaves at once, without running destructors.
  EXPECT_EXIT(
      {
        tarnix::testing::cap_address_space(std::size_t{512} << 20);
        const Outcome got = drain(server.url());
        std::fprintf(stderr, "%s\n", got.error.c_str());
        std::_Exit(got.error.find("holds more than 1000000 values") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "dataset rows service: .*/rows holds more than 1000000 values");
}

}  // namespace
}  // namespace tarnix::compute::dictforge
