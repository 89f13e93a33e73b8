/*
 * Reads and writes the engine's files and JSON texts. Reading JSON takes a file's bytes whole,
 * checks them as UTF-8 and passes them to the bounded parser of the header, which reports its
 * limits through the json_detail functions here. Writing goes through one routine that fills a
 * temporary beside the target and renames it into place. The cleaner for leftovers recognises
 * those temporaries by the same mark and digit count.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/errors.h"
#include "core/hash.h"
#include "core/numbers.h"
#include "core/unicode.h"

namespace tarnix {

std::string read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw FileNotFoundError("No such file: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeError("Cannot read " + path.string());
  std::ostringstream buf;
  // For an empty file this insertion sets the fail bit of buf, not of in, so the checks pass and
  // the result is an empty string.
  buf << in.rdbuf();
  if (in.bad()) throw RuntimeError("Cannot read " + path.string());
  return buf.str();
}

namespace {

// The system's reason as a clause of the engine's own message: "read-only file system".
std::string reason(int err) {
  std::string text = std::strerror(err);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whole multiples of 2^20 are shown in MiB: 2097152 gives "2 MiB", while 7 gives "7 bytes".
std::string size_text(std::uintmax_t bytes) {
  constexpr std::uintmax_t kMiB = 1 << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

// Closes the descriptor however the read ends.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

}  // namespace

std::string read_regular_file(const fs::path& path, std::uintmax_t max_bytes, std::string_view what) {
  const std::string named = std::string(what) + " " + path.string();
  auto not_regular = [&] { return ValueError(named + " is not a regular file"); };
  auto too_large = [&] { return ValueError(named + " is larger than " + size_text(max_bytes)); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) throw FileNotFoundError(named + " does not exist");
    throw RuntimeError("Cannot read " + named + ": " + reason(errno));
  }
  // The type is checked before the open, since opening a device can itself have an effect, and
  // again on the descriptor, since the path may name another file by then.
  if (!S_ISREG(st.st_mode)) throw not_regular();
  // Non-blocking, so that a FIFO put in its place after the check is never waited on.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) throw RuntimeError("Cannot read " + named + ": " + reason(errno));
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) throw not_regular();
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw too_large();
  std::string content, chunk(std::size_t{1} << 16, '\0');
  content.reserve(static_cast<std::size_t>(st.st_size));
  while (true) {  // to the end, not to st_size: the file may have grown since
    ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw RuntimeError("Cannot read " + named + ": " + reason(errno));
    if (n == 0) return content;
    // Tested before the append, so content never grows past the bound: with 8 bytes allowed and 8
    // held, one more byte throws.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) throw too_large();
    content.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

void make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw RuntimeError("Cannot make folder " + folder.string() + ": " + reason(ec.value()));
}

fs::path beside(const fs::path& file, std::string_view suffix) {
  constexpr std::size_t kMaxName = NAME_MAX;
  std::string name = file.filename().string();
  // A 255-byte name with ".lock" keeps 255 - 5 = 250 bytes. The inner min stops the unsigned
  // subtraction from wrapping when the suffix alone is longer than a name may be, and the outer
  // one stops resize from padding a short name.
  name.resize(std::min(name.size(), kMaxName - std::min(kMaxName, suffix.size())));
  return file.parent_path() / (name + std::string(suffix));
}

namespace json_detail {

void too_deep(const std::string& source) {
  throw ValueError(source + " is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

void too_many_values(const std::string& source, std::size_t max_values) {
  throw ValueError(source + " holds more than " + std::to_string(max_values) + " values");
}

void number_out_of_range(const std::string& source, const char* what) { throw ValueError(source + ": " + what); }

void not_an_integer(std::string_view what, const std::string& shown) {
  throw TypeError(std::string(what) + " must be an integer, not " + shown);
}

void integer_out_of_range(std::string_view what, std::int64_t min, std::int64_t max, const std::string& shown) {
  throw ValueError(std::string(what) + " must be between " + std::to_string(min) + " and " + std::to_string(max) +
                   ", not " + shown);
}

}  // namespace json_detail

Record parse_json(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) throw ValueError("JSON text is not valid UTF-8");
  return parse_json_as<Record>(text, "JSON text");
}

namespace {

Record json_of_file(const fs::path& path, const std::string& text) {
  if (!unicode::is_valid_utf8(text)) throw ValueError(path.string() + " is not valid UTF-8");
  return parse_json_as<Record>(text, path.string());
}

}  // namespace

Record read_json_file(const fs::path& path) { return json_of_file(path, read_file(path)); }

Record read_json_file(const fs::path& path, std::uintmax_t max_bytes, std::string_view what) {
  return json_of_file(path, read_regular_file(path, max_bytes, what));
}

namespace {

// Containers are walked here rather than left to the library's dump, because a float at any depth
// must go through repr_double. `depth` is the level of the value itself, so its items are indented
// one level more and its closing bracket is not.
void dump_into(std::string& out, const Record& value, std::optional<int> indent, int depth) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(*indent) * static_cast<std::size_t>(level), ' ');
  };
  const char* item_sep = indent ? "," : ", ";
  switch (value.type()) {
    case Record::value_t::number_float:
      out += repr_double(value.get<double>());
      return;
    case Record::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += item_sep;
        first = false;
        if (indent) newline(depth + 1);
        dump_into(out, item, indent, depth + 1);
      }
      if (indent) newline(depth);
      out += ']';
      return;
    }
    case Record::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += item_sep;
        first = false;
        if (indent) newline(depth + 1);
        out += Record(key).dump();
        out += ": ";
        dump_into(out, item, indent, depth + 1);
      }
      if (indent) newline(depth);
      out += '}';
      return;
    }
    default:
      // Integers, booleans, null and strings. The library escapes the string, and throws its own
      // error when the string is not valid UTF-8.
      out += value.dump();
  }
}

}  // namespace

std::string dumps(const Record& value, std::optional<int> indent) {
  std::string out;
  dump_into(out, value, indent, 0);
  return out;
}

void atomic_write(const fs::path& path, std::string_view content) {
  atomic_write_stream(path, [&](const ByteSink& write) { write(content); });
}

namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";
// Used both to make a temporary's name and to recognise it later; the two must agree or leftovers
// are never removed.
constexpr std::size_t kTemporaryDigits = 8;

}  // namespace

void atomic_write_stream(const fs::path& path, const std::function<void(const ByteSink& write)>& produce) {
  // Made absolute once, so a bare file name gets a parent folder and a change of working directory
  // inside `produce` does not move the target.
  fs::path target = fs::absolute(path);
  if (target.has_parent_path()) make_folders(target.parent_path());
  // The temporary shares the target's folder because a rename cannot cross file systems.
  fs::path tmp = beside(target, std::string(kTemporaryMark) + uuid4().substr(0, kTemporaryDigits));
  // O_EXCL makes the open fail if the name is taken, so two writers never share a temporary. The
  // mode 0644 is narrowed by the umask.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw RuntimeError("Cannot write " + tmp.string() + ": " + std::strerror(errno));
  auto refused = [&](const char* what) {
    return RuntimeError(std::string("Cannot ") + what + " " + target.string() + ": " + std::strerror(errno));
  };
  // The new file takes the old one's permissions, so a replace never widens who can read it.
  struct stat old_file {};
  // This happens before any content is written: replacing a 0600 file, the temporary is already
  // 0600 when the first byte arrives. With no old file the mode from the open stands.
  if (::stat(target.c_str(), &old_file) == 0 && S_ISREG(old_file.st_mode) &&
      ::fchmod(fd, old_file.st_mode & 07777) != 0) {
    // The error is built first, because close and unlink may overwrite the errno it reads.
    RuntimeError error = refused("write");
    ::close(fd);
    ::unlink(tmp.c_str());
    throw error;
  }
  auto write = [&](std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      // A write may take fewer bytes than asked: if it takes 4 of 10, data moves on by 4 and the
      // loop offers the other 6.
      ssize_t n = ::write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw refused("write");
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  };
  try {
    produce(write);
    // Flushed before the rename; otherwise a power loss could leave the target's name on content
    // that never reached the disk.
    if (::fsync(fd) != 0) throw refused("flush");
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    RuntimeError error = refused("write");
    ::unlink(tmp.c_str());
    throw error;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    RuntimeError error = refused("replace");
    ::unlink(tmp.c_str());
    throw error;
  }
}

void remove_stale_temporaries(const fs::path& folder, const std::function<bool(std::string_view target)>& of_target) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The tail is 5 + 8 = 13 bytes, so "chunk_1.pt.tmp-0a1b2c3d", 23 bytes long, gives mark 10 and
    // the target "chunk_1.pt". A name of 13 bytes or fewer gives 0 and is skipped, having no
    // target part.
    const std::size_t mark = name.size() - std::min(name.size(), kTemporaryMark.size() + kTemporaryDigits);
    const std::string_view tail = std::string_view(name).substr(mark);
    if (mark == 0 || !tail.starts_with(kTemporaryMark) ||
        !std::all_of(tail.begin() + kTemporaryMark.size(), tail.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    if (it->is_regular_file() && of_target(std::string_view(name).substr(0, mark))) fs::remove(it->path(), ec);
  }
}

}  // namespace tarnix
