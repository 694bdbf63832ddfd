#include <gtest/gtest.h>

#include "base/url/url.h"

namespace base::url {
namespace {

constexpr std::string_view k_route_base = "https://route.invalid";

struct RouteCase {
  const char* input;
  const char* pathname;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

TEST(UrlApi, routes_resolve_against_the_route_base_with_null_and_empty_parts_kept_apart) {
  const RouteCase cases[] = {
      {"/trade?x=1", "/trade", "x=1", std::nullopt},
      {"/trade", "/trade", std::nullopt, std::nullopt},
      {"/trade?", "/trade", "", std::nullopt},
      {"/trade#", "/trade", std::nullopt, ""},
      {"/trade?a=1#tab", "/trade", "a=1", "tab"},
      {"trade", "/trade", std::nullopt, std::nullopt},
      {"", "/", std::nullopt, std::nullopt},
      {"/a/./b/../c", "/a/c", std::nullopt, std::nullopt},
      {"/a/%2e%2E/b", "/b", std::nullopt, std::nullopt},
      {"\\settings\\general", "/settings/general", std::nullopt, std::nullopt},
      {"/caf\xC3\xA9 x", "/caf%C3%A9%20x", std::nullopt, std::nullopt},
      {"?q='1'", "/", "q=%271%27", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input, k_route_base);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->pathname(), c.pathname) << c.input;
    EXPECT_EQ(url->query(), c.query) << c.input;
    EXPECT_EQ(url->fragment(), c.fragment) << c.input;
    EXPECT_EQ(url->search(), c.query && !c.query->empty() ? "?" + *c.query : "") << c.input;
    EXPECT_EQ(url->hash(), c.fragment && !c.fragment->empty() ? "#" + *c.fragment : "") << c.input;
    EXPECT_EQ(url->origin(), "https://route.invalid") << c.input;
  }
}

TEST(UrlApi, a_route_that_names_another_host_or_scheme_leaves_the_route_origin) {
  EXPECT_EQ(Url::parse("//evil.example/trade", k_route_base)->origin(), "https://evil.example");
  EXPECT_EQ(Url::parse("/\\evil.example/trade", k_route_base)->origin(), "https://evil.example");
  EXPECT_EQ(Url::parse("https://qelora.trade/trade?x=1", k_route_base)->origin(), "https://qelora.trade");
  EXPECT_EQ(Url::parse("javascript:alert(1)", k_route_base)->origin(), "null");
}

TEST(UrlApi, deep_links_keep_an_opaque_host_and_their_query) {
  auto url = Url::parse("qelora://desktop-login?code=abc&completion=xyz");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "qelora");
  EXPECT_FALSE(url->is_special());
  EXPECT_EQ(url->host_kind(), HostKind::Opaque);
  EXPECT_EQ(url->hostname(), "desktop-login");
  EXPECT_EQ(url->pathname(), "");
  EXPECT_EQ(url->query(), "code=abc&completion=xyz");
  EXPECT_EQ(url->origin(), "null");
  EXPECT_EQ(parse_form_urlencoded(*url->query()), (FormPairs{{"code", "abc"}, {"completion", "xyz"}}));
}

TEST(UrlApi, origins_are_tuples_for_web_schemes_and_null_otherwise) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://qelora.trade:443/x", "https://qelora.trade"},
      {"https://user:secret@api.qelora.trade/auth", "https://api.qelora.trade"},
      {"http://127.0.0.1:1420/", "http://127.0.0.1:1420"},
      {"HTTP://QELORA.Trade", "http://qelora.trade"},
      {"wss://[::1]:9000/socket", "wss://[::1]:9000"},
      {"ftp://files.example:21/", "ftp://files.example"},
      {"blob:https://qelora.trade/3f1d", "https://qelora.trade"},
      {"blob:qelora-app://localhost/x", "null"},
      {"qelora-app://localhost/index.html", "null"},
      {"file:///home/user/x", "null"},
      {"data:text/plain,hi", "null"},
  };
  for (const auto& [input, origin] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

struct HostCase {
  const char* input;
  HostKind kind;
  std::optional<std::string> host;
};

TEST(UrlApi, host_kind_tells_what_the_host_was_parsed_as) {
  const HostCase cases[] = {
      {"https://qelora.trade/", HostKind::Domain, "qelora.trade"},
      {"https://xn--bcher-kva.de/", HostKind::Domain, "xn--bcher-kva.de"},
      {"https://B\xC3\xBC" "cher.de/", HostKind::Domain, "xn--bcher-kva.de"},
      {"http://127.0.0.1:1420/", HostKind::IPv4, "127.0.0.1"},
      {"http://0x7f.1/", HostKind::IPv4, "127.0.0.1"},
      {"http://017700000001/", HostKind::IPv4, "127.0.0.1"},
      {"http://[0:0::1]/", HostKind::IPv6, "[::1]"},
      {"http://[::ffff:127.0.0.1]/", HostKind::IPv6, "[::ffff:7f00:1]"},
      {"file:///etc/hosts", HostKind::Empty, ""},
      {"file://localhost/etc/hosts", HostKind::Empty, ""},
      {"sc://Opaque%20Host/", HostKind::Opaque, "Opaque%20Host"},
      {"sc://", HostKind::Empty, ""},
      {"sc:/path", HostKind::None, std::nullopt},
      {"mailto:someone@example.com", HostKind::None, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->host_kind(), c.kind) << c.input;
    EXPECT_EQ(url->host_string(), c.host) << c.input;
  }
}

TEST(UrlApi, default_ports_are_dropped_and_others_kept) {
  EXPECT_EQ(Url::parse("http://a.b:8080/")->port_number(), 8080);
  EXPECT_EQ(Url::parse("http://a.b:8080/")->host(), "a.b:8080");
  EXPECT_EQ(Url::parse("http://a.b:80/")->port_number(), std::nullopt);
  EXPECT_EQ(Url::parse("https://a.b:0443/")->href(), "https://a.b/");
  EXPECT_EQ(Url::parse("sc://a.b:80/")->port(), "80");
  EXPECT_FALSE(Url::parse("http://a.b:65536/").has_value());
  EXPECT_FALSE(Url::parse("http://a.b:8o/").has_value());
}

TEST(UrlApi, only_web_urls_with_a_port_browsers_refuse_have_a_bad_port) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:9/trade", true},
      {"https://a.b:0/", true},
      {"http://a.b:1/", true},
      {"http://a.b:10080/", true},
      {"http://a.b:6000/", true},
      {"http://a.b:8/", false},
      {"http://a.b:10081/", false},
      {"http://a.b:80/", false},
      {"https://a.b/", false},
      {"ws://a.b:9/", false},
      {"sc://a.b:9/", false},
      {"http://a.b:65535/", false},
  };
  for (const auto& [input, bad] : cases) EXPECT_EQ(has_bad_port(*Url::parse(input)), bad) << input;
}

