// The check against a real HTTPS update server on 127.0.0.1, with a
// certificate authority made at test time and injected into the updater.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.h"
#include "timing.h"
#include "updates/updater.h"

namespace {

using namespace update_test;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// The path every check here asks for, once the endpoint template is filled with target linux, arch
// x86_64 and version 1.9.0.
constexpr const char* kEndpointPath = "/api/desktop-updates/linux/x86_64/1.9.0";

class Check : public testing::Test {
 protected:
  // Members are built in declaration order: dir first, then certs, then the server that needs
  // them.
  Check() : certs(dir / "tls"), server(dir / "server", certs) {}

  updates::UpdaterSettings settings() const {
    updates::UpdaterSettings settings;
    settings.current_version = "1.9.0";
    settings.public_key = "unused";
    // The authority made for this test, so the local server's certificate is accepted.
    settings.ca_file = certs.ca;
    settings.install_dir = dir.path();
    return settings;
  }
  updates::Updater updater(const std::string& endpoint) { return updater(endpoint, settings()); }
  // A refused endpoint throws, so a broken setup stops the test instead of yielding an unusable
  // updater.
  updates::Updater updater(const std::string& endpoint, const updates::UpdaterSettings& settings) {
    updates::UpdaterBuilder builder(settings);
    auto set = builder.set_endpoints({endpoint});
    if (!set) throw std::runtime_error(set.error());
    return *builder.build();
  }
  base::Result<std::optional<updates::PendingUpdate>> check() {
    return updater(server.origin() + "/api/desktop-updates/{{target}}/{{arch}}/{{current_version}}").check();
  }
  std::string package_url() const { return server.origin() + "/pkg.tar.gz"; }

  TempDir dir;
  TestCertificates certs;
  UpdateServer server;
};

// The leading v is stripped from the version, fields the updater does not know stay in raw_json,
// and the request carries only accept, user-agent and host.
TEST_F(Check, a_newer_version_at_the_top_level_is_found_with_exact_request_headers) {
  server.route(kEndpointPath, 200,
               R"({"version":"v2.0.0","notes":"Faster.","pub_date":"2026-12-01T10:00:00.5+01:00","url":")" +
                   package_url() + R"(","signature":"c2ln","extra":[1]})");
  auto found = check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  const auto& update = **found;
  EXPECT_EQ(update.version, "2.0.0");
  EXPECT_EQ(update.current_version, "1.9.0");
  EXPECT_EQ(update.notes, "Faster.");
  EXPECT_EQ(update.pub_date, "2026-12-01T10:00:00.5+01:00");
  EXPECT_EQ(update.download_url, package_url());
  EXPECT_EQ(update.signature, "c2ln");
  EXPECT_EQ(update.raw_json["extra"], nlohmann::json::array({1}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["url"], kEndpointPath);
  auto headers = requests[0]["headers"];
  EXPECT_EQ(headers["accept"], "application/json");
  EXPECT_EQ(headers["user-agent"], updates::updater_user_agent());
  headers.erase("accept");
  headers.erase("user-agent");
  headers.erase("host");
  EXPECT_TRUE(headers.empty()) << "no further header: " << headers.dump();
}

