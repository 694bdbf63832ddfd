/*
 * Implements strict JSON text parsing and the decoding of values into records. parse_strict
 * refuses a byte order mark, then runs nlohmann's SAX parser with a Builder that assembles the
 * Value itself, so that duplicate keys, excess depth, non-finite numbers and binary values fail
 * while the tree is being built. After the first value it scans the raw text and fails on anything
 * but whitespace. Syntax and trailing-text errors carry a 1-based line and byte column. describe
 * and the invalid_* helpers compose the messages that the decode overloads and Record use;
 * Record::read takes an object or an array, walks the fields in declaration order and stops at the
 * first failure.
 */
#include "base/json/read.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/text.h"

namespace base::json {

namespace {

struct Position {
  std::size_t line;
  std::size_t column;
};

// 1-based line and byte column of text[offset].
Position position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') ++line, line_start = i + 1;
  }
  return {line, offset - line_start + 1};
}

// Messages may quote raw input; keep them valid UTF-8 so they can travel as
// JSON strings themselves.
std::string printable(std::string_view s) {
  // Valid text is returned unchanged; otherwise it is rebuilt piece by piece, keeping valid pieces
  // and escaping the first byte of each invalid one.
  if (text::is_valid_utf8(s)) return std::string(s);
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    const std::string_view one = text::cut_to_scalars(s.substr(at), 1);
    if (text::is_valid_utf8(one)) {
      out.append(one);
    } else {
      // Five bytes hold a backslash, 'x', two hex digits and the terminator; byte 0xFF becomes
      // \xFF.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(one[0]));
      out.append(escaped);
    }
    at += one.size();
  }
  return out;
}

// Builds the value from parser events, checking keys and depth as it goes.
class Builder {
 public:
  // Each pointer in m_stack points into the tree under m_root. Only the innermost open container
  // grows, and every deeper container has been closed and popped before that happens, so a
  // reallocation never moves a container still on the stack.
  Builder(DuplicateKeys duplicates) : m_duplicates(duplicates) {}