TEST(UrlApi, a_failed_parse_names_its_reason) {
  struct Case {
    const char* input;
    const char* base;
    ParseError error;
    std::string_view description;
  };
  const Case cases[] = {
      {"", nullptr, ParseError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"/help", nullptr, ParseError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"1http://a.b/", nullptr, ParseError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"x", "mailto:a@b", ParseError::RelativeUrlWithOpaqueBase, "relative URL with a cannot-be-a-base base"},
      {"https://", nullptr, ParseError::EmptyHost, "empty host"},
      {"http://user:pw@/", nullptr, ParseError::EmptyHost, "empty host"},
      {"http://:80/", nullptr, ParseError::EmptyHost, "empty host"},
      {"sc://:80/", nullptr, ParseError::EmptyHost, "empty host"},
      {"https://qelora.trade:99999/", nullptr, ParseError::InvalidPort, "invalid port number"},
      {"http://a.b:8o/", nullptr, ParseError::InvalidPort, "invalid port number"},
      {"http://a:b:c/", nullptr, ParseError::InvalidPort, "invalid port number"},
      {"http://1.2.3.256/", nullptr, ParseError::InvalidIpv4Address, "invalid IPv4 address"},
      {"http://foo.09/", nullptr, ParseError::InvalidIpv4Address, "invalid IPv4 address"},
      {"http://[::1/", nullptr, ParseError::InvalidIpv6Address, "invalid IPv6 address"},
      {"sc://[x]/", nullptr, ParseError::InvalidIpv6Address, "invalid IPv6 address"},
      {"http://exa mple.test", nullptr, ParseError::InvalidDomainCharacter, "invalid domain character"},
      {"http://a%20b/", nullptr, ParseError::InvalidDomainCharacter, "invalid domain character"},
      {"sc://a<b/", nullptr, ParseError::InvalidDomainCharacter, "invalid domain character"},
      {"file://a^b/x", nullptr, ParseError::InvalidDomainCharacter, "invalid domain character"},
      {"http://a\xFF.test/", nullptr, ParseError::InvalidInternationalDomain, "invalid international domain name"},
      {"https://\xE2\x80\x8D.test/", nullptr, ParseError::InvalidInternationalDomain,
       "invalid international domain name"},
      // A base that fails fails the parse with its own reason.
      {"/trade", "https://a.b:x/", ParseError::InvalidPort, "invalid port number"},
  };
  for (const auto& c : cases) {
    const ParseResult url = c.base ? Url::parse(c.input, std::string_view(c.base)) : Url::parse(c.input);
    ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.error) << c.input;
    EXPECT_EQ(describe(url.error()), c.description) << c.input;
  }
}

