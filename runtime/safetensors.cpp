/*
 * Reads and writes tensor files made of an 8-byte header length, a JSON header and raw tensor
 * bytes. Opening maps the file and checks the header entries before a tensor can be asked for, so
 * later reads use the recorded offsets without checking them again. Tensors then come out as views
 * of the mapping, as copies of it, or through parallel reads into fresh or caller-supplied memory.
 * A file object and the tensors that view its mapping share one reference-counted state. A folder
 * is a set of such files plus a table from tensor name to file, and saving builds the same layout.
 */
#include "runtime/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/record.h"

namespace tarnix::runtime {

namespace {

struct DtypeInfo {
  const char* name;
  torch::ScalarType type;
  std::size_t size;
};

// Searched by name when reading and by type when saving, so both columns must stay unique. The
// size is bytes per element; it drives the byte-count check, the alignment test and the offsets
// written on save.
constexpr DtypeInfo kDtypes[] = {
    {"F64", torch::kFloat64, 8}, {"F32", torch::kFloat32, 4}, {"F16", torch::kFloat16, 2},
    {"BF16", torch::kBFloat16, 2}, {"I64", torch::kInt64, 8},  {"I32", torch::kInt32, 4},
    {"I16", torch::kInt16, 2},   {"I8", torch::kInt8, 1},      {"U8", torch::kUInt8, 1},
    {"BOOL", torch::kBool, 1},
};

// Returns null for a name outside the table. parse_entry turns that into an error, which is why
// get can dereference the result for a stored entry.
const DtypeInfo* find_dtype(const std::string& name) {
  for (const auto& d : kDtypes)
    if (name == d.name) return &d;
  return nullptr;
}

const DtypeInfo& dtype_of(torch::ScalarType type) {
  for (const auto& d : kDtypes)
    if (d.type == type) return d;
  throw ValueError(std::string("safetensors: cannot store dtype ") + c10::toString(type));
}

constexpr std::uint64_t kMaxHeader = 100u << 20;

}  // namespace

// Owns the descriptor and the mapping, and releases whichever of them was acquired, so a throw
// halfway through opening leaks neither.
struct SafetensorsFile::Impl {
  std::filesystem::path path;
  int fd = -1;  // kept for owned reads
  void* base = nullptr;
  // Length of the whole file, header included; munmap needs the same value that mmap was given.
  std::size_t size = 0;
  std::size_t data_start = 0;
  struct Entry {
    std::string dtype;
    std::vector<std::int64_t> shape;
    // Half-open byte range counted from data_start, not from the start of the file.
    std::uint64_t begin = 0, end = 0;
  };
  // Keeps the order in which the header yields its tensors, while entries is sorted by name.
  std::vector<std::string> names;
  std::map<std::string, Entry> entries;
  std::map<std::string, std::string> metadata;

  ~Impl() {
    if (base) munmap(base, size);
    if (fd >= 0) ::close(fd);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw ValueError("safetensors file " + path.string() + ": " + what);
  }

  const Entry& entry(const std::string& name) const {
    auto it = entries.find(name);
    if (it == entries.end()) throw KeyError("safetensors file " + path.string() + " has no tensor \"" + name + "\"");
    return it->second;
  }

  void map_file() {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) throw FileNotFoundError("no such file: " + path.string());
      throw RuntimeError("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fail("not a regular file");
    size = static_cast<std::size_t>(st.st_size);
    // parse_header reads eight bytes and computes size - 8, so a shorter file must stop here.
    if (size < 8) fail("shorter than its 8-byte header length");
    // Private and writable: a caller that changes a tensor in place copies the page, the file
    // stays as it is.
    base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) {
      // MAP_FAILED is not null, so without this reset the destructor would try to unmap it.
      base = nullptr;
      throw RuntimeError("cannot map " + path.string() + ": " + std::strerror(errno));
    }
  }

