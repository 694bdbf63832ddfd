#pragma once
// A record's JSON shape, described once and used both ways. Any thread.
//
// Fields<T> lists a record's keys in order, each with the member it stands
// for and how it may be absent. The one description reads the record (with
// Record's rules and error texts: object or array form, missing, null and
// wrong types checked, other keys ignored) and writes it (keys in the same
// order), so a reader and a writer cannot drift apart:
//
//   const json::Fields<Manifest>& manifest_fields() {
//     static const auto fields = json::Fields<Manifest>("struct Manifest", json::RecordForm::ObjectOnly)
//                                    .required("manifestVersion", &Manifest::manifest_version)
//                                    .required("file", &Manifest::file)
//                                    .optional("signature", &Manifest::signature, json::WhenAbsent::Omit);
//     return fields;
//   }
//   manifest_fields().parse(text)          // Result<Manifest>
//   manifest_fields().write(manifest)      // ordered JSON, for compact() or pretty()
//
// Field kinds (reading as in Record; writing):
//   required  — always written.
//   defaulted — may be missing when read (the member keeps the value a fresh
//               T gives it); always written.
//   optional  — a std::optional member; missing or null reads as nullopt. An
//               empty one is written as null, or left out with WhenAbsent::Omit.
//   include   — the fields of a member record, spliced in at this place as if
//               they were the outer record's own (a flat JSON object).
// A field may carry a nested description (a Fields<M> of the member's type),
// which then reads and writes the value at that key.
//
// Values are written as nlohmann writes them: booleans, strings, integers,
// doubles and vectors of those.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/read.h"
#include "base/result.h"

namespace base::json {

// How a writer treats an optional field that holds nothing.
enum class WhenAbsent {
  WriteNull,  // "key":null
  Omit,       // the key is left out
};

template <class T>
class Fields {
 public:
  using Ordered = nlohmann::ordered_json;

  explicit Fields(std::string type_name, RecordForm form = RecordForm::ObjectOrArray)
      : m_type_name(std::move(type_name)), m_form(form) {}

  template <class M>
  Fields& required(std::string_view key, M T::*member) {
    return add(key, Presence::Required, WhenAbsent::WriteNull, plain_reader(member), plain_writer(key, member));
  }
  template <class M>
  Fields& required(std::string_view key, M T::*member, const Fields<M>& nested) {
    return add(key, Presence::Required, WhenAbsent::WriteNull, nested_reader(member, nested),
               nested_writer(key, member, nested));
  }

  template <class M>
  Fields& defaulted(std::string_view key, M T::*member) {
    return add(key, Presence::Defaulted, WhenAbsent::WriteNull, plain_reader(member), plain_writer(key, member));
  }

  template <class M>
  Fields& optional(std::string_view key, std::optional<M> T::*member, WhenAbsent absent = WhenAbsent::WriteNull) {
    return add(key, Presence::Optional, absent, plain_reader(member), optional_writer(key, member, absent));
  }
  template <class M>
  Fields& optional(std::string_view key, std::optional<M> T::*member, const Fields<M>& nested,
                   WhenAbsent absent = WhenAbsent::WriteNull) {
    auto read = [member, nested](const Value& v, T& record) -> Status {
      if (v.is_null()) {
        (record.*member).reset();
        return ok();
      }
      auto inner = nested.read(v);
      if (!inner) return fail(std::move(inner.error()));
      record.*member = std::move(*inner);
      return ok();
    };
    auto write = [key, member, nested, absent](const T& record, Ordered& out) {
      if (record.*member)
        out[key] = nested.write(*(record.*member));
      else if (absent == WhenAbsent::WriteNull)
        out[key] = nullptr;
    };
    return add(key, Presence::Optional, absent, std::move(read), std::move(write));
  }

  // The member's own fields, in their order, at this place of the outer record.
  template <class M>
  Fields& include(M T::*member, const Fields<M>& inner) {
    for (const auto& field : inner.m_fields) {
      m_fields.push_back(Field{
          field.key,
          field.presence,
          field.absent,
          [member, read = field.read](const Value& v, T& record) { return read(v, record.*member); },
          [member, write = field.write](const T& record, Ordered& out) { write(record.*member, out); },
      });
    }
    return *this;
  }

  // A record from a value, starting from a default T. The first failing field's text is returned.
  Result<T> read(const Value& value) const {
    T out{};
    Record record(m_type_name, m_form);
    for (const Field& field : m_fields) {
      record.add(field.key, field.presence, [&field, &out](const Value& v) { return field.read(v, out); });
    }
    if (auto r = record.read(value); !r) return fail(std::move(r.error()));
    return out;
  }

  // A record from JSON text, parsed strictly (a repeated key fails).
  Result<T> parse(std::string_view text) const {
    auto value = parse_strict(text);
    if (!value) return fail(std::move(value.error()));
    return read(*value);
  }

  // The record as an object with the keys in declaration order.
  Ordered write(const T& record) const {
    Ordered out = Ordered::object();
    for (const Field& field : m_fields) field.write(record, out);
    return out;
  }

  const std::string& type_name() const { return m_type_name; }

 private:
  template <class>
  friend class Fields;

  using Presence = Record::Presence;
  struct Field {
    std::string_view key;
    Presence presence;
    WhenAbsent absent;
    std::function<Status(const Value&, T&)> read;
    std::function<void(const T&, Ordered&)> write;
  };

  template <class M>
  static auto plain_reader(M T::*member) {
    return [member](const Value& v, T& record) { return decode(v, record.*member); };
  }
  template <class M>
  static auto plain_writer(std::string_view key, M T::*member) {
    return [key, member](const T& record, Ordered& out) { out[key] = record.*member; };
  }
  template <class M>
  static auto optional_writer(std::string_view key, std::optional<M> T::*member, WhenAbsent absent) {
    return [key, member, absent](const T& record, Ordered& out) {
      if (record.*member)
        out[key] = *(record.*member);
      else if (absent == WhenAbsent::WriteNull)
        out[key] = nullptr;
    };
  }
  template <class M>
  static auto nested_reader(M T::*member, const Fields<M>& nested) {
    return [member, nested](const Value& v, T& record) -> Status {
      auto inner = nested.read(v);
      if (!inner) return fail(std::move(inner.error()));
      record.*member = std::move(*inner);
      return ok();
    };
  }
  template <class M>
  static auto nested_writer(std::string_view key, M T::*member, const Fields<M>& nested) {
    return [key, member, nested](const T& record, Ordered& out) { out[key] = nested.write(record.*member); };
  }

  template <class Read, class Write>
  Fields& add(std::string_view key, Presence presence, WhenAbsent absent, Read read, Write write) {
    m_fields.push_back(Field{key, presence, absent, std::move(read), std::move(write)});
    return *this;
  }

  std::string m_type_name;
  RecordForm m_form;
  std::vector<Field> m_fields;
};

}  // namespace base::json
