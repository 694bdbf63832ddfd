#include "base/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "files.h"
#include "node_server.h"

namespace {

namespace fs = std::filesystem;

class HttpClientTest : public ::testing::Test {
 protected:
  // The site directory must exist before the server starts on this root.
  void SetUp() override {
    fs::create_directories(m_root / "site");
    m_server = std::make_unique<test_support::NodeServer>(m_root);
  }
  // Resetting here ends the server at the close of each test, before the temporary directory goes
  // away.
  void TearDown() override { m_server.reset(); }
  // Binary mode keeps NUL and 0xFF bytes in the file exactly as given.
  void put(const std::string &name, std::string_view bytes) {
    std::ofstream(m_root / "site" / name, std::ios::binary) << bytes;
  }
  // Static so the redirect fixture can read the log of its second root as well.
  static std::string requests_of(const fs::path &root) {
    std::ifstream in(root / "requests.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declaration order matters: m_root is initialized from m_dir, so m_dir must be declared before
  // it.
  const test_support::TempDir m_dir;
  const fs::path m_root = m_dir.path();
  std::unique_ptr<test_support::NodeServer> m_server;
};

TEST_F(HttpClientTest, gets_the_body_byte_for_byte_after_redirects) {
  // The length argument is needed because the literal holds a NUL that would otherwise end the
  // string.
  const std::string bytes("a\0b\xff\n", 5);
  put("file", bytes);
  put("moved.redirect", "/file");
  auto client = base::http::Client::create();
  ASSERT_TRUE(client) << client.error();
  auto response = client->get(m_server->origin() + "/moved");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, bytes);
}

TEST_F(HttpClientTest, sends_the_given_headers) {
  auto client = base::http::Client::create();
  auto response = client->get(m_server->origin() + "/echo-headers", {{"Cache-Control", "no-cache"}});
  ASSERT_TRUE(response) << response.error();
  // The echoed header names are lower-case, so the lower-case key is searched for.
  EXPECT_NE(response->body.find(R"("cache-control":"no-cache")"), std::string::npos) << response->body;
}

TEST_F(HttpClientTest, posts_the_body_with_its_type) {
  auto client = base::http::Client::create();
  auto response = client->post(m_server->origin() + "/echo-post", R"({"a":1})", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, R"({"method":"POST","type":"application/json","body":"{\"a\":1}"})");
}

TEST_F(HttpClientTest, a_body_over_the_limit_fails_whether_announced_or_streamed) {
  put("big", std::string(5000, 'x'));
  // Only max_body_bytes is set; the other options keep their defaults.
  auto client = base::http::Client::create({.max_body_bytes = 4096});
  ASSERT_TRUE(client);
  struct Case {
    std::string path;
    bool fits;
  };
  const Case cases[] = {
      {"/big", false},              // announced by Content-Length
      {"/stream/4096", true},       // exactly the limit
      {"/stream/4097", false},      // one byte over, no length announced
      {"/stream/50000000", false},  // far over: fails long before it would all arrive
  };
  for (const Case &c : cases) {
    auto response = client->get(m_server->origin() + c.path);
    if (c.fits) {
      ASSERT_TRUE(response) << c.path << ": " << response.error();
      EXPECT_EQ(response->body.size(), 4096u);
    } else {
      ASSERT_FALSE(response) << c.path;
      // The same message is expected whether the size was announced up front or only found while
      // counting streamed bytes.
      EXPECT_EQ(response.error(), "error reading response body for url (" + m_server->origin() + c.path +
                                      "): the body is larger than 4096 bytes");
    }
  }
}

// 404 and 418 come back as successful responses carrying the status; only a transfer that fails is
// an error.
TEST_F(HttpClientTest, error_statuses_are_responses_and_failed_transfers_are_errors) {
  put("teapot.status", "418");
  auto client = base::http::Client::create();
  auto missing = client->get(m_server->origin() + "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(client->get(m_server->origin() + "/teapot")->status, 418);

  const std::string origin = m_server->origin();
  // The origin string was copied before stopping, and with the server gone the connection itself
  // fails.
  m_server->stop();
  auto refused = client->get(origin + "/file");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("error sending request for url (" + origin + "/file): ")) << refused.error();

  // An unsupported scheme fails with the same "sending request" prefix as a refused connection.
  auto bad_scheme = client->get("ftp://127.0.0.1/file");
  ASSERT_FALSE(bad_scheme);
  EXPECT_TRUE(bad_scheme.error().starts_with("error sending request for url (ftp://127.0.0.1/file): "));
}

// Two servers on two loopback addresses are two origins.
class HttpRedirectTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    fs::create_directories(m_other_root / "site");
    std::ofstream(m_other_root / "site" / "file") << "other";
    m_other = std::make_unique<test_support::NodeServer>(m_other_root, "127.0.0.2");
  }
  // Reverse of SetUp: the second server stops before the base fixture tears down.
  void TearDown() override {
    m_other.reset();
    HttpClientTest::TearDown();
  }
  std::string other_requests() const { return requests_of(m_other_root); }

