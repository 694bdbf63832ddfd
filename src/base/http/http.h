#pragma once
// A blocking HTTP client over libcurl. Any thread; each request uses its own
// transfer handle, so one Client may serve several threads at once. Callers on
// the async runtime run requests on its blocking pool.
//
// Defaults: redirects are followed (at most 10, http and https only), the
// server's certificate is checked against the system's trust store, and the
// total time limit covers connecting, the response and the whole body.
//
// Error texts (stable):
//   error sending request for url (https://a.test/x): Could not resolve host: a.test
//   HTTP status client error (403 Forbidden) for url (https://a.test/x)
//   HTTP status server error (503 Service Unavailable) for url (https://a.test/x)
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base::http {

struct Options {
  // Connection, response and body together; 0 means no limit.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  std::string body;
};

class Client {
 public:
  // Fails when the HTTP library cannot be initialised.
  static Result<Client> create(Options options = {});

  // A GET request. Any status is a response; only a failed transfer
  // (connection, TLS, time limit, broken body) is an error.
  Result<Response> get(std::string_view url, const Headers& headers = {}) const;

 private:
  explicit Client(Options options) : m_options(options) {}
  Options m_options;
};

// The IANA reason phrase of a status ("Not Found"), or "" for an unregistered one.
std::string_view reason_phrase(long status);
// "404 Not Found"; a status without a registered phrase is the number alone.
std::string status_text(long status);
// The client's description of an error status (400-599) for a URL, as above.
std::string status_error(long status, std::string_view url);

}  // namespace base::http
