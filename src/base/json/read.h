#pragma once
// Strict JSON reading: text to value, and values to records. Any thread.
//
// parse_strict reads exactly one JSON value (RFC 8259) and rejects what a
// lenient parser would let through: a key given twice in any object at any
// level, text after the value, a byte order mark, nesting deeper than 128
// levels, and numbers too large for a double. Records are then decoded from
// the value by a Record: named fields from an object (missing, null and wrong
// types checked; other keys ignored) or, when allowed, from an array of the
// fields in declaration order.
//
// Error texts (stable; values are written bare, strings JSON-quoted):
//   invalid JSON at line 1 column 3: syntax error while parsing value - invalid literal; last read: 'tx'
//   trailing characters at line 1 column 7
//   duplicate field file
//   recursion limit exceeded
//   number out of range at line 1 column 5
//   invalid type: string "bogus", expected struct DesktopSettingsPatch
//   invalid type: null, expected a boolean
//   invalid type: floating point 1.5, expected u64
//   invalid value: integer -1, expected u64
//   missing field closeToTray
//   invalid length 2, expected struct DesktopSettingsPatch with 3 elements
// Found values are described as: null, boolean true, integer 5, integer -5,
// floating point 1.0, string "x", sequence, map.
// Expected types are named: a boolean, a string, u8 .. u64, i8 .. i64, f64,
// a sequence, any value, and the record's own name ("struct X").
//
// A record reader is a few declarative lines:
//
//   Result<DesktopNotification> read_desktop_notification(const json::Value& value) {
//     DesktopNotification notification;
//     auto read = json::Record("struct DesktopNotification")
//                     .required("title", notification.title)
//                     .required("body", notification.body)
//                     .read(value);
//     if (!read) return fail(read.error());
//     return notification;
//   }
//
// A record type that is read in more than one place, or written as well,
// is better described once with Fields<T> (fields.h), which reads through
// Record and writes the same keys in the same order: the settings records
// and their patch are.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base::json {

// Objects keep their keys in ascending byte order, as every reader only looks
// keys up and never depends on the order they came in.
using Value = nlohmann::json;

// The deepest nesting any reader accepts. Copying a value recurses once per
// level, so every value from outside is held to this before it is copied.
inline constexpr std::size_t kMaxDepth = 128;

// Whether the JSON text nests arrays and objects deeper than `limit`, counted
// without parsing (brackets inside strings aside). For readers built on the
// lenient parser, to refuse such text before it is built.
bool nests_deeper_than(std::string_view text, std::size_t limit = kMaxDepth);

enum class DuplicateKeys {
  Reject,    // "duplicate field <key>"
  KeepLast,  // a repeated key counts with its last value
};

Result<Value> parse_strict(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Reject);

// Building blocks of the messages above, for readers of their own.
std::string describe(const Value& found);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);

// Single values. Each leaves `out` unchanged on failure.
Status decode(const Value& value, bool& out);
Status decode(const Value& value, std::string& out);
Status decode(const Value& value, double& out);        // any number
Status decode(const Value& value, Value& out);         // any value, copied

namespace detail {
Status decode_unsigned(const Value& value, std::uint64_t max, std::string_view name, std::uint64_t& out);
Status decode_signed(const Value& value, std::int64_t min, std::int64_t max, std::string_view name,
                     std::int64_t& out);
template <class T>
inline const std::string kIntegerName =
    std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(8 * sizeof(T));
}  // namespace detail

// Integers: no fraction or exponent, within the type's range ("u64", "i32", ...).
template <std::integral T>
  requires(!std::same_as<T, bool>)
Status decode(const Value& value, T& out) {
  if constexpr (std::is_unsigned_v<T>) {
    std::uint64_t v;
    auto r = detail::decode_unsigned(value, std::numeric_limits<T>::max(), detail::kIntegerName<T>, v);
    if (r) out = static_cast<T>(v);
    return r;
  } else {
    std::int64_t v;
    auto r = detail::decode_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::kIntegerName<T>, v);
    if (r) out = static_cast<T>(v);
    return r;
  }
}