  bool null() { return place(Value(nullptr)); }
  bool boolean(bool v) { return place(Value(v)); }
  bool number_integer(std::int64_t v) { return place(Value(v)); }
  bool number_unsigned(std::uint64_t v) { return place(Value(v)); }
  // A non-finite double cannot be written back as JSON, so it stops the parse like any other
  // failed callback.
  bool number_float(double v, const std::string&) {
    if (!std::isfinite(v)) return failed("number out of range");
    return place(Value(v));
  }
  bool string(std::string& v) { return place(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return failed("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  // The check looks in the object being built. With KeepLast the key passes and put later
  // overwrites the earlier value. The key is held in m_key until its value arrives.
  bool key(std::string& k) {
    Value& object = *m_stack.back();
    if (m_duplicates == DuplicateKeys::Reject && object.contains(k)) return failed("duplicate field " + printable(k));
    m_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  // Always returns false, and it leaves m_error empty, which tells parse_strict that this is a
  // syntax error rather than a Builder failure. The library's prefix up to "column N: " is cut so
  // only the detail remains. A message without "column " is kept whole.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    m_syntax_position = position;
    if (e.id == 406) {  // a number beyond the range of a double
      m_syntax_detail.clear();
      m_out_of_range = true;
      return false;
    }
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error ..."
    if (const auto column = what.find("column "); column != std::string_view::npos) {
      if (const auto colon = what.find(": ", column); colon != std::string_view::npos)
        what.remove_prefix(colon + 2);
    }
    m_syntax_detail = printable(what);
    return false;
  }

  const std::optional<std::string>& error() const { return m_error; }
  const std::optional<std::size_t>& syntax_position() const { return m_syntax_position; }
  const std::string& syntax_detail() const { return m_syntax_detail; }
  bool out_of_range() const { return m_out_of_range; }
  Value take() { return std::move(m_root); }

 private:
  bool failed(std::string message) {
    m_error = std::move(message);
    return false;
  }

  // Puts a finished scalar, or a new container, where it belongs; returns
  // where it now lives.
  Value* put(Value&& v) {
    // The first value, when no container is open, becomes the root.
    if (m_stack.empty()) {
      m_root = std::move(v);
      return &m_root;
    }
    Value& parent = *m_stack.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // operator[] creates the slot, or reuses an existing one when KeepLast lets a key repeat, so
    // the last value wins.
    Value& slot = parent[m_key];
    slot = std::move(v);
    return &slot;
  }

  bool place(Value&& v) {
    put(std::move(v));
    return true;
  }

  bool open(Value&& container) {
    // m_stack counts open containers: 128 may be open, and opening a 129th fails.
    if (m_stack.size() >= kMaxDepth) return failed("recursion limit exceeded");
    m_stack.push_back(put(std::move(container)));
    return true;
  }

  // Later values then go to the enclosing container again.
  bool close() {
    m_stack.pop_back();
    return true;
  }

  DuplicateKeys m_duplicates;
  Value m_root;
  std::vector<Value*> m_stack;
  std::string m_key;
  std::optional<std::string> m_error;
  std::optional<std::size_t> m_syntax_position;
  std::string m_syntax_detail;
  bool m_out_of_range = false;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at;
}

// End of the string token starting at text[at] == '"'.
std::size_t end_of_string(std::string_view text, std::size_t at) {
  // Starts after the opening quote. A backslash skips the byte after it, so an escaped quote does
  // not end the token. An unterminated string ends at text.size().
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

bool is_digit(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

// Where the first value of `text` ends. Only called once the parser has read
// that value successfully, so the value is known to be well-formed.
std::size_t end_of_first_value(std::string_view text) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size()) return at;
  const char c = text[at];
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (at < text.size()) {
      const char d = text[at];
      if (d == '"') {
        at = end_of_string(text, at);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return at + 1;
      }
      ++at;
    }
    return at;
  }
  if (c == '"') return end_of_string(text, at);
  if (c == 't' || c == 'n') return at + 4;
  if (c == 'f') return at + 5;
  // A number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  if (text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else {
    while (is_digit(text, at)) ++at;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (is_digit(text, at)) ++at;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    while (is_digit(text, at)) ++at;
  }
  return at;
}

std::string with_position(std::string_view message, Position p) {
  return std::string(message) + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

}  // namespace

// Closers at depth 0 are ignored, and the scan stops at the first bracket that passes the limit:
// with limit 1, "[[1]]" returns true at the second '['.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The check is on raw bytes, before any parsing.
Result<Value> parse_strict(std::string_view text, DuplicateKeys duplicates) {
  // The parser would skip a byte order mark silently; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail("invalid JSON at line 1 column 1: byte order mark before the value");

  Builder builder(duplicates);
  bool parsed;
  try {
    // Not strict: the parser stops after the first value, and the text after
    // it is checked below so that the message can point at it.
    parsed = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                              /*strict=*/false, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // Exceptions thrown from inside the parse get no position, only the library's text made
    // printable.
    return fail(std::string("invalid JSON: ") + printable(e.what()));
  }
  if (!parsed) {
    // Builder failures such as a duplicate key or the depth limit carry no position.
    if (builder.error()) return fail(*builder.error());
    // With no reported position the error points at the end of the text; otherwise one byte before
    // the reported position, and never below 0.
    const std::size_t offset = builder.syntax_position().value_or(text.size());
    const Position p = position_of(text, offset == 0 ? 0 : offset - 1);
    if (builder.out_of_range()) return fail(with_position("number out of range", p));
    return fail(with_position("invalid JSON", p) + ": " + builder.syntax_detail());
  }
  // The parser was run non-strict and stopped after the first value, so the extent of that value
  // is found here from the text itself.
  const std::size_t end = end_of_first_value(text);
  const std::size_t rest = skip_space(text, end);
  if (rest < text.size()) return fail(with_position("trailing characters", position_of(text, rest)));
  return builder.take();
}

// Strings are dumped with invalid UTF-8 replaced, so the message stays valid UTF-8; discarded
// values fall through to "nothing".
std::string describe(const Value& found) {
  switch (found.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return found.get<bool>() ? "boolean true" : "boolean false";
    case Value::value_t::number_integer:
      return "integer " + std::to_string(found.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return "integer " + std::to_string(found.get<std::uint64_t>());
    case Value::value_t::number_float:
      return "floating point " + found.dump();
    case Value::value_t::string:
      return "string " + found.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "bytes";
    case Value::value_t::discarded:
      break;
  }
  return "nothing";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field " + std::string(key); }

Status decode(const Value& value, bool& out) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return ok();
}

Status decode(const Value& value, std::string& out) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  out = value.get<std::string>();
  return ok();
}

// Integers are accepted too and converted to double.
Status decode(const Value& value, double& out) {
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  out = value.get<double>();
  return ok();
}

Status decode(const Value& value, Value& out) {
  out = value;
  return ok();
}

namespace detail {

// An unsigned value must not exceed max. A signed value must lie in [0, max]. Anything else,
// including floats such as 1.5, is a type error. For u8, 300 gives "invalid value: integer 300,
// expected u8".
Status decode_unsigned(const Value& value, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > max) return fail(invalid_value(value, name));
    out = v;
    return ok();
  }
  if (value.is_number_integer()) {  // a signed integer: negative, or built in code from an int
    const auto v = value.get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return fail(invalid_value(value, name));
    out = static_cast<std::uint64_t>(v);
    return ok();
  }
  return fail(invalid_type(value, name));
}

