/*
 * Checks the safetensors reader and writer against each other and against hand-made bytes. Valid
 * files come from save_safetensors and are read back as mapped views, as owned tensors and through
 * read_into. Malformed ones are assembled by raw_file, because their header text, declared length
 * and data size have to be able to disagree. Failures are matched by exception type, and for
 * broken headers by message text as well. The folder test writes two shards and then replaces
 * their index to reach its error cases.
 */
#include "runtime/safetensors.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <fstream>

#include "core/errors.h"
#include "core/files.h"
#include "core/testing/temp_dir.h"

namespace tarnix::runtime {
namespace {

namespace fs = std::filesystem;

class SafetensorsTest : public ::testing::Test {
 protected:
  // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
  // its value from tmp_.path().
  tarnix::testing::TempDir tmp_;

  // A file with the given header text and data bytes.
  fs::path raw_file(const std::string& name, const std::string& header, std::size_t data_bytes,
                    std::optional<std::uint64_t> declared_len = std::nullopt) {
    std::string content(8, '\0');
    const std::uint64_t len = declared_len.value_or(header.size());
    // Little-endian, lowest byte first: a declared length of 1000 (0x3E8) becomes E8 03 followed
    // by six zero bytes. Without declared_len the prefix is the true header size.
    for (int i = 0; i < 8; ++i) content[i] = static_cast<char>((len >> (8 * i)) & 0xff);
    content += header;
    content.append(data_bytes, '\x01');
    atomic_write(dir_ / name, content);
    return dir_ / name;
  }