// A matching platform key has to be found before the version counts: with no key for this target
// the check fails even when the version is older.
TEST_F(Check, the_platform_keys_choose_the_package_before_versions_are_compared) {
  struct Case {
    std::string platforms;
    std::string version;
    std::optional<std::string> url;  // nullopt: no update
    std::string error;               // not empty: the check fails with this
  };
  const std::string a = server.origin() + "/a", b = server.origin() + "/b";
  auto entry = [](const std::string& url) { return R"({"url":")" + url + R"(","signature":"s"})"; };
  // The tar-specific key wins over the plain one when both exist. Equal, older and
  // build-metadata-only versions give no update; a pre-release of a higher patch is newer.
  const Case cases[] = {
      {R"({"linux-x86_64-tar":)" + entry(a) + R"(,"linux-x86_64":)" + entry(b) + "}", "2.0.0", a, ""},
      {R"({"linux-x86_64":)" + entry(b) + "}", "2.0.0", b, ""},
      {R"({"linux-aarch64-tar":)" + entry(a) + "}", "2.0.0", std::nullopt, "names no package for platform"},
      {R"({"linux-aarch64-tar":)" + entry(a) + "}", "1.0.0", std::nullopt, "names no package for platform"},
      {R"({"linux-x86_64":)" + entry(b) + "}", "1.9.0", std::nullopt, ""},
      {R"({"linux-x86_64":)" + entry(b) + "}", "1.8.5", std::nullopt, ""},
      {R"({"linux-x86_64":)" + entry(b) + "}", "1.9.0+build.2", std::nullopt, ""},
      // A pre-release is below its release.
      {R"({"linux-x86_64":)" + entry(b) + "}", "1.9.0-rc.1", std::nullopt, ""},
      {R"({"linux-x86_64":)" + entry(b) + "}", "1.9.1-rc.1", b, ""},
      {R"({"linux-x86_64":{"url":")" + b + R"("}})", "2.0.0", std::nullopt, "has no `signature`"},
      {R"({"linux-x86_64":{"url":"relative/path","signature":"s"}})", "2.0.0", std::nullopt, "not an absolute URL"},
  };
  for (const auto& c : cases) {
    // Each case routes the same path again, replacing the previous record.
    server.route(kEndpointPath, 200, R"({"version":")" + c.version + R"(","platforms":)" + c.platforms + "}");
    auto found = check();
    SCOPED_TRACE(c.platforms + " " + c.version);
    if (!c.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_THAT(found.error(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->has_value(), c.url.has_value());
    if (c.url) {
      EXPECT_EQ((*found)->download_url, *c.url);
    }
  }
}

TEST_F(Check, statuses_and_bodies_that_carry_no_release) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: no update
  };
  // A 204 means no update whatever its body; other non-success statuses fail with their status
  // line, and every required field and its form is checked.
  const Case cases[] = {
      {204, R"({"version":"9.0.0","url":"https://x.test/p","signature":"s"})", ""},
      {404, "", "could not fetch a release from the update endpoint: 404 Not Found"},
      {500, "{}", "500 Internal Server Error"},
      {200, "", "the update endpoint's reply is not JSON"},
      {200, "[]", "not a release record"},
      {200, R"({"version":"2.0.0"})", "has no `url`"},
      {200, R"({"version":"2.0.0","url":"https://x.test/p"})", "has no `signature`"},
      {200, R"({"url":"https://x.test/p","signature":"s"})", "has no `version`"},
      {200, R"({"version":"2.0","url":"https://x.test/p","signature":"s"})", "invalid version \"2.0\""},
      {200, R"({"version":"2.0.0","pub_date":"yesterday","url":"https://x.test/p","signature":"s"})",
       "not an RFC 3339 date-time"},
      {200, R"({"version":"2.0.0","pub_date":"2026-02-30T00:00:00Z","url":"https://x.test/p","signature":"s"})",
       "not an RFC 3339 date-time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server.route(kEndpointPath, c.status, c.body);
    auto found = check();
    if (c.error.empty()) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_FALSE(found->has_value());
    } else {
      ASSERT_FALSE(found);
      EXPECT_THAT(found.error(), HasSubstr(c.error));
    }
  }
  // Eleven cases make eleven requests, so each check asks exactly once.
  EXPECT_EQ(server.requests().size(), std::size(cases)) << "one request per check, none after a 204";
  // "name" stands in for "version".
  server.route(kEndpointPath, 200, R"({"name":"v3.1.0","url":"https://x.test/p","signature":"s"})");
  auto named = check();
  ASSERT_TRUE(named && named->has_value());
  EXPECT_EQ((*named)->version, "3.1.0");
}

// Servers that write every field write null for the optional ones they lack.
TEST_F(Check, null_reads_as_absent_for_the_notes_and_the_date_only) {
  const std::string package = R"("url":"https://x.test/p","signature":"s")";
  // Null notes and null date read as absent, while a null in a required field is refused with the
  // field named.
  server.route(kEndpointPath, 200, R"({"version":"2.0.0","notes":null,"pub_date":null,)" + package + "}");
  auto found = check();
  ASSERT_TRUE(found && found->has_value()) << (found ? "no update" : found.error());
  EXPECT_EQ((*found)->notes, std::nullopt);
  EXPECT_EQ((*found)->pub_date, std::nullopt);

  const std::pair<std::string, std::string> refused[] = {
      {R"({"version":null,)" + package + "}", "invalid type: null, expected a string for `version`"},
      {R"({"version":"2.0.0","url":null,"signature":"s"})", "invalid type: null, expected a string for `url`"},
      {R"({"version":"2.0.0","url":"https://x.test/p","signature":null})",
       "invalid type: null, expected a string for `signature`"},
  };
  for (const auto& [body, error] : refused) {
    server.route(kEndpointPath, 200, body);
    auto failed = check();
    ASSERT_FALSE(failed) << body;
    EXPECT_THAT(failed.error(), HasSubstr(error)) << body;
  }
}

TEST_F(Check, the_current_version_fills_both_forms_in_path_and_query) {
  server.route(kEndpointPath, 204, "");
  // The path's braces stand percent-encoded once the endpoint was parsed as a URL.
  auto found = updater(server.origin() +
                       "/api/desktop-updates/%7B%7Btarget%7D%7D/{{arch}}/"
                       "%7B%7Bcurrent_version%7D%7D?v={{current_version}}&t={{bundle_type}}")
                   .check();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(server.requests().at(0)["url"], std::string(kEndpointPath) + "?v=1.9.0&t=tar");
  // Substitution percent-encodes each byte outside what may stand in a path: the plus, the control
  // byte and each byte of the two-byte character.
  EXPECT_EQ(updates::substitute_endpoint("https://a.test/{{current_version}}", "1.0.0+build\x01\xC3\xA9"),
            "https://a.test/1.0.0%2Bbuild%01%C3%A9");
}

TEST_F(Check, only_https_endpoints_are_accepted_and_transport_failures_fail) {
  updates::UpdaterBuilder builder(settings());
  // The endpoint is named as it would be asked, not with its variables (as a
  // parsed address percent-encodes them).
  auto refused =
      builder.set_endpoints({"http://127.0.0.1:1420/api/desktop-updates/%7B%7Btarget%7D%7D/{{arch}}/"
                             "{{current_version}}"});
  ASSERT_FALSE(refused);
  // The refusal names the endpoint with its variables filled in.
  EXPECT_EQ(refused.error(), "the update endpoint must use https: http://127.0.0.1:1420" + std::string(kEndpointPath));
  // With the server stopped the connection fails, and the check fails with the transport error
  // instead of reporting no update.
  server.stop();
  auto found = check();
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error(), StartsWith("error sending request"));
}

TEST_F(Check, package_addresses_and_every_redirect_stay_on_https) {
  // What a machine in the middle would serve: a release record whose package
  // (an older version, validly signed) comes over plain http.
  UpdateServer plain(dir / "plain");
  const std::string http_package = plain.origin() + "/pkg.tar.gz";
  // The plain server answers with a record of its own, so a followed redirect would find an update
  // instead of failing.
  plain.route(kEndpointPath, 200,
              R"({"version":"10.0.0","url":")" + server.origin() + R"(/pkg.tar.gz","signature":"s"})");
  struct Case {
    std::string what;
    std::function<void()> serve;
    std::string error;
  };
  // The package address must be https both at the top level and in a platform entry, and a
  // redirect to plain http is refused before it is followed.
  const Case cases[] = {
      {"an http package address at the top level",
       [&] {
         server.route(kEndpointPath, 200, R"({"version":"10.0.0","url":")" + http_package + R"(","signature":"s"})");
       },
       "the package address is not https: " + http_package},
      {"another scheme in the platform entry",
       [&] {
         server.route(kEndpointPath, 200,
                      R"({"version":"10.0.0","platforms":{"linux-x86_64":{"url":"ftp://x.test/p","signature":"s"}}})");
       },
       "the package address is not https: ftp://x.test/p"},
      {"an endpoint that redirects to http",
       [&] { server.redirect(kEndpointPath, 302, plain.origin() + kEndpointPath); },
       "redirected to " + plain.origin() + kEndpointPath + ", which is not https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.serve();
    auto found = check();
    ASSERT_FALSE(found) << "found " << (found->has_value() ? (*found)->download_url : "nothing");
    EXPECT_THAT(found.error(), HasSubstr(c.error));
  }
  // An https redirect is followed.
  server.redirect(kEndpointPath, 307, server.origin() + "/moved");
  server.route("/moved", 204, "");
  auto moved = check();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(moved->has_value());
}

TEST_F(Check, an_endpoint_that_takes_the_request_and_never_answers_fails_within_the_limits) {
  // Takes connections without ever starting the handshake, while the stalled route takes the
  // request and never replies.
  SilentHost silent;  // not even the TLS handshake
  server.stall(kEndpointPath);
  auto limited = settings();
  // One second each for connecting and for a stalled transfer, far inside the scaled deadline.
  limited.connect_timeout = 1s;
  limited.low_speed_time = 1s;
  for (const std::string& origin : {silent.origin(), server.origin()}) {
    SCOPED_TRACE(origin);
    auto stalled = updater(origin + "/api/desktop-updates/{{target}}/{{arch}}/{{current_version}}", limited);
    // A nullopt means the check outlived the scaled deadline; the last callback shuts both hosts
    // down.
    auto found = finishes_within(
        test_timing::scaled(10s), [&] { return stalled.check(); },
        [&] {
          silent.close();
          server.stop();
        });
    ASSERT_TRUE(found) << "the check was still waiting";
    ASSERT_FALSE(*found);
    // The error names the full request URL, filled in from the template.
    EXPECT_THAT(found->error(), StartsWith("error sending request for url (" + origin + kEndpointPath + "): "));
  }
}

TEST_F(Check, a_reply_larger_than_its_cap_fails) {
  // Two shifted left by 20 is 2097152 note bytes, twice the 1048576-byte cap.
  server.route(kEndpointPath, 200, R"({"version":"2.0.0","notes":")" + std::string(2 << 20, 'n') + R"("})");
  auto found = check();
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error(), HasSubstr("larger than 1048576 bytes"));
}

TEST(ReleaseDate, rfc3339_forms) {
  // Accepted: lowercase t and z, the 29th of February in a leap year, a leap second of 60, a space
  // as separator, fractional seconds and a half-hour offset.
  for (const char* good : {"2026-01-02T03:04:05Z", "2024-02-29t23:59:60z", "2026-01-02 03:04:05.123-07:30"})
    EXPECT_TRUE(updates::is_rfc3339(good)) << good;
  // Refused: a date alone, no offset, the 29th of February in a common year, month 13, hour 24, a
  // dot with no digits, an offset without a colon, and trailing text.
  for (const char* bad :
       {"2026-01-02", "2026-01-02T03:04:05", "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-01-02T24:00:00Z",
        "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0100", "2026-01-02T03:04:05Zjunk"})
    EXPECT_FALSE(updates::is_rfc3339(bad)) << bad;
}

}  // namespace
