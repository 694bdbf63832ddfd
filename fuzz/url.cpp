// The URL parser on any bytes, alone and against a base with every part set.
// Every URL that parses must serialise to ASCII, rebuild from its getters and
// reparse to itself; form-urlencoded pairs must survive a serialise and parse.
#include <optional>
#include <string>

#include "base/url/url.h"
#include "check.h"
#include "url_rebuild.h"

namespace {

using base::url::Url;

void check_url(const Url& url) {
  const std::string& href = url.href();
  for (char c : href) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  FUZZ_CHECK(test_url::rebuild(url) == href);
  (void)url.origin();
  (void)url.port_number();
  (void)url.host_string();
  const auto again = Url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
}

const Url& full_base() {
  static const Url base = *Url::parse("https://user:pass@example.org:8080/a/b/c?q=1#frag");
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  if (auto url = Url::parse(input)) check_url(*url);
  if (auto url = Url::parse(input, &full_base())) check_url(*url);

  const base::url::FormPairs pairs = base::url::parse_form_urlencoded(input);
  const std::string serialized = base::url::serialize_form_urlencoded(pairs);
  FUZZ_CHECK(base::url::parse_form_urlencoded(serialized) == pairs);
  FUZZ_CHECK(base::url::serialize_form_urlencoded(base::url::parse_form_urlencoded(serialized)) == serialized);
  return 0;
}
