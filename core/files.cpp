#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  buf << in.rdbuf();
  if (in.bad()) throw RuntimeError("Cannot read " + path.string());
  return buf.str();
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

Record read_json_file(const fs::path& path) {
  std::string text = read_file(path);
  if (!unicode::is_valid_utf8(text)) throw ValueError(path.string() + " is not valid UTF-8");
  return parse_json_as<Record>(text, path.string());
}

namespace {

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

void atomic_write_stream(const fs::path& path, const std::function<void(const ByteSink& write)>& produce) {
  fs::path target = fs::absolute(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  fs::path tmp = target;
  tmp += ".tmp-" + uuid4().substr(0, 8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw RuntimeError("Cannot write " + tmp.string() + ": " + std::strerror(errno));
  auto refused = [&](const char* what) {
    return RuntimeError(std::string("Cannot ") + what + " " + target.string() + ": " + std::strerror(errno));
  };
  // The new file takes the old one's permissions, so a replace never widens who can read it.
  struct stat old_file {};
  if (::stat(target.c_str(), &old_file) == 0 && S_ISREG(old_file.st_mode) &&
      ::fchmod(fd, old_file.st_mode & 07777) != 0) {
    RuntimeError error = refused("write");
    ::close(fd);
    ::unlink(tmp.c_str());
    throw error;
  }
  auto write = [&](std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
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

}  // namespace tarnix
