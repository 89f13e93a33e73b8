/*
 * Tests the reading and writing of saved tensors and plain values, against files made by Python,
 * files written by the code under test, and pickles assembled by hand. Values are compared through
 * describe, which turns them into a plain record that a small Python script can print in the same
 * form. The fixture gives each test a temporary directory, builds archives in it and runs that
 * script. Small builder functions put pickles together opcode by opcode, so that a refused case
 * can differ from a valid one in a single number. Cases that must fail check the exception type
 * and, in most tests, a part of the message.
 */
#include "runtime/torch_file.h"

#include <caffe2/serialize/inline_container.h>
#include <torch/cuda.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "core/errors.h"
#include "core/files.h"
#include "core/record.h"
#include "core/testing/run_command.h"
#include "core/testing/temp_dir.h"

namespace tarnix::runtime {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// TARNIX_SOURCE_DIR must be defined by the build as a string; the fixtures are read from the
// source tree and are not written by these tests.
const fs::path kFixtures = fs::path(TARNIX_SOURCE_DIR) / "runtime" / "testdata" / "torch";

// Python's name of a dtype, as torch.load reports it.
std::string python_dtype(at::ScalarType type) {
  // A dtype outside this table makes names.at throw std::out_of_range, so a test that uses a new
  // dtype has to add it here.
  static const std::map<at::ScalarType, std::string> names = {
      {at::kFloat, "torch.float32"}, {at::kDouble, "torch.float64"}, {at::kHalf, "torch.float16"},
      {at::kBFloat16, "torch.bfloat16"}, {at::kLong, "torch.int64"}, {at::kInt, "torch.int32"},
      {at::kShort, "torch.int16"},    {at::kChar, "torch.int8"},     {at::kByte, "torch.uint8"},
      {at::kBool, "torch.bool"}};
  return names.at(type);
}

// Lists the elements in row-major order of the view, whatever its strides. Reshape to {-1} also
// turns a 0-dim tensor into one element, so a scalar gives a one-value array and an empty tensor
// an empty one; the shape is therefore described separately.
Record tensor_values(const torch::Tensor& t) {
  torch::Tensor flat = t.detach().reshape({-1});
  Record values = Record::array();
  if (t.scalar_type() == at::kBool) {
    for (int64_t i = 0; i < flat.numel(); ++i) values.push_back(flat[i].item<bool>());
  } else if (at::isFloatingType(t.scalar_type())) {
    // Half, bfloat16 and float32 widen to double without rounding, and the Python script widens
    // the same way, so the two sides can be compared for exact equality.
    torch::Tensor d = flat.to(at::kDouble);
    for (int64_t i = 0; i < d.numel(); ++i) values.push_back(d[i].item<double>());
  } else {
    torch::Tensor l = flat.to(at::kLong);
    for (int64_t i = 0; i < l.numel(); ++i) values.push_back(l[i].item<int64_t>());
  }
  return values;
}

// The same description that the Python script below prints for what torch.load returns.
Record describe(const TorchValue& v) {
  using Kind = TorchValue::Kind;
  // Recurses through describe, so containers of any mix are described; lists and tuples share it
  // and differ only in the key put around the result.
  auto items = [](const TorchValue::List& list) {
    Record out = Record::array();
    for (const auto& item : list) out.push_back(describe(item));
    return out;
  };
  switch (v.kind()) {
    // The keys are Python's type names, because the script uses type(v).__name__ for the same
    // values.
    case Kind::None: return {{"NoneType", nullptr}};
    case Kind::Bool: return {{"bool", v.to_bool()}};
    case Kind::Int: return {{"int", v.to_int()}};
    case Kind::Float: return {{"float", v.to_double()}};
    case Kind::String: return {{"str", v.to_string()}};
    case Kind::Tensor:
      return {{"tensor", python_dtype(v.tensor().scalar_type())},
              {"shape", v.tensor().sizes().vec()},
              {"values", tensor_values(v.tensor())},
              {"requires_grad", v.tensor().requires_grad()}};
    case Kind::List: return {{"list", items(v.items())}};
    case Kind::Tuple: return {{"tuple", items(v.items())}};
    // A dict becomes an array of [key, value] pairs instead of a JSON object. That keeps keys that
    // are not strings, such as 7, and makes a difference in order show up as a difference in the
    // result.
    case Kind::Dict: {
      Record out = Record::array();
      for (const auto& [key, value] : v.dict()) out.push_back(Record::array({describe(key), describe(value)}));
      return {{"dict", out}};
    }
  }
  // All nine kinds return inside the switch; a kind added without a case would be described as
  // null here.
  return nullptr;
}

// The tensor test comes first and the dict test uses isinstance, so an OrderedDict is described as
// a plain dict, as TorchValue sees it. The scalar test compares exact types, so a subclass raises
// instead of passing as its base. path[:-3] cuts off ".pt", so each path passed in must end in
// that: map.pt is saved again as map_python.pt. The one line printed at the end is a JSON array
// with one entry per path.
constexpr const char* kDescribeScript = R"(import json, sys, torch
def describe(v):
    if isinstance(v, torch.Tensor):
        flat = v.detach().reshape(-1)
        if v.dtype.is_floating_point:
            flat = flat.double()
        return {"tensor": str(v.dtype), "shape": list(v.shape), "values": flat.tolist(),
                "requires_grad": v.requires_grad}
    if isinstance(v, dict):
        return {"dict": [[describe(k), describe(x)] for k, x in v.items()]}
    if isinstance(v, (list, tuple)):
        return {type(v).__name__: [describe(x) for x in v]}
    if v is None or type(v) in (bool, int, float, str):
        return {type(v).__name__: v}
    raise TypeError(type(v))
out = []
for path in sys.argv[1:]:
    obj = torch.load(path, weights_only=True)
    out.append(describe(obj))
    torch.save(obj, path[:-3] + "_python.pt")
print(json.dumps(out))
)";

