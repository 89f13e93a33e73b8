// The streamed training corpus: load_dataset(corpus_id, split, streaming) gives the samples of
// a dataset one by one, from its start, read lazily.
//
// - An id that names a local file or folder streams its records: ".jsonl" (one JSON object a
//   line), ".json" (JSON Lines as well, or one JSON array of objects, which is read whole when
//   the stream reaches the file) and ".txt" (one sample {"text": line} a line). A folder streams
//   its files of those kinds in name order; when some of their names contain the split's name,
//   only those. Any other file kind is a ValueError, and so is a line that is not a JSON
//   object (naming the file and the line).
// - Any other id is a dataset of the hub, read over HTTP from the hub's dataset rows service
//   (rows_url): the first configuration that has the split (GET /splits), then pages of 100 rows
//   (GET /rows) until the service has no more (an empty page, or num_rows_total reached; a
//   total that is not a count of int64 is unknown). A status other than 200 is a RuntimeError
//   with the service's own error text; an answer that is not the service's JSON is a
//   ValueError naming the URL: a page of more rows than asked for, an answer of more than a
//   million values, 100 pages in a row without a row whose "text" holds text.
// Only streaming reads are offered: streaming false is a ValueError.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/record.h"

namespace tarnix::compute::dictforge {

class SampleStream {
 public:
  virtual ~SampleStream() = default;
  // The next sample record, or nothing at the end.
  virtual std::optional<Record> next() = 0;
};

std::unique_ptr<SampleStream> load_dataset(const std::string& corpus_id, const std::string& split, bool streaming,
                                           const std::string& rows_url);

// The "text" field of a sample: KeyError when absent, TypeError when not a text.
std::string sample_text(const Record& sample);

}  // namespace tarnix::compute::dictforge
