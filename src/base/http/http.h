#pragma once
// A blocking HTTP client over libcurl. Any thread; each request uses its own
// transfer handle, so one Client may serve several threads at once. Callers on
// the async runtime run requests on its network pool.
//
// Defaults: redirects are followed (at most 10, http and https only), the
// server's certificate is checked against the system's trust store, the total
// time limit covers connecting, the response and the whole body, and a
// transfer that stalls (nothing arrives for half a minute) fails.
//
// Redirects are followed by the client itself, one hop at a time, so that the
// policy is judged on every hop: a 303 (and a 301 or 302 after a POST) goes on
// as a GET without the body; a 307 or 308 repeats the request as it was. The
// Authorization and Cookie headers are not carried to another origin.
//
// The request's address and every Location are read by base::url (as a
// browser reads them, a Location against the address it answered), and what
// goes out is that parse written back, so the origin a policy judged is the
// one connected to, whatever another parser would make of the text.
//
// Error texts (stable):
//   error sending request for url (https://a.test/x): Could not resolve host:
//   a.test HTTP status client error (403 Forbidden) for url (https://a.test/x)
//   HTTP status server error (503 Service Unavailable) for url
//   (https://a.test/x) error reading response body for url (https://a.test/x):
//   the body is larger than 1048576 bytes
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base::http {

// Which redirects a request follows.
enum class Redirects {
  // Any http or https address.
  Any,
  // The request and every redirect stay on https: a plain http address, first
  // or redirected to, fails the request.
  HttpsOnly,
  // Only to the request's own origin (scheme, host and port). A redirect
  // anywhere else is not followed: its reply is the response, for the caller
  // to judge like any other status.
  SameOrigin,
};

struct Options {
  // Connection, response and body together; 0 means no limit.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  // Establishing the connection, TLS included; 0 means no limit.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // A transfer that moves fewer than low_speed_bytes bytes a second, waiting
  // for the response included, for low_speed_time fails with the client's
  // description. A slow transfer that keeps moving goes on. 0 bytes: no check.
  std::uint32_t low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
  // The most body bytes a response may carry; 0 means no limit. A response
  // that announces or delivers more fails as soon as that is known, so a
  // hostile server cannot make the body grow without bound.
  std::uint64_t max_body_bytes = 0;
  // Certificate authorities trusted instead of the system's store (a PEM
  // file); empty means the system's store. Tests inject their own here.
  std::filesystem::path ca_file;
  Redirects redirects = Redirects::Any;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  std::string body;  // empty when the body went to a BodyWriter
};

// A failed request, and how far it got.
struct Error {
  enum class Kind {
    // No response came: the address, the connection, TLS, a time limit or a
    // stall before the status, a redirect the policy refuses.
    Send,
    // The status came but the body could not be read whole: it broke off,
    // stalled, outgrew max_body_bytes or was refused by the writer.
    Body,
  };
  Kind kind = Kind::Send;
  long status = 0;      // Body: the status of the response whose body failed
  std::string message;  // the text get() and post() fail with
};

// Receives a response body chunk by chunk, in order (only the final
// response's body: a redirect's never reaches it). An error ends the transfer
// and becomes the request's error.
using BodyWriter = std::function<Status(std::string_view chunk)>;

class Client {
 public:
  // Fails when the HTTP library cannot be initialised.
  static Result<Client> create(Options options = {});

  // A GET request. Any status is a response; only a failed transfer
  // (connection, TLS, time limit, broken body) is an error.
  Result<Response> get(std::string_view url, const Headers &headers = {}) const;
  // A POST request with the body as given; the caller names its type in
  // headers. A stop requested through `stop` ends the request at once (see
  // post_detailed).
  Result<Response> post(std::string_view url, std::string_view body, const Headers &headers = {},
                        std::stop_token stop = {}) const;
  // A GET request whose body goes to `writer` instead of memory, bounded by
  // the same limit.
  Result<Response> get(std::string_view url, const Headers &headers, const BodyWriter &writer) const;
  // post(), for a caller that judges the status before it needs the body: a
  // failure says whether the status had come, and which it was.
  //
  // Once a stop is requested through `stop`, the request fails as a Send
  // error ending in "the request was stopped": a request not yet sent is not
  // sent, and one under way ends at once (while the name of the host is
  // looked up, within a second or so).
  std::expected<Response, Error> post_detailed(std::string_view url, std::string_view body, const Headers &headers = {},
                                               std::stop_token stop = {}) const;

 private:
  explicit Client(Options options) : m_options(std::move(options)) {}
  struct Request;
  std::expected<Response, Error> perform(std::string_view url, const std::string *post_body, const Headers &headers,
                                         const BodyWriter *writer, std::stop_token stop = {}) const;
  Options m_options;
};

// The IANA reason phrase of a status ("Not Found"), or "" for an unregistered
// one.
std::string_view reason_phrase(long status);
// "404 Not Found"; a status without a registered phrase is the number alone.
std::string status_text(long status);
// The client's description of an error status (400-599) for a URL, as above.
std::string status_error(long status, std::string_view url);

}  // namespace base::http