using tarnix::testing::system_python_has_torch;

// The standard output of a command that must succeed.
std::string run(const std::string& command) {
  // A non-zero status becomes an exception holding both output streams, so a Python traceback
  // appears in the test's failure message.
  auto r = tarnix::testing::run_command(command);
  if (r.exit_code != 0)
    throw std::runtime_error(command + " failed with status " + std::to_string(r.exit_code) + ":\n" + r.out + r.err);
  return r.out;
}

// GoogleTest builds a new fixture object for each test, so each starts with its own directory and
// with made_ at 0.
class TorchFileTest : public ::testing::Test {
 protected:
  tarnix::testing::TempDir tmp_;

  // Loads each file in Python with weights_only=True and has Python save what it loaded again
  // beside it (NAME_python.pt); gives the descriptions in order. One run: importing torch is slow.
  Record python_round_trip(const std::vector<fs::path>& paths) {
    // The script lies in the same directory as the files under test, so a test that counts
    // directory entries must not call this first.
    fs::path script = dir_ / "describe.py";
    atomic_write(script, kDescribeScript);
    std::string command = "/usr/bin/python3 '" + script.string() + "'";
    for (const fs::path& path : paths) command += " '" + path.string() + "'";
    return parse_json(run(command));
  }

  // An archive with a hand-made pickle, for the damaged and hostile cases.
  fs::path archive(const std::string& pickle, const std::map<std::string, std::string>& records = {}) {
    // The counter gives each archive its own name (made0.pt, made1.pt), because one test builds a
    // whole table of them before it loads the first.
    fs::path path = dir_ / ("made" + std::to_string(made_++) + ".pt");
    caffe2::serialize::PyTorchStreamWriter writer(path.string());
    // An empty pickle leaves the record out altogether, which is how the case without a data.pkl
    // is made.
    if (!pickle.empty()) writer.writeRecord("data.pkl", pickle.data(), pickle.size());
    for (const auto& [name, bytes] : records) writer.writeRecord(name, bytes.data(), bytes.size());
    // The zip directory goes after the records, so this has to be the last call on the writer.
    writer.writeEndOfFile();
    return path;
  }

  // Members are initialised in the order of declaration, so dir_ must stay below tmp_, whose path
  // it copies.
  fs::path dir_ = tmp_.path();
  int made_ = 0;
};

torch::Tensor arange_f32(int64_t n) { return torch::arange(n, torch::kFloat32); }

// Compares dtype, shape and exact values, with no tolerance, so expected values should be exactly
// representable in the dtype. Strides, storage and requires_grad are not compared: a view equals
// its compact copy, and tests that care about layout check it themselves.
void expect_same(const torch::Tensor& actual, const torch::Tensor& expected) {
  EXPECT_EQ(actual.scalar_type(), expected.scalar_type());
  EXPECT_EQ(actual.sizes(), expected.sizes());
  EXPECT_TRUE(torch::equal(actual, expected)) << actual << "\nexpected\n" << expected;
}

// ---------------------------------------------------------------------------------------------
// Files written by Python's torch.save

