/*
 * Exercises base::json: parse_strict and its error texts, the nesting pre-check, scalar decode,
 * the Record reader, the Fields description that both reads and writes a struct, and the compact
 * and pretty writers with their sorted variants. Error messages are compared word for word, so any
 * change in wording shows up here. decode_text and read_sample_text turn every outcome into one
 * string, either "ok:" plus the value or the error, so each case is a single row from text to
 * text. The Fields tests reuse the Record inputs and require the two readers to agree field by
 * field.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/fields.h"
#include "base/json/read.h"
#include "base/json/write.h"

namespace {

namespace json = base::json;

struct ParseCase {
  std::string text;
  std::string error;  // empty: parses
};

TEST(JsonParse, strict_parse_table) {
  // Duplicate keys fail at any depth, but siblings may share a key. Trailing columns are 1-based
  // and point at the first extra byte: "true false" gives column 6, the 'f'. In "01" the number
  // ends at "0", so the "1" is trailing at column 2. 128 nested arrays pass and 129 do not.
  const ParseCase cases[] = {
      {R"({"a":1,"b":{"c":[true,null]}})", ""},
      {" \n\t{ } \r\n", ""},
      {R"({"a":1,"a":2})", "duplicate field a"},
      {R"({"x":{"file":1,"file":2}})", "duplicate field file"},
      {R"([{"k":1},{"k":2},{"k":3,"k":4}])", "duplicate field k"},
      {R"({"a":{"k":1},"b":{"k":1}})", ""},  // the same key in sibling objects is fine
      {"true false", "trailing characters at line 1 column 6"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":1}\n\n  ]", "trailing characters at line 3 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"a\"\"b\"", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "invalid JSON at line 1 column 1: byte order mark before the value"},
      {"1e999", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {std::string(128, '[') + std::string(128, ']'), ""},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    const auto r = json::parse_strict(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// With the default limit, 128 nested arrays are fine and 129 are too deep. An object around 128
// arrays makes 129. Brackets inside strings, including after an escaped quote, do not count, and
// unmatched closers do not build depth. The second argument raises the limit, so 129 levels pass a
// limit of 129.
TEST(JsonRead, nesting_is_counted_without_parsing_and_brackets_in_strings_do_not_count) {
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  struct Case {
    std::string text;
    bool too_deep;
  };
  const Case cases[] = {
      {std::string(128, '[') + std::string(128, ']'), false},
      {deep, true},
      {"{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}", true},
      {"[\"" + std::string(200, '[') + "\"]", false},
      {"[\"\\\"" + std::string(200, '{') + "\"]", false},  // an escaped quote does not end the string
      {std::string(300, ']') + "[]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::nests_deeper_than(c.text), c.too_deep) << c.text.substr(0, 40);
  EXPECT_FALSE(json::nests_deeper_than(deep, 129));
}

TEST(JsonParse, syntax_errors_name_their_position) {
  const auto r = json::parse_strict("{\n  \"a\": tru }");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid JSON at line 2 column 11: syntax error")) << r.error();
  // Empty input, a trailing comma and a comment are all refused.
  EXPECT_FALSE(json::parse_strict(""));
  EXPECT_FALSE(json::parse_strict("{\"a\":1,}"));
  EXPECT_FALSE(json::parse_strict("// c\n{}"));
}

TEST(JsonParse, ill_formed_utf8_is_rejected_with_a_printable_message) {
  // The bad byte is shown as the text \xFF, not raw.
  const auto r = json::parse_strict("\"a\xFF\"");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("\\xFF"), std::string::npos) << r.error();
  // The message itself must be writable as JSON.
  EXPECT_TRUE(json::compact(nlohmann::ordered_json(r.error())));
}

TEST(JsonParse, keep_last_mode_takes_the_last_of_repeated_keys) {
  // KeepLast applies at every depth: the kept "a" itself keeps its last "b".
  const auto r = json::parse_strict(R"({"a":1,"a":{"b":2,"b":3}})", json::DuplicateKeys::KeepLast);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"a":{"b":3}})");
}

TEST(JsonParse, numbers_keep_their_kind) {
  // The largest u64 stays unsigned and the smallest i64 stays signed. 1.0 stays a float although
  // it is whole, and one past the u64 maximum becomes a float.
  const auto r = json::parse_strict("[18446744073709551615,-9223372036854775808,1.0,18446744073709551616]");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)[0].is_number_unsigned());
  EXPECT_TRUE((*r)[1].is_number_integer());
  EXPECT_TRUE((*r)[2].is_number_float());
  EXPECT_TRUE((*r)[3].is_number_float());  // beyond u64: no longer an integer
}

struct DecodeCase {
  std::string text;
  std::string result;  // "ok:<value>" or the error
};

// Parse failures carry a "parse: " prefix so that they cannot pass for decode errors. Numbers are
// printed with std::to_string.
template <class T>
std::string decode_text(const std::string& text) {
  const auto v = json::parse_strict(text);
  if (!v) return "parse: " + v.error();
  T out{};
  const auto r = json::decode(*v, out);
  if (!r) return r.error();
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok:" + out;
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    return out ? (*out ? "ok:true" : "ok:false") : "ok:none";
  } else {
    return "ok:" + std::to_string(out);
  }
}

TEST(JsonDecode, unsigned_integers_take_no_fraction_no_sign_no_overflow) {
  // "invalid type" is used when the JSON kind is wrong, and "invalid value" when the kind is right
  // but out of range. 1e2 and 18446744073709551616 parse as floats, so they are type errors,
  // printed as 100.0 and in exponent form.
  const DecodeCase cases[] = {
      {"0", "ok:0"},
      {"18446744073709551615", "ok:18446744073709551615"},
      {"18446744073709551616", "invalid type: floating point 1.8446744073709552e+19, expected u64"},
      {"-1", "invalid value: integer -1, expected u64"},
      {"1.0", "invalid type: floating point 1.0, expected u64"},
      {"1.5", "invalid type: floating point 1.5, expected u64"},
      {"1e2", "invalid type: floating point 100.0, expected u64"},
      {"\"5\"", "invalid type: string \"5\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"true", "invalid type: boolean true, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_text<std::uint64_t>(c.text), c.result) << c.text;
  // Narrower targets are range-checked: 65536 is one past the u16 maximum.
  EXPECT_EQ(decode_text<std::uint16_t>("65536"), "invalid value: integer 65536, expected u16");
  EXPECT_EQ(decode_text<std::int32_t>("-2147483649"), "invalid value: integer -2147483649, expected i32");
  EXPECT_EQ(decode_text<std::int64_t>("-5"), "ok:-5");
}

TEST(JsonDecode, scalars_name_what_they_found_and_expected) {
  // A scalar type never accepts null or a string spelling of the value.
  EXPECT_EQ(decode_text<bool>("null"), "invalid type: null, expected a boolean");
  EXPECT_EQ(decode_text<bool>("\"true\""), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(decode_text<std::string>("[1]"), "invalid type: sequence, expected a string");
  EXPECT_EQ(decode_text<std::string>("{}"), "invalid type: map, expected a string");
  EXPECT_EQ(decode_text<std::string>("\"a\\\"b\""), "ok:a\"b");
  // For optional<bool>, null becomes none, but 0 is still not a boolean.
  EXPECT_EQ(decode_text<std::optional<bool>>("null"), "ok:none");
  EXPECT_EQ(decode_text<std::optional<bool>>("false"), "ok:false");
  EXPECT_EQ(decode_text<std::optional<bool>>("0"), "invalid type: integer 0, expected a boolean");
}

// A record with every field kind, as the readers elsewhere declare them.
struct Sample {
  bool flag = false;
  std::optional<bool> maybe;
  std::string name = "default";
  std::vector<std::uint64_t> ids;
};

// Record binds each field by reference into s, and read fills them. A missing required field is an
// error, a null optional field becomes none, and a defaulted field keeps its initial value when
// absent.
base::Result<Sample> read_sample(const json::Value& v) {
  Sample s;
  auto r = json::Record("struct Sample")
               .required("flag", s.flag)
               .optional("maybe", s.maybe)
               .defaulted("name", s.name)
               .defaulted("ids", s.ids)
               .read(v);
  // base::fail turns the record error into a failed Result<Sample> with the same text.
  if (!r) return base::fail(r.error());
  return s;
}

std::string read_sample_text(const std::string& text) {
  const auto v = json::parse_strict(text);
  if (!v) return v.error();
  const auto s = read_sample(*v);
  if (!s) return s.error();
  std::string ids;
  for (auto id : s->ids) ids += std::to_string(id) + ",";
  // For example, the second table row gives flag 0, maybe 0, name "n" and ids 1 and 2, written
  // "ok:0/0/n/1,2,". An absent maybe prints as "-".
  return std::string("ok:") + (s->flag ? "1" : "0") + "/" +
         (s->maybe ? (*s->maybe ? "1" : "0") : "-") + "/" + s->name + "/" + ids;
}

TEST(JsonRecord, object_and_array_forms_table) {
  // In object form, unknown keys such as "other" are ignored, and null is refused for required and
  // defaulted fields. Arrays are positional: 2 to 4 elements pass, leaving trailing defaulted
  // fields out, while 0, 1 or 5 fail with a count of 4 in the message.
  const DecodeCase cases[] = {
      {R"({"flag":true})", "ok:1/-/default/"},
      {R"({"ids":[1,2],"name":"n","maybe":false,"flag":false,"other":{"x":1}})", "ok:0/0/n/1,2,"},
      {R"({"flag":true,"maybe":null})", "ok:1/-/default/"},
      {R"({"maybe":true})", "missing field flag"},
      {R"({"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"flag":true,"name":null})", "invalid type: null, expected a string"},
      {R"({"flag":true,"ids":[1,-2]})", "invalid value: integer -2, expected u64"},
      {R"({"flag":true,"flag":false})", "duplicate field flag"},
      {R"("bogus")", "invalid type: string \"bogus\", expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
      {"5", "invalid type: integer 5, expected struct Sample"},
      {R"([true,null])", "ok:1/-/default/"},
      {R"([true,false,"n"])", "ok:1/0/n/"},
      {R"([true,false,"n",[7]])", "ok:1/0/n/7,"},
      {R"([true])", "invalid length 1, expected struct Sample with 4 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements"},
      {R"([true,null,"n",[],1])", "invalid length 5, expected struct Sample with 4 elements"},
      {R"([1,null])", "invalid type: integer 1, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sample_text(c.text), c.result) << c.text;
}

TEST(JsonRecord, object_only_records_refuse_arrays_and_custom_decoders_nest) {
  struct Outer {
    Sample inner;
    std::optional<Sample> extra;
  } outer;
  // ObjectOnly refuses an array as "sequence". The nested fields use read_sample, so inner itself
  // may still be an array.
  auto record = json::Record("struct Outer", json::RecordForm::ObjectOnly)
                    .required("inner", outer.inner, read_sample)
                    .optional("extra", outer.extra, read_sample);
  EXPECT_EQ(record.read(json::parse_strict("[]").value()).error(), "invalid type: sequence, expected struct Outer");
  // An error from the nested reader comes back unchanged, with no path to the field.
  EXPECT_EQ(record.read(json::parse_strict(R"({"inner":{}})").value()).error(), "missing field flag");
  ASSERT_TRUE(record.read(json::parse_strict(R"({"inner":[true,null],"extra":{"flag":true,"name":"e"}})").value()));
  EXPECT_TRUE(outer.inner.flag);
  ASSERT_TRUE(outer.extra);
  EXPECT_EQ(outer.extra->name, "e");
}

TEST(JsonRecord, single_field_arrays_say_element) {
  std::string route;
  auto record = json::Record("struct Update").required("route", route);
  // With one field, the message says "element", not "elements".
  EXPECT_EQ(record.read(json::parse_strict(R"(["a","b"])").value()).error(),
            "invalid length 2, expected struct Update with 1 element");
  ASSERT_TRUE(record.read(json::parse_strict(R"(["/x"])").value()));
  EXPECT_EQ(route, "/x");
}

// The Sample record described once, for both directions.
const json::Fields<Sample>& sample_fields() {
  // Built once, on first call, as a function-local static. The member pointers let the same
  // description both fill and write a Sample.
  static const auto fields = json::Fields<Sample>("struct Sample")
                                 .required("flag", &Sample::flag)
                                 .optional("maybe", &Sample::maybe)
                                 .defaulted("name", &Sample::name)
                                 .defaulted("ids", &Sample::ids);
  return fields;
}

TEST(JsonFields, read_exactly_as_the_record_reader_does) {
  // Every form and failure of the Record table: same record, same text.
  const char* texts[] = {
      R"({"flag":true})",
      R"({"ids":[1,2],"name":"n","maybe":false,"flag":false,"other":{"x":1}})",
      R"({"flag":true,"maybe":null})",
      R"({"maybe":true})",
      R"({"flag":null})",
      R"({"flag":true,"name":null})",
      R"({"flag":true,"ids":[1,-2]})",
      R"("bogus")",
      "null",
      R"([true,null])",
      R"([true,false,"n",[7]])",
      R"([true])",
      R"([true,null,"n",[],1])",
      R"([1,null])",
  };
  for (const char* text : texts) {
    const auto value = json::parse_strict(text).value();
    const auto by_record = read_sample(value);
    const auto by_fields = sample_fields().read(value);
    ASSERT_EQ(by_fields.has_value(), by_record.has_value()) << text;
    // When both fail, the messages must match exactly too.
    if (!by_record) {
      EXPECT_EQ(by_fields.error(), by_record.error()) << text;
      continue;
    }
    EXPECT_EQ(by_fields->flag, by_record->flag) << text;
    EXPECT_EQ(by_fields->maybe, by_record->maybe) << text;
    EXPECT_EQ(by_fields->name, by_record->name) << text;
    EXPECT_EQ(by_fields->ids, by_record->ids) << text;
  }
  // parse runs the strict parser first, so duplicate keys and trailing text are reported by it.
  // `{"flag":true}` is 13 bytes, so the 'x' is at column 15.
  EXPECT_EQ(sample_fields().parse(R"({"flag":true,"flag":false})").error(), "duplicate field flag");
  EXPECT_EQ(sample_fields().parse(R"({"flag":true} x)").error(), "trailing characters at line 1 column 15");
}

struct Inner {
  std::string code;
  std::uint64_t count = 0;
};
struct Outer {
  Inner inner;
  bool opened = false;
  std::optional<std::string> note;
  std::optional<std::string> signature;
  std::optional<Inner> extra;
};

const json::Fields<Inner>& inner_fields() {
  static const auto fields =
      json::Fields<Inner>("struct Inner").required("code", &Inner::code).required("count", &Inner::count);
  return fields;
}

const json::Fields<Outer>& outer_fields() {
  // include flattens Inner's keys into Outer's object. WhenAbsent::Omit leaves signature out
  // instead of writing null. extra uses Inner's own fields, so it accepts Inner's array form.
  static const auto fields = json::Fields<Outer>("struct Outer", json::RecordForm::ObjectOnly)
                                 .include(&Outer::inner, inner_fields())
                                 .required("opened", &Outer::opened)
                                 .optional("note", &Outer::note)
                                 .optional("signature", &Outer::signature, json::WhenAbsent::Omit)
                                 .optional("extra", &Outer::extra, inner_fields());
  return fields;
}

TEST(JsonFields, writes_keys_in_declaration_order_with_absent_optionals_as_null_or_left_out) {
  struct Case {
    Outer record;
    std::string text;
  };
  // An empty Outer shows the defaults: note is written as null, while signature is left out. Keys
  // appear in declaration order, with included keys first.
  const Case cases[] = {
      {Outer{}, R"({"code":"","count":0,"opened":false,"note":null,"extra":null})"},
      {Outer{.inner = {"c", 7}, .opened = true, .note = "n", .signature = "ab", .extra = Inner{"x", 1}},
       R"({"code":"c","count":7,"opened":true,"note":"n","signature":"ab","extra":{"code":"x","count":1}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::compact(outer_fields().write(c.record)).value(), c.text);
    // What is written reads back as the same record.
    const auto back = outer_fields().parse(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    // Writing again after reading back must give the same text, which makes this a full round
    // trip.
    EXPECT_EQ(json::compact(outer_fields().write(*back)).value(), c.text);
  }
  Sample sample;
  sample.ids = {3};
  // pretty indents by two spaces and puts each array element on its own line.
  EXPECT_EQ(json::pretty(sample_fields().write(sample)).value(),
            "{\n  \"flag\": false,\n  \"maybe\": null,\n  \"name\": \"default\",\n  \"ids\": [\n    3\n  ]\n}");
}

TEST(JsonFields, included_and_nested_records_read_with_their_own_rules) {
  // A field brought in by include fails as the outer record's own field. A nested record fails
  // with its own message, and ObjectOnly refuses the array form.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"count":1,"opened":true})", "missing field code"},  // an included field is the outer record's own
      {R"({"code":"c","count":-1,"opened":true})", "invalid value: integer -1, expected u64"},
      {R"({"code":"c","count":1,"opened":true,"extra":{"code":"x"}})", "missing field count"},
      {R"({"code":"c","count":1,"opened":true,"extra":"x"})", "invalid type: string \"x\", expected struct Inner"},
      {R"(["c",1,true])", "invalid type: sequence, expected struct Outer"},
  };
  for (const auto& [text, error] : failures) EXPECT_EQ(outer_fields().parse(text).error(), error) << text;
  // A null signature reads as absent even though writing omits it, and extra is read in Inner's
  // array form.
  const auto read = outer_fields().parse(R"({"code":"c","count":2,"opened":true,"signature":null,"extra":["x",3]})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->inner.code, "c");
  EXPECT_FALSE(read->signature);
  ASSERT_TRUE(read->extra);
  EXPECT_EQ(read->extra->count, 3u);
}

TEST(JsonWrite, key_order_and_layout_follow_the_value_type) {
  nlohmann::ordered_json ordered;
  ordered["z"] = 80.0;
  ordered["a"] = {{"y", 80.5}, {"b", nullptr}};
  ordered["s"] = "caf\u00e9 \"q\" \x01/";
  EXPECT_EQ(json::compact(ordered).value(),
            "{\"z\":80.0,\"a\":{\"y\":80.5,\"b\":null},\"s\":\"caf\u00e9 \\\"q\\\" \\u0001/\"}");
  // compact_sorted orders keys by byte: "B" before "a", and "~" (0x7E) before a key whose first
  // byte is 0xC3. Nested objects are sorted too.
  nlohmann::json sorted = {{"z", 1}, {"a", {{"y", true}, {"B", false}}}, {"\xC3\xA9", 0}, {"~", 0}};
  EXPECT_EQ(json::compact_sorted(sorted).value(), "{\"a\":{\"B\":false,\"y\":true},\"z\":1,\"~\":0,\"\u00e9\":0}");
  EXPECT_EQ(json::pretty(nlohmann::ordered_json{{"b", true}, {"a", {1}}}).value(),
            "{\n  \"b\": true,\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(json::pretty_sorted(nlohmann::json{{"b", true}, {"a", nlohmann::json::object()}}).value(),
            "{\n  \"a\": {},\n  \"b\": true\n}");
}

TEST(JsonWrite, strings_that_are_not_utf8_fail_instead_of_writing_garbage) {
  // The failure names the byte's index and value instead of writing anything.
  const auto r = json::compact(nlohmann::ordered_json("a\xFF"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid UTF-8 byte at index 1: 0xFF");
}

}  // namespace