// null gives nullopt; anything else must decode as T.
template <class T>
Status decode(const Value& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return ok();
  }
  T inner{};
  if (auto r = decode(value, inner); !r) return r;
  out = std::move(inner);
  return ok();
}

template <class T>
Status decode(const Value& value, std::vector<T>& out) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.size());
  for (const Value& element : value) {
    T item{};
    if (auto r = decode(element, item); !r) return r;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return ok();
}

template <class T>
class Fields;  // fields.h: a record's description for reading and writing

// Which JSON forms a record accepts.
enum class RecordForm {
  ObjectOrArray,  // an object, or an array of the fields in declaration order
  ObjectOnly,
};

// A record's fields, declared in order, bound to where their values go.
// Keys must outlive the Record (string literals in practice).
//
// Field kinds:
//   required  — must be present; null is decoded like any value (an error for bool, string, ...).
//   optional  — std::optional<T>; missing or null gives nullopt.
//   defaulted — may be missing (out keeps the value it had); when present it must decode.
// In the array form, element i goes to field i. The array may end early only
// where every remaining field is defaulted; a longer or shorter array fails
// with "invalid length N, expected <name> with <field count> elements".
//
// A custom decoder is either `Status(const Value&, T&)` or `Result<T>(const Value&)`,
// so nested records plug in with their own reader.
// Fields are checked in declaration order and the first failure is returned;
// out-values of earlier fields may already be set when a later one fails.
class Record {
 public:
  explicit Record(std::string type_name, RecordForm form = RecordForm::ObjectOrArray)
      : m_type_name(std::move(type_name)), m_form(form) {}

  template <class T>
  Record& required(std::string_view key, T& out) {
    return add(key, Presence::Required, [&out](const Value& v) { return decode(v, out); });
  }
  template <class T, class Decoder>
  Record& required(std::string_view key, T& out, Decoder decoder) {
    return add(key, Presence::Required,
               [&out, decoder](const Value& v) { return apply(decoder, v, out); });
  }

  template <class T>
  Record& optional(std::string_view key, std::optional<T>& out) {
    return add(key, Presence::Optional, [&out](const Value& v) { return decode(v, out); });
  }
  template <class T, class Decoder>
  Record& optional(std::string_view key, std::optional<T>& out, Decoder decoder) {
    return add(key, Presence::Optional, [&out, decoder](const Value& v) -> Status {
      if (v.is_null()) {
        out.reset();
        return ok();
      }
      T inner{};
      if (auto r = apply(decoder, v, inner); !r) return r;
      out = std::move(inner);
      return ok();
    });
  }

  template <class T>
  Record& defaulted(std::string_view key, T& out) {
    return add(key, Presence::Defaulted, [&out](const Value& v) { return decode(v, out); });
  }
  template <class T, class Decoder>
  Record& defaulted(std::string_view key, T& out, Decoder decoder) {
    return add(key, Presence::Defaulted,
               [&out, decoder](const Value& v) { return apply(decoder, v, out); });
  }

  // Decodes `value` into the bound fields.
  Status read(const Value& value) const;

  const std::string& type_name() const { return m_type_name; }

 private:
  template <class>
  friend class Fields;

  enum class Presence { Required, Optional, Defaulted };
  struct Field {
    std::string_view key;
    Presence presence;
    std::function<Status(const Value&)> read;
  };

  template <class Decoder, class T>
  static Status apply(const Decoder& decoder, const Value& v, T& out) {
    if constexpr (std::is_invocable_r_v<Status, const Decoder&, const Value&, T&>) {
      return decoder(v, out);
    } else {
      auto r = decoder(v);
      if (!r) return fail(std::move(r.error()));
      out = std::move(*r);
      return ok();
    }
  }

  Record& add(std::string_view key, Presence presence, std::function<Status(const Value&)> decode) {
    m_fields.push_back({key, presence, std::move(decode)});
    return *this;
  }

  Status read_object(const Value& value) const;
  Status read_array(const Value& value) const;

  std::string m_type_name;
  RecordForm m_form;
  std::vector<Field> m_fields;
};

}  // namespace base::json