TEST_F(TorchFileTest, ReadsAPlainDictInItsOrder) {
  TensorMap map = load_tensor_map(kFixtures / "plain_dict.pt");
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"weight", "bias"}));
  expect_same(map["weight"], arange_f32(6).reshape({2, 3}) / 4);
  expect_same(map["bias"], torch::tensor({-1.5f, 2.25f}));
}

// Builds the state that the fixtures hold. Entry i counts up in steps of 0.5 from -i, so no two
// entries hold the same values: proj.weight runs from 0 to 2.5, proj.bias is {-1, -0.5} and
// norm.bias is {-3, -2.5}. A mix-up of storages would therefore show.
TensorMap tiny_state() {
  TensorMap expected;
  std::vector<std::pair<std::string, std::vector<int64_t>>> shapes = {
      {"proj.weight", {2, 3}}, {"proj.bias", {2}}, {"norm.weight", {2}}, {"norm.bias", {2}}};
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    auto& [name, shape] = shapes[i];
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    expected.insert(name, arange_f32(n).reshape(shape) * 0.5 - static_cast<double>(i));
  }
  return expected;
}

// The OrderedDict with its _metadata, in protocol 2 and in protocol 4 (frames, memoize,
// stack globals), bare and inside a training checkpoint.
TEST_F(TorchFileTest, ReadsStateDictsInEveryLayoutPythonWrites) {
  // In checkpoint.pt the same map sits under "model_state_dict", so that file also covers the step
  // that picks the inner dict.
  TensorMap expected = tiny_state();
  for (const char* name : {"state_dict.pt", "state_dict_proto4.pt", "checkpoint.pt"}) {
    SCOPED_TRACE(name);
    TensorMap map = load_tensor_map(kFixtures / name);
    ASSERT_EQ(map.keys(), expected.keys());
    for (const auto& item : expected) expect_same(map[item.key()], item.value());
  }
}

TEST_F(TorchFileTest, ReadsTheWholeCheckpointWithIntegerKeysAndFloats) {
  // Loads the whole object, since load_tensor_map would give only the model's entry and drop the
  // epoch and optimizer.
  TorchValue checkpoint = load_torch_file(kFixtures / "checkpoint.pt");
  EXPECT_EQ(checkpoint.at("epoch").to_int(), 3);
  const TorchValue& optimizer = checkpoint.at("optimizer_state_dict");
  // The keys here are integers, which the string lookup of at cannot name, so the pairs are walked
  // by position.
  const TorchValue::Dict& state = optimizer.at("state").dict();
  ASSERT_EQ(state.size(), 4u);
  for (std::size_t i = 0; i < state.size(); ++i) {
    EXPECT_EQ(state[i].first.to_int(), static_cast<int64_t>(i));
    EXPECT_TRUE(state[i].second.at("momentum_buffer").is_tensor());
  }
  const TorchValue& group = optimizer.at("param_groups").items().at(0);
  EXPECT_EQ(group.at("lr").to_double(), 0.125);
  EXPECT_EQ(group.at("momentum").to_double(), 0.5);
  EXPECT_EQ(group.at("nesterov").to_bool(), false);
  EXPECT_EQ(describe(group.at("params")), describe(TorchValue::list({0, 1, 2, 3})));
}

// All five entries are views of one 24-element storage, compared with the same views of a tensor
// built here.
TEST_F(TorchFileTest, HonoursOffsetsAndStridesAndKeepsASharedStorageShared) {
  TensorMap map = load_tensor_map(kFixtures / "views.pt");
  torch::Tensor base = arange_f32(24).reshape({4, 6});
  expect_same(map["base"], base);
  expect_same(map["transposed"], base.t());
  expect_same(map["column"], base.select(1, 2));
  expect_same(map["block"], base.slice(0, 1, 3).slice(1, 2, 5));
  // Elements 5, 8, 11 and 14 of the flat base; the end, 17, is excluded.
  expect_same(map["stepped"], base.reshape({-1}).slice(0, 5, 17, 3));
  EXPECT_EQ(map["transposed"].strides(), (std::vector<int64_t>{1, 6}));
  // The block starts at row 1, column 2 of rows of six: 1 * 6 + 2 = 8.
  EXPECT_EQ(map["block"].storage_offset(), 8);
  for (const char* view : {"transposed", "column", "block", "stepped"}) EXPECT_TRUE(map[view].is_alias_of(map["base"])) << view;
  // Writing through one entry must show in another. This comes after the comparisons because it
  // overwrites the values they need.
  map["base"].fill_(-1);
  EXPECT_EQ(map["stepped"][0].item<float>(), -1.0f) << "one storage, as in Python";
}