  void parse_header() {
    std::uint64_t header_len = 0;
    const auto* bytes = static_cast<const unsigned char*>(base);
    // The length is little-endian; going from the last byte down gives the same value on any host.
    // Bytes 10 01 followed by six zeros give 0x110 = 272, which puts data_start at 280.
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | bytes[i];
    if (header_len > kMaxHeader) fail("header length " + std::to_string(header_len) + " is implausible");
    // Compared with size - 8 rather than adding 8 to the length, so the test cannot wrap. It also
    // keeps the string_view below inside the mapping.
    if (header_len > size - 8) fail("header length " + std::to_string(header_len) + " runs past the end of the file");
    data_start = 8 + header_len;
    Record header;
    try {
      header = parse_json_as<Record>(std::string_view(reinterpret_cast<const char*>(bytes) + 8, header_len), "the header");
    } catch (const nlohmann::json::exception& e) {
      fail(std::string("malformed header: ") + e.what());
    } catch (const ValueError& e) {  // nested too deep, or a number beyond a double
      fail(std::string("malformed header: ") + e.what());
    }
    if (!header.is_object()) fail("the header is not a JSON object");
    const std::uint64_t data_size = size - data_start;
    for (const auto& [name, value] : header.items()) {
      if (name == "__metadata__") {
        if (!value.is_object()) fail("__metadata__ is not an object");
        for (const auto& [k, v] : value.items()) {
          if (!v.is_string()) fail("__metadata__ value of \"" + k + "\" is not text");
          metadata[k] = v.get<std::string>();
        }
        continue;
      }
      entries[name] = parse_entry(name, value, data_size);
      names.push_back(name);
    }
    check_no_overlap();
  }

  // Validates one header entry and converts it. Whatever it returns has a known dtype, lies inside
  // the data area and spans exactly the bytes its shape needs; get and read_into rely on all
  // three.
  Entry parse_entry(const std::string& name, const Record& value, std::uint64_t data_size) const {
    const std::string where = "tensor \"" + name + "\": ";
    if (!value.is_object() || !value.contains("dtype") || !value["dtype"].is_string() || !value.contains("shape") ||
        !value["shape"].is_array() || !value.contains("data_offsets") || !value["data_offsets"].is_array() ||
        value["data_offsets"].size() != 2)
      fail(where + "needs \"dtype\", \"shape\" and two \"data_offsets\"");
    Entry e;
    e.dtype = value["dtype"].get<std::string>();
    const DtypeInfo* info = find_dtype(e.dtype);
    if (!info) fail(where + "unsupported dtype " + e.dtype);
    std::uint64_t count = 1;
    for (const auto& d : value["shape"]) {
      if (!d.is_number_unsigned()) fail(where + "shape entries must be non-negative integers");
      std::uint64_t n = d.get<std::uint64_t>();
      // Dimensions are stored as int64, so larger values are refused. The division tests for
      // overflow before the multiplication happens, and n != 0 guards that division. An empty
      // shape leaves count at 1, a scalar.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
          (n != 0 && count > std::numeric_limits<std::uint64_t>::max() / n))
        fail(where + "shape is too large");
      count *= n;
      e.shape.push_back(static_cast<std::int64_t>(n));
    }
    for (const auto& o : value["data_offsets"])
      if (!o.is_number_unsigned()) fail(where + "data_offsets must be non-negative integers");
    e.begin = value["data_offsets"][0].get<std::uint64_t>();
    e.end = value["data_offsets"][1].get<std::uint64_t>();
    if (e.begin > e.end || e.end > data_size)
      fail(where + "data_offsets [" + std::to_string(e.begin) + ", " + std::to_string(e.end) +
           "] lie outside the " + std::to_string(data_size) + " data bytes");
    // An F32 tensor of shape [2, 3] needs 6 x 4 = 24 bytes, so offsets [0, 24] pass and [0, 20]
    // fail. The division again comes first, so the product cannot wrap round to a matching size.
    if (count > std::numeric_limits<std::uint64_t>::max() / info->size || count * info->size != e.end - e.begin)
      fail(where + "shape and dtype need " + std::to_string(count) + " x " + std::to_string(info->size) +
           " bytes, data_offsets give " + std::to_string(e.end - e.begin));
    return e;
  }

  // Once sorted by start, any overlap shows up between some pair of neighbours, so one pass is
  // enough. [0, 16) and [16, 32) pass, [0, 16) and [8, 24) fail. Gaps are accepted, and empty
  // tensors are left out because they occupy no bytes.
  void check_no_overlap() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& [_, e] : entries)
      if (e.end > e.begin) ranges.emplace_back(e.begin, e.end);
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
      if (ranges[i].first < ranges[i - 1].second) fail("tensor byte ranges overlap");
  }
};