// An unsigned value fails above max; a signed one must lie in [min, max]. For i8, -129 gives
// "invalid value: integer -129, expected i8".
Status decode_signed(const Value& value, std::int64_t min, std::int64_t max, std::string_view name,
                     std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) return fail(invalid_value(value, name));
    out = static_cast<std::int64_t>(v);
    return ok();
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < min || v > max) return fail(invalid_value(value, name));
    out = v;
    return ok();
  }
  return fail(invalid_type(value, name));
}

}  // namespace detail

// Arrays are read only in ObjectOrArray form; any other value is a type error named by the
// record's type name.
Status Record::read(const Value& value) const {
  if (value.is_object()) return read_object(value);
  if (value.is_array() && m_form == RecordForm::ObjectOrArray) return read_array(value);
  return fail(invalid_type(value, m_type_name));
}

Status Record::read_object(const Value& value) const {
  // A missing optional field is read as null, so its decoder resets it to nullopt. A missing
  // defaulted field is left untouched. Keys of the value that are not among the fields are never
  // looked at.
  static const Value kNull;
  for (const Field& field : m_fields) {
    const auto it = value.find(field.key);
    if (it == value.end()) {
      switch (field.presence) {
        case Presence::Required:
          return fail(missing_field(field.key));
        case Presence::Optional:
          if (auto r = field.read(kNull); !r) return r;
          break;
        case Presence::Defaulted:
          break;
      }
      continue;
    }
    if (auto r = field.read(*it); !r) return r;
  }
  return ok();
}

// With 3 fields and only the last one defaulted, a 2-element array reads. A 1-element array fails
// at field 1 with "invalid length 1, expected <name> with 3 elements". A 4-element array fails
// before any field is read.
Status Record::read_array(const Value& value) const {
  const std::size_t count = m_fields.size();
  const auto wrong_length = [&] {
    return fail(invalid_length(value.size(), m_type_name + " with " + std::to_string(count) +
                                                 (count == 1 ? " element" : " elements")));
  };
  if (value.size() > count) return wrong_length();
  for (std::size_t i = 0; i < count; ++i) {
    const Field& field = m_fields[i];
    if (i < value.size()) {
      if (auto r = field.read(value[i]); !r) return r;
    } else if (field.presence != Presence::Defaulted) {
      return wrong_length();
    }
  }
  return ok();
}

}  // namespace base::json