TEST_F(TorchFileTest, ReadsEveryCommonDtype) {
  TensorMap map = load_tensor_map(kFixtures / "dtypes.pt");
  auto opts = [](at::ScalarType t) { return torch::TensorOptions().dtype(t); };
  // The values probe each dtype's range: 2^100 fits bfloat16 but not half, 2^-14 is the smallest
  // normal half and 65504 the largest, and -1e300 needs a double. All but 0.1 are exact, and 0.1
  // is rounded to the same double on both sides.
  expect_same(map["bf16"], torch::tensor({1.0, -2.5, 0.15625, std::ldexp(1.0, 100)}, opts(at::kBFloat16)));
  expect_same(map["f16"], torch::tensor({1.0, -2.5, std::ldexp(1.0, -14), 65504.0}, opts(at::kHalf)));
  expect_same(map["f64"], torch::tensor({0.1, -1e300}, opts(at::kDouble)));
  expect_same(map["i64"], torch::tensor({-(int64_t{1} << 62), int64_t{-1}, int64_t{0}, int64_t{1} << 40}, opts(at::kLong)));
  expect_same(map["i32"], torch::tensor({INT32_MIN, 7}, opts(at::kInt)));
  expect_same(map["i16"], torch::tensor({-300, 300}, opts(at::kShort)));
  expect_same(map["i8"], torch::tensor({-128, 127}, opts(at::kChar)));
  expect_same(map["u8"], torch::tensor({0, 255}, opts(at::kByte)));
  expect_same(map["bool"], torch::tensor({true, false, true}, opts(at::kBool)));
  // A 0-dim tensor and one with no elements are the shape edge cases: the first has a value
  // without any size, the second keeps its sizes {0, 3} without any data.
  expect_same(map["scalar"], torch::tensor(7.5f));
  expect_same(map["empty"], torch::zeros({0, 3}));
}

TEST_F(TorchFileTest, ReadsASingleTensor) {
  expect_same(load_tensor(kFixtures / "single_tensor.pt"), torch::arange(12, torch::kBFloat16).reshape({3, 4}));
  EXPECT_THROW(load_tensor(kFixtures / "plain_dict.pt"), TypeError);
}

TEST_F(TorchFileTest, ReadsPlainContainersAndScalars) {
  TorchValue value = load_torch_file(kFixtures / "containers.pt");
  TorchValue expected = TorchValue::dict({
      {"int", 5},
      {"neg", -70000},
      {"big", int64_t{1} << 40},
      {"min", INT64_MIN},
      {"float", 0.1},
      {"text", "h\xc3\xa9llo"},
      {"none", nullptr},
      {"yes", true},
      {"no", false},
      {"list", TorchValue::list({1, "a", nullptr})},
      {"tuple", TorchValue::tuple({1, 2.5})},
      {"empty_list", TorchValue::list({})},
      {"empty_tuple", TorchValue::tuple({})},
      {"nested", TorchValue::dict({{"t", torch::ones({2})}})},
      {"param", torch::tensor({1.0f, 2.0f}).requires_grad_()},
      {7, "int key"},
  });
  // The dicts are compared as ordered pairs, so the order of the entries above matters. The
  // description of "param" also covers its requires_grad flag.
  EXPECT_EQ(describe(value), describe(expected));
}

TEST_F(TorchFileTest, MapLocationMovesEveryTensor) {
  for (const auto& item : load_tensor_map(kFixtures / "dtypes.pt", torch::Device(torch::kCPU)))
    EXPECT_TRUE(item.value().device().is_cpu());
  // The skip comes after the CPU half, so those checks run on every machine although the test is
  // then reported as skipped.
  if (!torch::cuda::is_available()) GTEST_SKIP() << "no CUDA device";
  for (const auto& item : load_tensor_map(kFixtures / "state_dict.pt", torch::Device(torch::kCUDA)))
    EXPECT_TRUE(item.value().device().is_cuda());
}

// ---------------------------------------------------------------------------------------------
// Files that are refused