SafetensorsFile::SafetensorsFile() = default;
SafetensorsFile::~SafetensorsFile() = default;
SafetensorsFile::SafetensorsFile(SafetensorsFile&&) noexcept = default;
SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&&) noexcept = default;

// The path is set first because the error messages use it, and the file must be mapped before its
// header can be parsed. The accessors dereference impl_ unchecked, so call them only on an object
// that came from here and has not been moved from.
SafetensorsFile SafetensorsFile::open(const std::filesystem::path& path) {
  auto impl = std::make_shared<Impl>();
  impl->path = path;
  impl->map_file();
  impl->parse_header();
  SafetensorsFile f;
  f.impl_ = std::move(impl);
  return f;
}

const std::vector<std::string>& SafetensorsFile::names() const { return impl_->names; }
bool SafetensorsFile::contains(const std::string& name) const { return impl_->entries.count(name) > 0; }
const std::string& SafetensorsFile::dtype(const std::string& name) const { return impl_->entry(name).dtype; }
std::vector<std::int64_t> SafetensorsFile::shape(const std::string& name) const { return impl_->entry(name).shape; }
torch::ScalarType SafetensorsFile::stored_type(const std::string& name) const {
  const DtypeInfo* info = find_dtype(impl_->entry(name).dtype);
  if (!info) throw ValueError("safetensors: " + name + " has dtype " + impl_->entry(name).dtype + ", which LibTorch cannot hold");
  return info->type;
}
const std::map<std::string, std::string>& SafetensorsFile::metadata() const { return impl_->metadata; }
const std::filesystem::path& SafetensorsFile::path() const { return impl_->path; }

namespace {

// Reads [offset, offset + bytes) of the file into dst in slices, on up to the tensor thread
// count: copying out of the page cache and the first touch of fresh memory are what a load
// spends its time on. Plain threads taking slices in turn, not an OpenMP region: on a busy
// machine a late thread then only finishes late instead of holding the others in a barrier.
void read_range(int fd, const std::filesystem::path& path, std::uint64_t offset, std::uint64_t bytes, char* dst) {
  constexpr std::uint64_t kSlice = 8 << 20;
  // Rounds up: 20 MiB makes three slices, the last one 4 MiB. Zero bytes make no slices, and the
  // function returns without reading.
  const std::uint64_t slices = (bytes + kSlice - 1) / kSlice;
  std::atomic<std::uint64_t> next{0};
  std::atomic<int> failure{0};
  auto work = [&] {
    // Each fetch of next hands a slice to exactly one thread. A recorded failure stops the others
    // from starting further slices, though a slice already under way runs on.
    for (std::uint64_t i = next++; i < slices && !failure; i = next++) {
      std::uint64_t at = i * kSlice;
      const std::uint64_t end = std::min(bytes, at + kSlice);
      while (at < end) {
        // pread takes its own offset, so the threads can share one descriptor without disturbing
        // each other's position. It may return fewer bytes than asked, hence the loop.
        const ssize_t n = ::pread(fd, dst + at, end - at, static_cast<off_t>(offset + at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // A return of 0 means the file ended early, for instance because it was truncated after
          // opening. errno is not set then, so EIO stands in, and looping on would never finish.
          failure = n < 0 ? errno : EIO;
          return;
        }
        at += static_cast<std::uint64_t>(n);
      }
    }
  };
  // The calling thread works too, so one is taken off: three slices and eight tensor threads give
  // two helpers.
  const auto helpers = std::min<std::uint64_t>(slices, std::max(at::get_num_threads(), 1)) - (slices > 0);
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failure) throw RuntimeError("cannot read " + path.string() + ": " + std::strerror(failure));
}

}  // namespace