  const test_support::TempDir m_other_dir;
  const fs::path m_other_root = m_other_dir.path();
  std::unique_ptr<test_support::NodeServer> m_other;
};

TEST_F(HttpRedirectTest, each_policy_judges_every_hop) {
  put("file", "same");
  put("to-same.redirect", "/file");
  put("to-other.redirect", m_other->origin() + "/file");
  put("to-data.redirect", "data:text/plain,x");
  // Relative to an http address, as a browser reads it: another host.
  put("to-other-relative.redirect", "\\\\127.0.0.2:" + std::to_string(m_other->port()) + "/file");
  using base::http::Redirects;
  struct Case {
    Redirects policy;
    std::string path;
    long status;       // 0: the request fails
    std::string body;  // or the start of the error's detail
  };
  // Of these cases only Any with /to-other and Any with /to-other-relative reach the second
  // server, which gives the two lines checked at the end.
  const Case cases[] = {
      {Redirects::Any, "/to-same", 200, "same"},
      {Redirects::Any, "/to-other", 200, "other"},
      {Redirects::SameOrigin, "/to-same", 200, "same"},
      {Redirects::SameOrigin, "/to-other", 302, ""},  // not followed: the redirect is the answer
      {Redirects::SameOrigin, "/to-other-relative", 302, ""},
      {Redirects::Any, "/to-other-relative", 200, "other"},
      {Redirects::Any, "/to-data", 0, "redirected to data:text/plain,x, which is not an http or https address"},
      {Redirects::HttpsOnly, "/file", 0, "the address is not https"},
  };
  for (const Case &c : cases) {
    auto client = base::http::Client::create({.redirects = c.policy});
    ASSERT_TRUE(client);
    const std::string url = m_server->origin() + c.path;
    auto response = client->get(url);
    if (c.status == 0) {
      ASSERT_FALSE(response) << c.path;
      EXPECT_EQ(response.error(), "error sending request for url (" + url + "): " + c.body);
    } else {
      ASSERT_TRUE(response) << c.path << ": " << response.error();
      EXPECT_EQ(response->status, c.status) << c.path;
      EXPECT_EQ(response->body, c.body) << c.path;
    }
  }
  // Only the policy that may follow them ever reached the other origin.
  EXPECT_EQ(other_requests(), "GET /file \nGET /file \n");
}