TEST_F(TorchFileTest, RefusesEveryForbiddenGlobalAndTheLegacyFormat) {
  // Two ways of not being an archive: the first file lacks the zip signature, while the second
  // starts with it and fails only once the zip is opened, which gives a different message.
  atomic_write(dir_ / "text.pt", "just some text");
  atomic_write(dir_ / "junk.pt", "PK\x03\x04 and then no zip at all");
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {kFixtures / "forbidden_system.pt", "refused to load the global 'posix.system'"},
      {kFixtures / "forbidden_class.pt", "refused to load the global '__main__.Custom'"},
      {kFixtures / "legacy.pt", "legacy PyTorch file format"},
      {dir_ / "text.pt", "not a PyTorch file"},
      {dir_ / "junk.pt", "damaged PyTorch file"},
      {archive("\x80\x04\x8c\x08" "builtins\x8c\x04" "eval\x93."), "refused to load the global 'builtins.eval'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      load_torch_file(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const ValueError& e) {
      // Both the reason and the path must be in the message. An exception of another type is not
      // caught here and fails the test.
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), HasSubstr(c.path.string()));
    }
  }
  EXPECT_THROW(load_torch_file(dir_ / "missing.pt"), FileNotFoundError);
}

// Pickle pieces for hand-made files: a literal with its NUL bytes, a BINUNICODE, a BININT1.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // Takes the length from the array, less the closing NUL, so NUL bytes inside the literal are
  // kept. Building a string from a plain const char* would stop at the first one.
  return std::string(literal, N - 1);
}
// The length follows the opcode as four bytes, lowest first: "cpu" becomes X, 3, 0, 0, 0 and then
// the text.
std::string unicode(const std::string& text) {
  std::string out = "X";
  for (int i = 0; i < 4; ++i) out += static_cast<char>(text.size() >> (8 * i));
  return out + text;
}
// The value must lie in 0 to 255, because only its low byte is written: 256 would be stored as 0.
// The counts and offsets that tensor_pickle passes here directly are bound by this.
std::string int1(int value) { return std::string("K") + static_cast<char>(value); }

// An integer of any size (LONG1 with eight bytes) for sizes beyond one byte.
std::string any_int(std::int64_t value) {
  // Negative numbers also take the eight-byte form below, whose bytes are two's complement, lowest
  // first. For 2^40 the sixth byte is 1 and the others are 0.
  if (value >= 0 && value < 256) return int1(static_cast<int>(value));
  std::string out = "\x8a\x08";
  for (int i = 0; i < 8; ++i) out += static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i));
  return out;
}

// A tensor over a FloatStorage of `numel` elements, as torch.save writes it.
std::string tensor_pickle(const std::string& key, int numel, int offset, std::vector<std::int64_t> size,
                          std::vector<std::int64_t> stride) {
  // A mark, the numbers, then the opcode that gathers everything above the mark into a tuple; no
  // numbers at all gives an empty tuple.
  auto ints = [](const std::vector<std::int64_t>& values) {
    std::string out = "(";
    for (std::int64_t v : values) out += any_int(v);
    return out + "t";
  };
  // The first mark opens the arguments of the rebuild call, the second the five-part persistent id
  // (tag, storage class, key, device, element count), which Q turns into a storage. Offset, sizes,
  // strides, a false requires_grad and an empty dict of hooks follow; then t closes the tuple, R
  // makes the call and the dot ends the pickle. Nothing is checked here, so the numbers may
  // contradict each other, which the refusal cases use.
  return "\x80\x02" + bytes("ctorch._utils\n_rebuild_tensor_v2\n((") + unicode("storage") +
         bytes("ctorch\nFloatStorage\n") + unicode(key) + unicode("cpu") + int1(numel) + "tQ" + int1(offset) +
         ints(size) + ints(stride) + "\x89}tR.";
}