torch::Tensor SafetensorsFile::get(const std::string& name, TensorMemory memory) const {
  const Impl::Entry& e = impl_->entry(name);
  const DtypeInfo& info = *find_dtype(e.dtype);
  auto options = torch::TensorOptions().dtype(info.type);
  char* data = static_cast<char*>(impl_->base) + impl_->data_start + e.begin;
  torch::Tensor t;
  // Reads through the descriptor, not the mapping, so the result holds the file's bytes even if a
  // mapped tensor of the same entry was changed in place.
  if (memory == TensorMemory::owned) {
    t = torch::empty(e.shape, options);
    read_range(impl_->fd, impl_->path, impl_->data_start + e.begin, e.end - e.begin, static_cast<char*>(t.data_ptr()));
  } else if (reinterpret_cast<std::uintptr_t>(data) % info.size == 0) {
    // The deleter does nothing but hold a reference to the Impl, so the mapping outlives the
    // SafetensorsFile for as long as the tensor needs it. Two such tensors of one name share the
    // same memory.
    std::shared_ptr<Impl> keep = impl_;
    t = torch::from_blob(data, e.shape, [keep](void*) {}, options);
  } else {
    // A tensor whose address is not a multiple of its element size cannot be viewed in place. The
    // mapping starts on a page boundary, so the file offset decides: an F64 tensor at byte 284
    // leaves remainder 4 and is copied.
    t = torch::empty(e.shape, options);
    std::memcpy(t.data_ptr(), data, e.end - e.begin);
  }
  // Half floats are widened whichever branch was taken, so the result is a separate float32 tensor
  // and its type differs from stored_type. BF16 is left as stored.
  if (info.type == torch::kFloat16) t = t.to(torch::kFloat32);
  return t;
}

void SafetensorsFile::read_into(const std::string& name, const torch::Tensor& dst) const {
  const Impl::Entry& e = impl_->entry(name);
  const torch::ScalarType type = stored_type(name);
  const std::int64_t numel = std::accumulate(e.shape.begin(), e.shape.end(), std::int64_t(1), std::multiplies<>());
  // The bytes go straight into dst, so its layout and type must match the file exactly, and F16 is
  // not widened here. Only the element count is compared: a destination of shape [6] is accepted
  // for a stored [2, 3].
  if (!dst.defined() || !dst.is_cpu() || !dst.is_contiguous() || dst.scalar_type() != type || dst.numel() != numel)
    throw ValueError("safetensors: " + name + " can only be read into a contiguous CPU " + e.dtype + " tensor of " +
                     std::to_string(numel) + " elements");
  read_range(impl_->fd, impl_->path, impl_->data_start + e.begin, e.end - e.begin, static_cast<char*>(dst.data_ptr()));
}

StateDict load_safetensors(const std::filesystem::path& path, TensorMemory memory) {
  SafetensorsFile file = SafetensorsFile::open(path);
  StateDict out;
  // The file object goes away on return; mapped tensors keep the mapping alive themselves.
  for (const auto& name : file.names()) out[name] = file.get(name, memory);
  return out;
}