TEST(UrlApi, loopback_is_localhost_exactly_127_slash_8_or_the_ipv6_loopback) {
  for (const char* yes : {"http://localhost/", "http://LOCALHOST:1/", "https://user:pw@localhost/x",
                          "http://127.0.0.1/", "http://127.255.3.4/", "http://2130706433/", "http://0x7f.1/",
                          "https://[::1]:8443/", "http://[0:0:0:0:0:0:0:1]/", "ws://127.0.0.1:9/"})
    EXPECT_TRUE(Url::parse(yes)->is_loopback()) << yes;
  for (const char* no : {"http://localhost./", "http://a.localhost/", "http://localhost.example/", "http://0.0.0.0/",
                         "http://128.0.0.1/", "http://[::2]/", "http://[::ffff:127.0.0.1]/", "http://127.0.0.1.nip.io/",
                         "sc://localhost/", "sc://127.0.0.1/", "file://localhost/x", "file:///x", "mailto:a@localhost",
                         "qelora-app://localhost/index.html"})
    EXPECT_FALSE(Url::parse(no)->is_loopback()) << no;
}

TEST(UrlApi, the_effective_port_is_the_written_one_or_the_schemes_default) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"http://a.b/", 80},     {"http://a.b:80/", 80},      {"http://a.b:8080/", 8080},  {"https://a.b/", 443},
      {"https://a.b:80/", 80}, {"ws://a.b/", 80},           {"wss://a.b/", 443},         {"ftp://a.b/", 21},
      {"sc://a.b:9/", 9},      {"sc://a.b/", std::nullopt}, {"file:///x", std::nullopt}, {"mailto:a@b", std::nullopt},
  };
  for (const auto& [input, port] : cases) EXPECT_EQ(Url::parse(input)->effective_port(), port) << input;
}

TEST(UrlApi, opaque_paths_are_reported_as_such) {
  auto url = Url::parse("mailto:someone@example.com?subject=hi");
  ASSERT_TRUE(url.has_value());
  EXPECT_TRUE(url->has_opaque_path());
  EXPECT_EQ(url->pathname(), "someone@example.com");
  EXPECT_FALSE(Url::parse("https://a.b/c")->has_opaque_path());
  // Nothing is relative to an opaque path except a fragment.
  EXPECT_FALSE(Url::parse("x", "mailto:a@b").has_value());
  EXPECT_EQ(Url::parse("#top", "mailto:a@b?s")->href(), "mailto:a@b?s#top");
}

TEST(UrlApi, a_base_that_does_not_parse_fails_the_whole_parse) {
  EXPECT_FALSE(Url::parse("/trade", std::string_view("not a url")).has_value());
  EXPECT_FALSE(Url::parse("https://qelora.trade/", std::string_view("")).has_value());
  EXPECT_FALSE(Url::parse("/trade").has_value());
}

TEST(UrlApi, ill_formed_utf8_is_read_as_replacement_characters) {
  // Each maximal ill-formed subsequence is one U+FFFD, as a browser decodes it;
  // the text is decoded before tabs and newlines are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.b/\xFF", "https://a.b/%EF%BF%BD"},
      {"https://a.b/\xE2\x82", "https://a.b/%EF%BF%BD"},
      {"https://a.b/\xE2\x82x", "https://a.b/%EF%BF%BDx"},
      {"https://a.b/\xC3\t\xA9", "https://a.b/%EF%BF%BD%EF%BF%BD"},
      {"https://a.b/?\xED\xA0\x80", "https://a.b/?%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"https://a.b/#\xF0\x9F\x98", "https://a.b/#%EF%BF%BD"},
      {"sc:\xC0\xAF", "sc:%EF%BF%BD%EF%BF%BD"},
  };
  for (const auto& [input, href] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->href(), href);
  }
  // A replacement character is never part of a domain.
  EXPECT_FALSE(Url::parse("https://\xFF.com/").has_value());
  EXPECT_FALSE(Url::parse("https://%FF.com/").has_value());
  EXPECT_FALSE(domain_to_ascii("\xFF.com").has_value());
}

TEST(UrlApi, strict_domain_to_ascii_also_enforces_dns_lengths_and_std3_rules) {
  const std::string long_label(64, 'a');
  EXPECT_EQ(domain_to_ascii(long_label + ".com"), long_label + ".com");
  EXPECT_FALSE(domain_to_ascii(long_label + ".com", true).has_value());
  EXPECT_EQ(domain_to_ascii("a..b"), "a..b");
  EXPECT_FALSE(domain_to_ascii("a..b", true).has_value());
  EXPECT_FALSE(domain_to_ascii("a_b.com", true).has_value());
  EXPECT_EQ(domain_to_ascii("B\xC3\xBC" "cher.DE", true), "xn--bcher-kva.de");
  EXPECT_FALSE(domain_to_ascii("").has_value());
  EXPECT_FALSE(domain_to_ascii("\xC2\xAD").has_value());  // only an ignored code point
}

TEST(UrlApi, urls_compare_by_their_serialisation) {
  EXPECT_EQ(*Url::parse("HTTPS://QELORA.trade"), *Url::parse("https://qelora.trade/"));
  EXPECT_FALSE(*Url::parse("https://qelora.trade/a") == *Url::parse("https://qelora.trade/b"));
}

TEST(UrlApi, long_inputs_parse_without_loss) {
  std::string path(1 << 20, 'x');
  auto url = Url::parse("https://a.b/" + path + "?" + path);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->pathname().size(), path.size() + 1);
  EXPECT_EQ(url->query()->size(), path.size());
}

}  // namespace
}  // namespace base::url