// Most tensor cases change one or two numbers of the well-formed one. Its storage has elements 0
// to 3: strides {3, 1} over {2, 2} reach 1 * 3 + 1 * 1 = 4, and offset 2 with three elements also
// reaches 4. Some literals are split before a letter because a hex escape takes in every hex digit
// that follows, so "\x02c" would be one character.
TEST_F(TorchFileTest, RefusesDamagedAndHostileArchivesWithoutReadingOutOfBounds) {
  // Sixteen zero bytes are four float32 zeros, so the well-formed case loads as a 2 by 2 tensor of
  // zeros.
  const std::string floats4(16, '\0');
  struct Case {
    const char* what;
    fs::path path;
    std::string message;
  } cases[] = {
      {"well formed", archive(tensor_pickle("0", 4, 0, {2, 2}, {2, 1}), {{"data/0", floats4}}), ""},
      {"size past the storage", archive(tensor_pickle("0", 4, 0, {5}, {1}), {{"data/0", floats4}}), "beyond its storage"},
      {"offset past the storage", archive(tensor_pickle("0", 4, 2, {3}, {1}), {{"data/0", floats4}}), "beyond its storage"},
      {"stride past the storage", archive(tensor_pickle("0", 4, 0, {2, 2}, {3, 1}), {{"data/0", floats4}}), "beyond its storage"},
      {"short record", archive(tensor_pickle("0", 8, 0, {2}, {1}), {{"data/0", floats4}}), "shorter than its 8 elements"},
      // An empty view whose slices would still count past int64.
      {"sizes beyond a 64-bit count",
       archive(tensor_pickle("0", 4, 0, {0, std::int64_t{1} << 40, std::int64_t{1} << 40}, {0, 0, 0}), {{"data/0", floats4}}),
       "product exceeds a 64-bit count"},
      // Refused by the zip directory's size: a deflated record would otherwise be inflated whole first.
      {"record longer than its tensors need", archive(tensor_pickle("0", 4, 0, {2, 2}, {2, 1}), {{"data/0", std::string(1 << 20, '\0')}}),
       "holds 1048576 bytes, more than its 4 elements need"},
      {"missing record", archive(tensor_pickle("7", 4, 0, {2}, {1}), {{"data/0", floats4}}), "lacks the storage record data/7"},
      {"other persistent id", archive("\x80\x02(" + unicode("module") + int1(1) + "tQ."), "persistent id other than a storage"},
      {"truncated string", archive(bytes("\x80\x02X\x05\0\0\0ab")), "data ends early"},
      {"text-protocol opcode", archive("\x80\x02I5\n."), "unsupported pickle opcode 0x49"},
      {"stack underflow", archive("\x80\x02s."), "stack underflow"},
      {"unknown memo", archive("\x80\x02h\x05."), "unknown memo entry 5"},
      {"storage class called", archive("\x80\x02" "ctorch\nFloatStorage\n)R."), "not an allowed function"},
      {"build on a list", archive("\x80\x02]}b."), "BUILD of an object other than a dict"},
      {"list holding itself", archive(bytes("\x80\x02]q\0h\0a.")), "nested more than 1000"},
      {"no pickle", archive("", {{"other", "x"}}), "has no data.pkl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty message marks the case that must load. It shows that the hand-made pickles are
    // valid in themselves, so the refusals come from the changed part.
    if (c.message.empty()) {
      expect_same(load_tensor(c.path), torch::zeros({2, 2}));
      continue;
    }
    try {
      load_torch_file(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST_F(TorchFileTest, AStrideZeroViewIsReadAsAViewOfItsStorage) {
  // As PyTorch saves an expanded tensor: 2^40 rows of 4 over 4 stored floats.
  std::string floats4;
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) floats4.append(reinterpret_cast<const char*>(&v), sizeof v);
  // With stride 0 all rows lie on the same four floats, so the view counts 2^42 elements while its
  // storage holds 16 bytes.
  const std::int64_t rows = std::int64_t{1} << 40;
  const torch::Tensor t = load_tensor(archive(tensor_pickle("0", 4, 0, {rows, 4}, {0, 1}), {{"data/0", floats4}}));
  EXPECT_EQ(t.sizes(), (std::vector<std::int64_t>{rows, 4}));
  EXPECT_EQ(t.strides(), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(t.storage().nbytes(), 16u);
  // Only one row is compared. A copy of the full view would need 2^44 bytes, so nothing in this
  // test may make the tensor contiguous or print it.
  expect_same(t[rows - 1], torch::tensor({1.0f, 2.0f, 3.0f, 4.0f}));
}

// Small hostile pickles that would take the reader's whole stack or memory.
TEST_F(TorchFileTest, RefusesDeepNestingAndRunawaySharingCleanly) {
  // Each ] pushes an empty list and each a appends the top one to the list below it, so 300,000
  // pushes and 299,999 appends leave one list. The file is about 600 KB, but a reader that
  // recursed once per level would need 300,000 stack frames.
  const int deep = 300000;  // lists inside lists, built without the memo
  std::string nested = "\x80\x02" + std::string(deep, ']') + std::string(deep - 1, 'a') + ".";
  // Level i is a list holding level i - 1 twice (through the memo): 2^60 values if expanded.
  std::string doubling = bytes("\x80\x02]r\0\0\0\0");
  // Each level adds 18 bytes: a new list, a mark, two references to the level before, the append
  // and its own memo entry. Sixty levels make a pickle of about 1 KB. The memo index is four bytes
  // long, but only the lowest is used, which is enough up to 60.
  for (int i = 1; i <= 60; ++i) {
    auto index = [](int n) { return std::string{static_cast<char>(n), '\0', '\0', '\0'}; };
    doubling += "](j" + index(i - 1) + "j" + index(i - 1) + "er" + index(i);
  }
  doubling += ".";
  // One text of 1 MiB, memoized once and referred to 1,500 times: 1.5 GB if every reference is copied.
  const std::uint32_t mib = 1u << 20;
  // The explicit length 4 keeps the NUL that is the memo index; the same holds for the two-byte
  // references in the loop. The text length is copied from memory, which matches the format's
  // lowest-byte-first order on a little-endian machine.
  std::string repeated_text = "\x80\x02X" + std::string(reinterpret_cast<const char*>(&mib), 4) + std::string(mib, 'a') +
                              std::string("q\0](", 4);
  for (int i = 0; i < 1500; ++i) repeated_text += std::string("h\0", 2);
  repeated_text += "e.";
  struct Case {
    const char* what;
    fs::path path;
    std::string message;
  } cases[] = {
      {"deep nesting", archive(nested), "nested more than 1000"},
      {"runaway sharing", archive(doubling), "refers to its own parts"},
      {"a large text referred to over and over", archive(repeated_text), "expands to too much text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      load_torch_file(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST_F(TorchFileTest, TensorMapEntriesMustBeTensors) {
  // "int" is the first entry of that file, and the message must name the first entry that does not
  // fit along with the kind it holds.
  try {
    load_tensor_map(kFixtures / "containers.pt");
    ADD_FAILURE() << "loaded";
  } catch (const TypeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("entry 'int' holds int, not a tensor"));
  }
}

// ---------------------------------------------------------------------------------------------
// Files written here

TensorMap mixed_tensors() {
  // Covers what the writer must handle apart from plain data: views that are not contiguous
  // (slice_view is elements 3, 7 and 11 of 20), a 0-dim tensor, one without elements, the integer
  // limits and a tensor that requires grad.
  TensorMap map;
  map.insert("f32", arange_f32(6).reshape({2, 3}) / 8);
  map.insert("transposed_view", arange_f32(12).reshape({3, 4}).t());
  map.insert("slice_view", arange_f32(20).slice(0, 3, 15, 4));
  map.insert("bf16", torch::tensor({1.0, -2.5, 0.15625}, torch::kBFloat16));
  map.insert("f16", torch::tensor({1.0, -2.5, 65504.0}, torch::kHalf));
  map.insert("i64", torch::tensor({INT64_MIN, int64_t{0}, INT64_MAX}, torch::kLong));
  map.insert("i32", torch::tensor({INT32_MIN, INT32_MAX}, torch::kInt));
  map.insert("u8", torch::tensor({0, 200, 255}, torch::kByte));
  map.insert("bool", torch::tensor({false, true}, torch::kBool));
  map.insert("scalar", torch::tensor(-3.25));
  map.insert("empty", torch::zeros({3, 0}));
  map.insert("trainable", torch::ones({2}).requires_grad_());
  return map;
}

TEST_F(TorchFileTest, TensorMapsRoundTripInCpp) {
  TensorMap map = mixed_tensors();
  save_tensor_map(dir_ / "map.pt", map);
  TensorMap back = load_tensor_map(dir_ / "map.pt");
  ASSERT_EQ(back.keys(), map.keys());
  for (const auto& item : map) {
    SCOPED_TRACE(item.key());
    expect_same(back[item.key()], item.value().detach());
    // Holds for the two views as well, since only their own elements are written, in row-major
    // order.
    EXPECT_TRUE(back[item.key()].is_contiguous());
  }
  save_tensor(dir_ / "one.pt", map["transposed_view"]);
  expect_same(load_tensor(dir_ / "one.pt"), map["transposed_view"]);
}

TorchValue nested_checkpoint() {
  // The integers sit on both sides of the limits of one, two and four bytes (255 and 256, 65535
  // and 65536, 2^31 - 1 and 2^31), where a pickle writer changes opcode. The tuples do the same
  // for length: protocol 2 has short opcodes for up to three items and needs a mark beyond that.
  // There is no float here, because the Python test also uses this value and some weights-only
  // loaders refuse floats.
  return TorchValue::dict({
      {"d_model", 4},
      {"counts", TorchValue::list({0, 255, 256, 65535, 65536, -1, INT32_MIN, INT32_MAX, int64_t{1} << 31,
                                   -(int64_t{1} << 31) - 1, int64_t{1} << 55, INT64_MIN, INT64_MAX})},
      {"name", "r\xc3\xa9sidu"},
      {"none", nullptr},
      {"flags", TorchValue::tuple({true, false})},
      {"shapes", TorchValue::tuple({TorchValue::tuple({}), TorchValue::tuple({1}), TorchValue::tuple({1, 2, 3}),
                                    TorchValue::tuple({1, 2, 3, 4, 5})})},
      {3, "int key"},
      {"state", TorchValue::dict({{"w", arange_f32(4)}, {"empty", TorchValue::dict({})}})},
  });
}

TEST_F(TorchFileTest, NestedValuesRoundTripInCpp) {
  TorchValue value = nested_checkpoint();
  // Copies the pairs in order to add a float, which only this C++ round trip needs.
  TorchValue::Dict with_float = value.dict();
  with_float.emplace_back("lr", -1.5e-300);
  save_torch_file(dir_ / "nested.pt", TorchValue::dict(with_float));
  EXPECT_EQ(describe(load_torch_file(dir_ / "nested.pt")), describe(TorchValue::dict(with_float)));
}

TEST_F(TorchFileTest, PythonLoadsWhatIsWrittenHereWithWeightsOnly) {
  if (!system_python_has_torch()) GTEST_SKIP() << "/usr/bin/python3 has no torch (install python3-torch)";
  struct Case {
    const char* name;
    TorchValue value;
  } cases[] = {
      {"map", TorchValue(mixed_tensors())},
      {"tensor", TorchValue(arange_f32(6).reshape({2, 3}).t())},
      {"nested", nested_checkpoint()},
  };
  std::vector<fs::path> paths;
  for (const auto& c : cases) {
    paths.push_back(dir_ / (std::string(c.name) + ".pt"));
    save_torch_file(paths.back(), c.value);
  }
  // Also writes the NAME_python.pt files that the loop below loads, so it has to run before it.
  Record loaded = python_round_trip(paths);
  // Stops the test here if the counts differ, because the loop indexes both by the same i.
  ASSERT_EQ(loaded.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(loaded[i], describe(cases[i].value));
    // The second direction: Python loaded the file, saved it again itself, and the result must
    // still describe as the value first written. The comparison includes requires_grad.
    EXPECT_EQ(describe(load_torch_file(dir_ / (std::string(cases[i].name) + "_python.pt"))), describe(cases[i].value))
        << "and back from Python's torch.save";
  }
}

TEST_F(TorchFileTest, AFailedSaveLeavesTheOldFile) {
  fs::path path = dir_ / "keep.pt";
  save_tensor(path, torch::ones({2}));
  torch::Tensor sparse = torch::eye(2).to_sparse();
  // The good entry comes first and the sparse one, which cannot be stored, second, so the error
  // does not depend on the first tensor being bad.
  EXPECT_THROW(save_tensor_map(path, TensorMap({{"ok", torch::ones({1})}, {"sparse", sparse}})), TypeError);
  EXPECT_THROW(save_torch_file(path, TorchValue::dict({{TorchValue::list({}), 1}})), TypeError);
  expect_same(load_tensor(path), torch::ones({2}));
  // Counts the directory's entries: the one allowed is keep.pt itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
}

TEST_F(TorchFileTest, ASaveTheDiskRefusesPartWayIsAnErrorNotACrash) {
  fs::path path = dir_ / "keep.pt";
  save_tensor(path, torch::ones({2}));
  // A file-size limit makes a write fail part way, as a full disk does, even for root.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  // The limit and the signal handling belong to the whole process, so both are kept and put back
  // for the tests that run after this one.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Lowers only the soft limit. The hard limit stays, so the process may raise the soft one again
  // without privileges.
  small.rlim_cur = 8192;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The data alone is 100 * 64 * 4 = 25,600 bytes, well over the 8,192 allowed. With the signal
  // ignored, the write returns an error instead of ending the process. EXPECT_THROW does not leave
  // the test when it fails, so the lines that restore the limit still run.
  EXPECT_THROW(save_tensor(path, torch::zeros({100, 64})), RuntimeError);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  // Read only after the limit is back; the first save's values show that the failed one did not
  // replace the file.
  expect_same(load_tensor(path), torch::ones({2}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
}

}  // namespace
}  // namespace tarnix::runtime