SafetensorsFolder SafetensorsFolder::open(const std::filesystem::path& folder) {
  SafetensorsFolder out;
  const auto single = folder / "model.safetensors";
  // A single file takes precedence; the index is not even read when both exist.
  if (std::filesystem::exists(single)) {
    out.files_.push_back(SafetensorsFile::open(single));
    for (const auto& name : out.files_[0].names()) out.file_index_[name] = 0;
    return out;
  }
  const auto index_path = folder / "model.safetensors.index.json";
  if (!std::filesystem::exists(index_path))
    throw FileNotFoundError("no model.safetensors or model.safetensors.index.json in " + folder.string());
  Record index = read_json_file(index_path);
  if (!index.is_object() || !index.contains("weight_map") || !index["weight_map"].is_object())
    throw ValueError(index_path.string() + ": needs a \"weight_map\" object");
  std::map<std::string, std::size_t> shard_index;  // shard file name -> files_ index
  for (const auto& [name, shard] : index["weight_map"].items()) {
    if (!shard.is_string()) throw ValueError(index_path.string() + ": shard of \"" + name + "\" is not text");
    const std::string file = shard.get<std::string>();
    // Shards are files of this folder; a name that reaches elsewhere is refused.
    if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..")
      throw ValueError(index_path.string() + ": shard \"" + file + "\" is not a file name of the folder");
    // Many tensors name the same shard, so each shard is opened and mapped once. Positions are
    // stored instead of pointers because files_ may reallocate as it grows.
    auto it = shard_index.find(file);
    if (it == shard_index.end()) {
      out.files_.push_back(SafetensorsFile::open(folder / file));
      it = shard_index.emplace(file, out.files_.size() - 1).first;
    }
    // Catches an index that disagrees with its shard at opening time instead of at the first read.
    // Tensors that a shard holds but the index omits are not listed.
    if (!out.files_[it->second].contains(name))
      throw ValueError(index_path.string() + ": shard " + file + " has no tensor \"" + name + "\"");
    out.file_index_[name] = it->second;
  }
  return out;
}

std::vector<std::string> SafetensorsFolder::names() const {
  std::vector<std::string> out;
  for (const auto& entry : file_index_) out.push_back(entry.first);
  return out;
}

bool SafetensorsFolder::contains(const std::string& name) const { return file_index_.count(name) > 0; }

const SafetensorsFile& SafetensorsFolder::file_of(const std::string& name) const {
  auto it = file_index_.find(name);
  if (it == file_index_.end()) throw KeyError("no tensor \"" + name + "\" in the folder's safetensors files");
  return files_[it->second];
}

StateDict load_safetensors_folder(const std::filesystem::path& folder, TensorMemory memory) {
  const SafetensorsFolder files = SafetensorsFolder::open(folder);
  StateDict out;
  for (const auto& name : files.names()) out[name] = files.file_of(name).get(name, memory);
  return out;
}

void save_safetensors(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, torch::Tensor>>& tensors,
                      const std::map<std::string, std::string>& metadata) {
  Record header = Record::object();
  if (!metadata.empty()) {
    Record meta = Record::object();
    for (const auto& [k, v] : metadata) meta[k] = v;
    header["__metadata__"] = meta;
  }
  std::vector<torch::Tensor> contiguous;
  std::uint64_t offset = 0;
  for (const auto& [name, tensor] : tensors) {
    // The reserved name is tested separately because the header holds that key only when there is
    // metadata.
    if (name == "__metadata__" || header.contains(name)) throw ValueError("safetensors: duplicate or reserved name " + name);
    torch::Tensor t = tensor.detach().to(torch::kCPU).contiguous();
    // Offsets run on without padding, in the order given: 24 bytes followed by 8 give [0, 24] and
    // [24, 32]. The write loop below must follow the same order.
    const std::uint64_t bytes = t.numel() * dtype_of(t.scalar_type()).size;
    header[name] = {{"dtype", dtype_of(t.scalar_type()).name},
                    {"shape", t.sizes().vec()},
                    {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
    // Keeps each CPU copy alive until it is written, since the header with all offsets has to go
    // out first.
    contiguous.push_back(std::move(t));
  }
  std::string head = header.dump();
  // A 61-byte header gets 3 spaces and becomes 64, so the data starts at byte 72. The outer % 8
  // adds nothing when the size already fits, and JSON allows trailing blanks.
  head.append((8 - head.size() % 8) % 8, ' ');  // keeps the data 8-byte aligned
  std::string length(8, '\0');
  // Lowest byte first, the order parse_header expects, and the padding is counted in the length.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((static_cast<std::uint64_t>(head.size()) >> (8 * i)) & 0xff);
  atomic_write_stream(path, [&](const ByteSink& write) {
    write(length);
    write(head);
    for (const auto& t : contiguous)
      write(std::string_view(static_cast<const char*>(t.data_ptr()), t.numel() * t.element_size()));
  });
}

}  // namespace tarnix::runtime