// A 307 keeps the method and body, so the same-origin client posts "secret" again; a 303 to the
// other origin turns into a GET there and drops Authorization and Cookie while other headers such
// as X-Kept go along.
TEST_F(HttpRedirectTest, a_307_posts_again_and_a_303_goes_on_as_a_get_without_credentials_elsewhere) {
  put("again.redirect", "307 /echo-post");
  put("elsewhere.redirect", "303 " + m_other->origin() + "/echo-headers");
  auto client = base::http::Client::create({.redirects = base::http::Redirects::SameOrigin});
  auto reposted = client->post(m_server->origin() + "/again", "secret", {{"Content-Type", "text/plain"}});
  ASSERT_TRUE(reposted) << reposted.error();
  EXPECT_EQ(reposted->body, R"({"method":"POST","type":"text/plain","body":"secret"})");

  auto any = base::http::Client::create();
  auto moved = any->post(m_server->origin() + "/elsewhere", "secret",
                         {{"Authorization", "Bearer t"}, {"Cookie", "a=b"}, {"X-Kept", "1"}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 200);
  EXPECT_NE(moved->body.find(R"("x-kept":"1")"), std::string::npos) << moved->body;
  EXPECT_EQ(moved->body.find("authorization"), std::string::npos) << moved->body;
  EXPECT_EQ(moved->body.find("cookie"), std::string::npos) << moved->body;
  // Exactly one request reached the other origin, and it was a GET, not a repeated POST.
  EXPECT_EQ(other_requests(), "GET /echo-headers \n");
}

// Our URL parser reads `http://A\\@B/` as host A with the path `/@B/` (a
// backslash ends the authority of an http address, as in browsers); a parser
// that does not would read `A\\` as user info and connect to B. Whatever the
// policy decided about A is what must be fetched, for the request's own
// address and for a redirect's.
TEST_F(HttpRedirectTest, the_address_that_was_judged_is_the_address_fetched) {
  const std::string port = std::to_string(m_server->port());
  const std::string other = "127.0.0.2:" + std::to_string(m_other->port());
  const std::string hostile = "http://127.0.0.1:" + port + "\\@" + other;
  put("hostile.redirect", "307 " + hostile + "/collect");
  using base::http::Redirects;
  struct Case {
    Redirects policy;
    std::string url;
    bool post;
  };
  const Case cases[] = {
      {Redirects::SameOrigin, m_server->origin() + "/hostile", true},
      {Redirects::Any, m_server->origin() + "/hostile", true},
      {Redirects::SameOrigin, hostile + "/collect", true},
      {Redirects::Any, hostile + "/collect", false},
  };
  for (const Case &c : cases) {
    auto client = base::http::Client::create({.redirects = c.policy});
    ASSERT_TRUE(client);
    // The first three cases post and the last one gets, which is why the log ends with one GET.
    auto response = c.post ? client->post(c.url, "secret") : client->get(c.url);
    ASSERT_TRUE(response) << c.url << ": " << response.error();
    // The path on 127.0.0.1 that the address names does not exist there.
    EXPECT_EQ(response->status, 404) << c.url;
  }
  EXPECT_EQ(other_requests(), "");
  const std::string collected = "/@" + other + "/collect \n";
  EXPECT_EQ(requests_of(m_root), "POST /hostile \nPOST " + collected + "POST /hostile \nPOST " + collected + "POST " +
                                     collected + "GET " + collected);
}

// With a writer the chunks go to the callback and the response body stays empty; only the final
// body after the redirect reaches it.
TEST_F(HttpClientTest, a_body_writer_gets_the_final_body_and_its_error_ends_the_transfer) {
  put("file", "0123456789");
  put("moved.redirect", "/file");
  auto client = base::http::Client::create();
  std::string got;
  auto response = client->get(m_server->origin() + "/moved", {}, [&](std::string_view chunk) -> base::Status {
    got += chunk;
    return base::ok();
  });
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(got, "0123456789");
  EXPECT_TRUE(response->body.empty());

  // The writer's failure ends the transfer, and its own text becomes the error detail after the
  // usual prefix.
  auto refused = client->get(m_server->origin() + "/stream/100000", {},
                             [](std::string_view) -> base::Status { return base::fail("disk full"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "error reading response body for url (" + m_server->origin() + "/stream/100000): disk full");
}

TEST_F(HttpClientTest, a_slow_transfer_that_keeps_moving_goes_on) {
  // A zero total timeout means no overall limit here, so only the low-speed rule could end the
  // request.
  auto client = base::http::Client::create(
      {.total_timeout = std::chrono::milliseconds(0), .low_speed_bytes = 1, .low_speed_time = std::chrono::seconds(3)});
  // A byte every 200 ms takes 1.6 s in all, and never stops for the 3 s that
  // would count as a stall, however busy the machine.
  auto response = client->get(m_server->origin() + "/slow/8");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "ssssssss");
}

// A listening socket that never answers: connect succeeds, the response never
// comes.
class SilentServer {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port, which getsockname reads
  // back into the url.
  SilentServer() {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With a listen backlog, clients complete connect without accept ever being called, so a
    // request is sent and never answered.
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_listener, 4) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
    m_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  }
  ~SilentServer() { ::close(m_listener); }
  const std::string &url() const { return m_url; }
  // Whether a client has connected (and waits to be accepted) within `timeout`.
  bool connected_within(std::chrono::milliseconds timeout) const {
    // A listener is readable while a connection waits in its queue; since nothing accepts, it
    // stays readable once a client arrives.
    pollfd listener{m_listener, POLLIN, 0};
    return ::poll(&listener, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int m_listener = -1;
  std::string m_url;
};

// Each body failure must come back as Kind::Body carrying the status from the headers that did
// arrive, even where the message begins with "sending request".
TEST_F(HttpClientTest, a_detailed_failure_tells_a_body_that_broke_off_from_an_answer_that_never_came) {
  put("big", std::string(5000, 'x'));
  auto client = base::http::Client::create({.max_body_bytes = 4096});
  ASSERT_TRUE(client);
  using Kind = base::http::Error::Kind;
  struct Case {
    std::string path;
    long status;
    std::string detail;
  };
  const std::string origin = m_server->origin();
  const Case body_failures[] = {
      {"/cut/1000", 200, "error sending request for url (" + origin + "/cut/1000): transfer closed with 500 bytes"},
      {"/cut/1000?status=503", 503,
       "error sending request for url (" + origin + "/cut/1000?status=503): transfer closed"},
      {"/big", 200, "error reading response body for url (" + origin + "/big): the body is larger than 4096 bytes"},
      {"/stream/5000?status=503", 503,
       "error reading response body for url (" + origin + "/stream/5000?status=503): the body is larger than 4096"},
  };
  for (const Case &c : body_failures) {
    auto detailed = client->post_detailed(origin + c.path, "x");
    ASSERT_FALSE(detailed) << c.path;
    EXPECT_EQ(detailed.error().kind, Kind::Body) << c.path;
    EXPECT_EQ(detailed.error().status, c.status) << c.path;
    EXPECT_TRUE(detailed.error().message.starts_with(c.detail)) << detailed.error().message;
    // post() fails with the same text.
    EXPECT_EQ(client->post(origin + c.path, "x").error(), detailed.error().message) << c.path;
  }

  // The silent server's client connects but no status ever arrives, so the failure is Kind::Send
  // with status 0, ended by the one-second low-speed limit.
  SilentServer silent;
  auto impatient = base::http::Client::create({.low_speed_time = std::chrono::seconds(1)});
  auto unanswered = impatient->post_detailed(silent.url(), "x");
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().kind, Kind::Send);
  EXPECT_EQ(unanswered.error().status, 0);
  // A refused connection is likewise a Send failure.
  m_server->stop();
  auto refused = client->post_detailed(origin + "/big", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Send);
  EXPECT_TRUE(refused.error().message.starts_with("error sending request for url (" + origin + "/big): "));
}

TEST(HttpStop, a_stop_ends_a_request_under_way_at_once_and_one_not_yet_sent_is_never_sent) {
  SilentServer silent;
  // Without the stop, this request would wait for the total limit.
  auto client = base::http::Client::create({.total_timeout = std::chrono::minutes(10), .low_speed_bytes = 0});
  ASSERT_TRUE(client);
  std::stop_source stop;
  auto request =
      std::async(std::launch::async, [&] { return client->post_detailed(silent.url(), "x", {}, stop.get_token()); });
  // Waiting for the connection ensures the stop lands while the request is under way, not before
  // it starts.
  ASSERT_TRUE(silent.connected_within(std::chrono::seconds(10)));
  stop.request_stop();
  // The bounded wait turns a request that ignores the stop into a test failure instead of a long
  // wait.
  ASSERT_EQ(request.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto stopped = request.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, base::http::Error::Kind::Send);
  EXPECT_EQ(stopped.error().message, "error sending request for url (" + silent.url() + "): the request was stopped");

  // The token is already stopped, so this request must fail without connecting, which the
  // zero-timeout poll confirms.
  SilentServer untouched;
  auto refused = client->post(untouched.url(), "x", {}, stop.get_token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (" + untouched.url() + "): the request was stopped");
  EXPECT_FALSE(untouched.connected_within(std::chrono::milliseconds(0)));
}

TEST(HttpStall, a_transfer_that_stalls_fails_without_a_total_limit) {
  SilentServer silent;
  auto client = base::http::Client::create(
      {.total_timeout = std::chrono::milliseconds(0), .low_speed_bytes = 1, .low_speed_time = std::chrono::seconds(1)});
  // The silent server sends nothing, so fewer than one byte per second over one second triggers
  // the stall failure.
  auto response = client->get(silent.url());
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().starts_with("error sending request for url (" + silent.url() + "): Operation too slow"))
      << response.error();
}

TEST(HttpTimeLimit, covers_the_whole_request) {
  SilentServer silent;
  // The 300 ms limit covers connecting and waiting, and the silent server never answers within it.
  auto client = base::http::Client::create({.total_timeout = std::chrono::milliseconds(300)});
  auto response = client->get(silent.url());
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().starts_with("error sending request for url (" + silent.url() + "): Operation timed out"))
      << response.error();
}

TEST(StatusText, uses_the_registered_reason_phrases) {
  EXPECT_EQ(base::http::status_text(404), "404 Not Found");
  EXPECT_EQ(base::http::status_text(503), "503 Service Unavailable");
  // Codes without a reason phrase, such as 418 and 599, come back as the bare number.
  EXPECT_EQ(base::http::status_text(418), "418");
  EXPECT_EQ(base::http::status_text(599), "599");
  // status_error calls a 4xx a client error and a 5xx a server error, and wraps the status text
  // and url in parentheses.
  EXPECT_EQ(base::http::status_error(403, "https://a.test/x"),
            "HTTP status client error (403 Forbidden) for url (https://a.test/x)");
  EXPECT_EQ(base::http::status_error(500, "https://a.test/x"),
            "HTTP status server error (500 Internal Server Error) for url "
            "(https://a.test/x)");
}

}  // namespace
