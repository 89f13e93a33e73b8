// Encoding speed of the Llama-3 tokenizer on 1 MB texts.
//
//   tokenizer_bench [FOLDER]   (default: the tokenizer that scripts/setup fetches)
//
// Each text is encoded by three freshly loaded tokenizers; "cold" is the fastest first encode
// (empty word cache), "warm" the fastest second one.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "runtime/text/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarnix::runtime::Tokenizer;

// 1,048,576 bytes, a floor for the generated texts: their loops test the size before they append,
// so the last piece may run a little past it.
constexpr std::size_t kTextBytes = 1 << 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// English-like prose: common words by a Zipf-like law, rarer made-up words, numbers,
// punctuation and line breaks.
std::string prose(std::mt19937& rng) {
  static const char* const kWords[] = {
      "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on",
      "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they",
      "you", "were", "their", "one", "all", "we", "can", "her", "has", "there", "been", "if", "more", "when",
      "will", "would", "who", "so", "no", "model", "layer", "feature", "attention", "residual", "token",
      "llama", "gradient", "activation", "probability", "interpretability", "sparse", "autoencoder"};
  const std::size_t n_words = std::size(kWords);
  std::uniform_real_distribution<double> unit(0, 1);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string text;
  while (text.size() < kTextBytes) {
    double u = unit(rng);
    // One draw splits three ways: 8% made-up words, the next 3% numbers, the remaining 89% words
    // from the table.
    if (u < 0.08) {  // a made-up word
      std::string word;
      // n is drawn once, before the loop, and lies between 3 and 11: a draw of 0.5 adds int(4.5) =
      // 4 and makes 7 letters.
      for (int i = 0, n = 3 + static_cast<int>(unit(rng) * 9); i < n; ++i) word += static_cast<char>(letter(rng));
      text += word;
    } else if (u < 0.11) {
      text += std::to_string(static_cast<int>(unit(rng) * 100000));
    } else {
      // The power favours the front of the table, so the order of kWords sets the frequencies.
      // With 62 words a draw of 0.5 gives 0.177 * 62 = 10.96, index 10, "as": half of the draws
      // land on the first eleven words. The modulo keeps the index inside the table should the
      // product round up to 62.
      text += kWords[static_cast<std::size_t>(std::pow(unit(rng), 2.5) * n_words) % n_words];
    }
    double p = unit(rng);
    text += p < 0.06 ? ". " : p < 0.1 ? ", " : p < 0.12 ? ".\n\n" : " ";
  }
  return text;
}

// Characters drawn evenly from ASCII, Cyrillic, CJK and emoji: few pre-tokens repeat.
std::string mixed_scripts(std::mt19937& rng) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {
      {0x20, 0x7E}, {0x400, 0x4FF}, {0x4E00, 0x4FFF}, {0x1F600, 0x1F64F}};
  std::uniform_int_distribution<std::size_t> pick(0, ranges.size() - 1);
  std::string text;
  while (text.size() < kTextBytes) {
    // The range is picked before the character, so each script gets about a quarter of the
    // characters whatever its size. They take 1, 2, 3 and 4 bytes in UTF-8, 2.5 on average, or
    // roughly 420,000 characters per text.
    auto [lo, hi] = ranges[pick(rng)];
    text += tarnix::unicode::encode(static_cast<char32_t>(std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng)));
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : TARNIX_SOURCE_DIR "/.cache/testdata/llama3_1/package/models";
  std::vector<Tokenizer> tokenizers;
  double load = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    tokenizers.push_back(Tokenizer::from_folder(folder));
    load = std::min(load, seconds_since(start));
  }
  std::printf("load tokenizer.json: %.3f s\n", load);

  // The fixed seed repeats the texts from run to run with the same standard library. Both
  // generators advance this one engine in list order, so swapping them would change both texts.
  std::mt19937 rng(20240601);
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"prose", prose(rng)},
      {"mixed scripts", mixed_scripts(rng)},
      {"one run of blanks", std::string(kTextBytes, ' ')},
      {"one run of letters", std::string(kTextBytes, 'a')},
  };
  std::printf("%-20s %10s %10s %10s %10s\n", "1 MiB of", "tokens", "cold s", "warm s", "MB/s cold");
  for (const auto& [name, text] : texts) {
    double cold = 1e9, warm = 1e9;
    std::size_t n_tokens = 0;
    for (const Tokenizer& t : tokenizers) {
      auto start = Clock::now();
      n_tokens = t.encode(text, false).size();
      cold = std::min(cold, seconds_since(start));
      start = Clock::now();
      t.encode(text, false);
      warm = std::min(warm, seconds_since(start));
    }
    // Throughput counts 1e6 bytes to the MB, not 2^20: 1,048,576 bytes in 0.5 s print as 2.1.
    std::printf("%-20s %10zu %10.3f %10.3f %10.1f\n", name, n_tokens, cold, warm, text.size() / cold / 1e6);
  }
}