  fs::path dir_ = tmp_.path();
};

TEST_F(SafetensorsTest, RoundTripKeepsOrderDtypesValuesAndMetadata) {
  torch::manual_seed(1);
  // The names are not in sorted order, so going through a sorted map would fail the names check
  // below. The list also covers a tensor of zero bytes, one without dimensions, and a transposed
  // view whose memory order differs from its row order. F16 is absent because get returns it as
  // float32, which would break the dtype comparison.
  std::vector<std::pair<std::string, torch::Tensor>> tensors = {
      {"z.f32", torch::randn({3, 5})},
      {"a.bf16", torch::randn({4}).to(torch::kBFloat16)},
      {"m.i64", torch::arange(6, torch::kInt64).view({2, 3})},
      {"empty", torch::zeros({0, 7})},
      {"scalar", torch::tensor(2.5)},
      {"transposed", torch::randn({2, 3}).t()},
      {"several_read_slices", torch::randn({3, 1 << 20})},  // 12 MiB: read in 8 MiB slices
  };
  save_safetensors(dir_ / "x.safetensors", tensors, {{"format", "pt"}});
  SafetensorsFile f = SafetensorsFile::open(dir_ / "x.safetensors");
  std::vector<std::string> names;
  for (const auto& [n, _] : tensors) names.push_back(n);
  EXPECT_EQ(f.names(), names);
  EXPECT_EQ(f.dtype("a.bf16"), "BF16");
  EXPECT_EQ(f.metadata().at("format"), "pt");
  for (TensorMemory memory : {TensorMemory::mapped, TensorMemory::owned})
    for (const auto& [name, t] : tensors) {
      torch::Tensor back = f.get(name, memory);
      EXPECT_EQ(back.scalar_type(), t.scalar_type()) << name;
      EXPECT_TRUE(torch::equal(back, t)) << name;
    }
  EXPECT_THROW(f.get("nope"), KeyError);
  EXPECT_THROW(f.get("nope", TensorMemory::owned), KeyError);
}

TEST_F(SafetensorsTest, ReadIntoFillsPartOfATensorAndRefusesOneThatDoesNotFit) {
  const torch::Tensor a = torch::randn({2, 5}), h = torch::randn({3, 5}).to(torch::kFloat16);
  save_safetensors(dir_ / "r.safetensors", {{"a", a}, {"h", h}});
  SafetensorsFile f = SafetensorsFile::open(dir_ / "r.safetensors");
  EXPECT_EQ(f.stored_type("h"), torch::kFloat16);
  // The -1 fill marks what read_into must not touch: "a" has 10 elements and goes into rows 1 and
  // 2, so rows 0 and 3 have to keep it.
  torch::Tensor both = torch::full({4, 5}, -1.0);
  f.read_into("a", both.narrow(0, 1, 2));
  EXPECT_TRUE(torch::equal(both.narrow(0, 1, 2), a));
  EXPECT_TRUE(torch::equal(both[0], torch::full({5}, -1.0)));
  EXPECT_TRUE(torch::equal(both[3], torch::full({5}, -1.0)));
  torch::Tensor half = torch::empty({15}, torch::kFloat16);
  f.read_into("h", half);  // the stored dtype, any shape of its element count
  EXPECT_TRUE(torch::equal(half.view({3, 5}), h));
  // Each entry breaks one condition. The first has the 15 elements of "h" but is float32, the
  // second has 9 elements where "a" has 10, and the third has the 2x5 shape of "a" but the strides
  // of a transposed view.
  const std::vector<std::pair<std::string, torch::Tensor>> refused = {
      {"converted dtype", torch::empty({3, 5})},
      {"too few elements", torch::empty({9})},
      {"not contiguous", torch::empty({5, 2}).t()},
      {"undefined", torch::Tensor()},
  };
  // Only the dtype case reads "h", the F16 tensor; the others read "a", whose float32 dtype they
  // share where they have one.
  for (const auto& [what, dst] : refused)
    EXPECT_THROW(f.read_into(what == "converted dtype" ? "h" : "a", dst), ValueError) << what;
  EXPECT_THROW(f.read_into("nope", both), KeyError);
}

TEST_F(SafetensorsTest, OwnedTensorsAreCopiesAndAShrunkFileIsAnError) {
  save_safetensors(dir_ / "o.safetensors", {{"a", torch::ones({4})}, {"h", torch::ones({3}).to(torch::kFloat16)}});
  SafetensorsFile f = SafetensorsFile::open(dir_ / "o.safetensors");
  torch::Tensor owned = f.get("a", TensorMemory::owned);
  // Changes the owned copy alone: neither the mapping nor the file may show the 2s, which the next
  // two reads confirm.
  owned.add_(1);
  EXPECT_TRUE(torch::equal(f.get("a"), torch::ones({4})));
  EXPECT_TRUE(torch::equal(f.get("a", TensorMemory::owned), torch::ones({4})));
  EXPECT_EQ(f.get("h", TensorMemory::owned).scalar_type(), torch::kFloat32);
  StateDict all = load_safetensors(dir_ / "o.safetensors", TensorMemory::owned);
  EXPECT_TRUE(torch::equal(all.at("h"), torch::ones({3})));

  // The file shrinks after it was opened: reading past its end fails instead of returning
  // stale or zero bytes.
  fs::resize_file(dir_ / "o.safetensors", fs::file_size(dir_ / "o.safetensors") - 4);
  // "h" was written last and holds 3 * 2 = 6 bytes, so cutting 4 leaves only 2 of them. The header
  // was already checked by open, so the failure has to come from the read itself.
  EXPECT_THROW(f.get("h", TensorMemory::owned), RuntimeError);
}

TEST_F(SafetensorsTest, HalfPrecisionIsConvertedToFloat32) {
  torch::Tensor h = torch::randn({8}).to(torch::kFloat16);
  save_safetensors(dir_ / "h.safetensors", {{"h", h}});
  torch::Tensor back = load_safetensors(dir_ / "h.safetensors").at("h");
  EXPECT_EQ(back.scalar_type(), torch::kFloat32);
  // Exact equality holds because float32 represents every float16 value without rounding.
  EXPECT_TRUE(torch::equal(back, h.to(torch::kFloat32)));
}

TEST_F(SafetensorsTest, TensorsOutliveTheFileObjectAndInPlaceChangesStayInMemory) {
  save_safetensors(dir_ / "k.safetensors", {{"k", torch::ones({4})}});
  // The StateDict is a temporary that dies at the end of this statement, so from here on t alone
  // keeps the mapping alive.
  torch::Tensor t = load_safetensors(dir_ / "k.safetensors").at("k");
  t.add_(1);  // copy-on-write page: the file keeps its values
  EXPECT_TRUE(torch::equal(t, torch::full({4}, 2.0)));
  EXPECT_TRUE(torch::equal(load_safetensors(dir_ / "k.safetensors").at("k"), torch::ones({4})));
}

TEST_F(SafetensorsTest, BrokenFilesAreValueErrorsNamingTheFile) {
  // A consistent header: 2 * 2 elements of 4 bytes fill the range [0,16]. Cases that reuse it are
  // broken by the data size or the declared length instead.
  const std::string ok = R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})";
  // data is the number of bytes after the header, declared replaces the true header length when
  // set, and message is a piece of text the error must contain.
  struct Case {
    std::string name, header;
    std::size_t data;
    std::optional<std::uint64_t> declared;
    std::string message;
  };
  // Sizes are chosen so that the intended check is the one that fires. In "shape_lies" 3 * 2 * 4 =
  // 24 bytes are claimed for a 16-byte range; in "huge_shape" the product is 2^68, which would
  // wrap to 0 in 64 bits; in "overlap" both ranges match their shapes but share bytes 4 to 7.
  const std::vector<Case> cases = {
      {"truncated_data", ok, 12, {}, "outside"},
      {"header_longer_than_file", ok, 16, 1000, "runs past"},
      {"implausible_header", ok, 16, std::uint64_t(1) << 40, "implausible"},
      {"malformed_json", R"({"t":{"dtype":"F32",)", 16, {}, "malformed"},
      {"not_an_object", "[1,2]", 0, {}, "not a JSON object"},
      {"shape_lies", R"({"t":{"dtype":"F32","shape":[3,2],"data_offsets":[0,16]}})", 16, {}, "bytes"},
      {"offsets_reversed", R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 16, {}, "outside"},
      {"negative_shape", R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 16, {}, "non-negative"},
      {"huge_shape", R"({"t":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,16]}})", 16, {}, "large"},
      {"unknown_dtype", R"({"t":{"dtype":"F8_E4M3","shape":[4],"data_offsets":[0,4]}})", 16, {}, "dtype"},
      {"missing_offsets", R"({"t":{"dtype":"F32","shape":[4]}})", 16, {}, "data_offsets"},
      {"overlap",
       R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
       16, {}, "overlap"},
      {"bad_metadata", R"({"__metadata__":{"k":1}})", 0, {}, "metadata"},
      {"deep_header", "{\"__metadata__\": " + std::string(100000, '[') + std::string(100000, ']') + "}", 0, {},
       "nested deeper than 512 levels"},
      {"huge_number", R"({"t":{"dtype":"F32","shape":[1e999],"data_offsets":[0,4]}})", 16, {}, "number overflow"},
      {"float_shape", R"({"t":{"dtype":"F32","shape":[4.0],"data_offsets":[0,16]}})", 16, {}, "non-negative integers"},
  };
  for (const auto& c : cases) {
    fs::path p = raw_file(c.name + ".safetensors", c.header, c.data, c.declared);
    try {
      SafetensorsFile::open(p);
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST_F(SafetensorsTest, ShortAndMissingFiles) {
  atomic_write(dir_ / "short.safetensors", "abc");
  EXPECT_THROW(SafetensorsFile::open(dir_ / "short.safetensors"), ValueError);
  // An empty file is a case of its own, since a mapping of length zero cannot be made; it still
  // has to end in a ValueError.
  atomic_write(dir_ / "zero.safetensors", "");
  EXPECT_THROW(SafetensorsFile::open(dir_ / "zero.safetensors"), ValueError);
  EXPECT_THROW(SafetensorsFile::open(dir_ / "absent.safetensors"), FileNotFoundError);
  // The folder does contain .safetensors files by now, but neither model.safetensors nor an index,
  // and other names do not count.
  EXPECT_THROW(load_safetensors_folder(dir_), FileNotFoundError);
}

TEST_F(SafetensorsTest, ShardedFolderThroughItsIndex) {
  save_safetensors(dir_ / "model-00001-of-00002.safetensors", {{"a", torch::ones({2})}});
  save_safetensors(dir_ / "model-00002-of-00002.safetensors", {{"b", torch::zeros({3})}, {"c", torch::ones({1})}});
  atomic_write(dir_ / "model.safetensors.index.json",
               R"({"metadata":{},"weight_map":{"a":"model-00001-of-00002.safetensors",)"
               R"("b":"model-00002-of-00002.safetensors","c":"model-00002-of-00002.safetensors"}})");
  StateDict all = load_safetensors_folder(dir_);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(torch::equal(all.at("b"), torch::zeros({3})));

  atomic_write(dir_ / "model.safetensors.index.json", R"({"weight_map":{"x":"model-00001-of-00002.safetensors"}})");
  EXPECT_THROW(load_safetensors_folder(dir_), ValueError);  // the shard has no "x"
  // The tensor name is valid here and only the path is wrong. That target was never created, yet
  // the error must be the ValueError for leaving the folder, not FileNotFoundError.
  atomic_write(dir_ / "model.safetensors.index.json", R"({"weight_map":{"a":"../elsewhere.safetensors"}})");
  EXPECT_THROW(load_safetensors_folder(dir_), ValueError);
}

}  // namespace
}  // namespace tarnix::runtime
