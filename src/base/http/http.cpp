#include "base/http/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/url/url.h"

namespace base::http {

namespace {

// libcurl is loaded when the first client is made, not with the program: the
// first request comes after the window is up, and libcurl with the TLS, SSH,
// LDAP and RTMP libraries it needs takes some 20 ms to load and relocate.
// By its soname, through the same search as a library the program links.
constexpr const char *kLibcurl = "libcurl.so.4";

struct Curl {
  CURLcode (*global_init)(long flags);
  CURL *(*easy_init)();
  CURLcode (*easy_setopt)(CURL *handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL *handle);
  CURLcode (*easy_getinfo)(CURL *handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL *handle);
  const char *(*easy_strerror)(CURLcode code);
  curl_slist *(*slist_append)(curl_slist *list, const char *text);
  void (*slist_free_all)(curl_slist *list);
  // From libssl, which libcurl loads.
  int (*init_ssl)(std::uint64_t options, const OPENSSL_INIT_SETTINGS *settings);
};

template <typename Function>
bool bind(void *library, Function &slot, const char *symbol) {
  slot = reinterpret_cast<Function>(::dlsym(library, symbol));
  return slot != nullptr;
}

// Loads libcurl and runs its global initialisation, once for the process
// (curl_global_init is not thread-safe and must run before any handle).
//
// OpenSSL is told not to tear itself down at exit: the engine host's threads
// are detached and may still be inside a request while the process ends, and
// an at-exit cleanup would free the thread-local state those threads release
// again when they finish (a double free during exit).
Result<Curl> load_curl() {
  // Never closed: the functions bound below stay valid for the process.
  void *library = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(std::string(kLibcurl) + " could not be loaded: " + ::dlerror());
  Curl curl{};
  const std::pair<bool, const char *> bound[] = {
      {bind(library, curl.global_init, "curl_global_init"), "curl_global_init"},
      {bind(library, curl.easy_init, "curl_easy_init"), "curl_easy_init"},
      {bind(library, curl.easy_setopt, "curl_easy_setopt"), "curl_easy_setopt"},
      {bind(library, curl.easy_perform, "curl_easy_perform"), "curl_easy_perform"},
      {bind(library, curl.easy_getinfo, "curl_easy_getinfo"), "curl_easy_getinfo"},
      {bind(library, curl.easy_cleanup, "curl_easy_cleanup"), "curl_easy_cleanup"},
      {bind(library, curl.easy_strerror, "curl_easy_strerror"), "curl_easy_strerror"},
      {bind(library, curl.slist_append, "curl_slist_append"), "curl_slist_append"},
      {bind(library, curl.slist_free_all, "curl_slist_free_all"), "curl_slist_free_all"},
      {bind(library, curl.init_ssl, "OPENSSL_init_ssl"), "OPENSSL_init_ssl"},
  };
  for (const auto &[found, symbol] : bound)
    if (!found) return fail(std::string(kLibcurl) + " has no " + symbol);
  curl.init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(curl.easy_strerror(code));
  return curl;
}

const Result<Curl> &curl_library() {
  static const Result<Curl> loaded = load_curl();
  return loaded;
}

// Only reached through a client, which exists only once the library loaded.
const Curl &curl() { return *curl_library(); }

struct EasyDeleter {
  void operator()(CURL *handle) const { curl().easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist *list) const { curl().slist_free_all(list); }
};

// Where a response body goes: memory (bounded) or the caller's writer. A
// redirect's body is read and dropped.
struct BodySink {
  std::string *body;
  const BodyWriter *writer;  // null: into body
  std::uint64_t limit;       // 0: none
  std::uint64_t received = 0;
  bool discard = false;
  bool over_limit = false;
  // The current response's status line, and whether all its headers are in.
  long status = 0;
  bool headers_done = false;
  // The current response's first Location header, as the server wrote it.
  std::optional<std::string> location;
  std::string writer_error;
};

std::size_t take_body(char *data, std::size_t size, std::size_t count, void *user) noexcept {
  auto *sink = static_cast<BodySink *>(user);
  const std::size_t bytes = size * count;
  if (sink->discard) return bytes;
  if (sink->limit != 0 && sink->received + bytes > sink->limit) {
    sink->over_limit = true;
    return 0;  // curl then ends the transfer with a write error
  }
  sink->received += bytes;
  try {
    if (!sink->writer) {
      sink->body->append(data, bytes);
    } else if (auto written = (*sink->writer)(std::string_view(data, bytes)); !written) {
      sink->writer_error = written.error();
      return 0;
    }
  } catch (const std::exception &e) {
    sink->writer_error = e.what();
    return 0;
  } catch (...) {
    sink->writer_error = "the body could not be stored";
    return 0;
  }
  return bytes;
}

std::string sending_error(std::string_view url, std::string_view detail) {
  std::string text = "error sending request for url (";
  text += url;
  text += "): ";
  text += detail;
  return text;
}

std::unexpected<Error> send_failure(std::string message) {
  return std::unexpected(Error{Error::Kind::Send, 0, std::move(message)});
}

std::unexpected<Error> body_failure(long status, std::string message) {
  return std::unexpected(Error{Error::Kind::Body, status, std::move(message)});
}

Result<Response> message_only(std::expected<Response, Error> outcome) {
  if (!outcome) return fail(std::move(outcome.error().message));
  return std::move(*outcome);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const url::Url &a, const url::Url &b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.effective_port() == b.effective_port();
}

bool names_header(std::string_view name, std::string_view wanted) {
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i]) return false;
  return true;
}

// The value of a header line when it is the named field, without the white
// space around it and the line's end; none for another field.
std::optional<std::string_view> header_value(std::string_view line, std::string_view wanted) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !names_header(line.substr(0, colon), wanted)) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::string_view();
  value.remove_prefix(first);
  value.remove_suffix(value.size() - value.find_last_not_of(" \t\r\n") - 1);
  return value;
}

// What libcurl is told to fetch: the parsed URL as it serialises, without the
// fragment (never sent). Never the caller's or the server's own text: libcurl
// reads some addresses differently (a backslash in the authority, say), and
// then the host it connects to would not be the one the policy judged.
std::string fetched_address(const url::Url &url) {
  std::string href = url.href();
  if (const auto fragment = url.fragment()) href.resize(href.size() - fragment->size() - 1);
  return href;
}

constexpr int kMaxRedirects = 10;

constexpr std::string_view kStopped = "the request was stopped";

// The sockets of one transfer, so that a stop requested from another thread
// can end it at once: shutting a socket down wakes the transfer's wait on it,
// whether it is connecting or waiting for the response. A socket is known
// here from its opening until its closing, and one opened after the stop is
// refused.
struct Sockets {
  std::mutex mutex;
  std::vector<curl_socket_t> open;
  std::atomic<bool> stopped{false};
};

curl_socket_t open_socket(void *user, curlsocktype, curl_sockaddr *address) noexcept {
  auto *sockets = static_cast<Sockets *>(user);
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  std::lock_guard lock(sockets->mutex);
  try {
    if (!sockets->stopped) {
      sockets->open.push_back(fd);
      return fd;
    }
  } catch (...) {
    // Out of memory: the socket is not opened.
  }
  ::close(fd);
  return CURL_SOCKET_BAD;
}

int close_socket(void *user, curl_socket_t fd) noexcept {
  auto *sockets = static_cast<Sockets *>(user);
  {
    std::lock_guard lock(sockets->mutex);
    std::erase(sockets->open, fd);
  }
  return ::close(fd);
}

// Looked at by libcurl at least once a second, in phases without a socket too.
int check_stopped(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<Sockets *>(user)->stopped ? 1 : 0;
}

struct StopTransfer {
  Sockets *sockets;
  void operator()() const noexcept {
    std::lock_guard lock(sockets->mutex);
    sockets->stopped = true;
    for (const curl_socket_t fd : sockets->open) ::shutdown(fd, SHUT_RDWR);
  }
};

}  // namespace

Result<Client> Client::create(Options options) {
  if (const auto &loaded = curl_library(); !loaded)
    return fail("the HTTP client could not be initialised: " + loaded.error());
  return Client(std::move(options));
}

Result<Response> Client::get(std::string_view url, const Headers &headers) const {
  return message_only(perform(url, nullptr, headers, nullptr));
}

Result<Response> Client::get(std::string_view url, const Headers &headers, const BodyWriter &writer) const {
  return message_only(perform(url, nullptr, headers, &writer));
}

Result<Response> Client::post(std::string_view url, std::string_view body, const Headers &headers,
                              std::stop_token stop) const {
  return message_only(post_detailed(url, body, headers, std::move(stop)));
}

std::expected<Response, Error> Client::post_detailed(std::string_view url, std::string_view body,
                                                     const Headers &headers, std::stop_token stop) const {
  const std::string owned(body);
  return perform(url, &owned, headers, nullptr, std::move(stop));
}

std::expected<Response, Error> Client::perform(std::string_view url, const std::string *post_body,
                                               const Headers &headers, const BodyWriter *writer,
                                               std::stop_token stop) const {
  const Curl &lib = curl();
  const std::string first_url(url);
  auto first = url::Url::parse(first_url);
  if (!first || (first->scheme() != "http" && first->scheme() != "https"))
    return send_failure(sending_error(url, "not an http or https address"));
  if (m_options.redirects == Redirects::HttpsOnly && first->scheme() != "https")
    return send_failure(sending_error(url, "the address is not https"));
  if (stop.stop_requested()) return send_failure(sending_error(url, kStopped));

  // Made before the transfer, which closes its sockets through it when it is
  // cleaned up, and ended after it.
  Sockets sockets;
  std::unique_ptr<CURL, EasyDeleter> easy(lib.easy_init());
  if (!easy) return send_failure(sending_error(url, "the HTTP client could not create a transfer"));
  CURL *h = easy.get();
  std::optional<std::stop_callback<StopTransfer>> on_stop;
  if (stop.stop_possible()) {
    lib.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    lib.easy_setopt(h, CURLOPT_OPENSOCKETDATA, &sockets);
    lib.easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
    lib.easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &sockets);
    lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_stopped);
    lib.easy_setopt(h, CURLOPT_XFERINFODATA, &sockets);
    lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    on_stop.emplace(stop, StopTransfer{&sockets});
  }

  auto header_list_for = [&](bool other_origin) -> Result<std::unique_ptr<curl_slist, ListDeleter>> {
    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const auto &[name, value] : headers) {
      // Credentials meant for the first origin stay there.
      if (other_origin && (names_header(name, "authorization") || names_header(name, "cookie"))) continue;
      const std::string line = name + ": " + value;
      curl_slist *grown = lib.slist_append(list.get(), line.c_str());
      if (!grown) return fail(sending_error(url, "out of memory"));
      (void)list.release();
      list.reset(grown);
    }
    return list;
  };

  Response response;
  char error_buffer[CURL_ERROR_SIZE] = {};
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, m_options.redirects == Redirects::HttpsOnly ? "https" : "http,https");
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = m_options.ca_file.string();
  if (!ca_file.empty()) lib.easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  BodySink sink{&response.body, writer, m_options.max_body_bytes};
  if (sink.limit != 0) lib.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  // Signals cannot carry time-outs across threads; the threaded resolver keeps
  // them honest.
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.total_timeout.count()));
  lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_timeout.count()));
  if (m_options.low_speed_bytes != 0) {
    lib.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(m_options.low_speed_bytes));
    lib.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_options.low_speed_time.count()));
  }
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &take_body);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // A proxy's answer to CONNECT is not the response: it must not count as the
  // status having come.
  lib.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Whether a redirect's body is dropped is known only once its headers are
  // in: the status line decides before the first body byte. An interim 1xx
  // response is followed by the real status line.
  auto on_header = +[](char *data, std::size_t size, std::size_t count, void *user) noexcept -> std::size_t {
    auto *sink = static_cast<BodySink *>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      const auto space = line.find(' ');
      long status = 0;
      if (space != std::string_view::npos)
        for (std::size_t i = space + 1; i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
          status = status * 10 + (line[i] - '0');
      sink->discard = is_redirect(status);
      sink->status = status;
      sink->headers_done = false;
      sink->location.reset();
    } else if (line == "\r\n" || line == "\n") {
      sink->headers_done = sink->status >= 200;
    } else if (auto value = header_value(line, "location"); value && !sink->location) {
      try {
        sink->location.emplace(*value);
      } catch (...) {
        return 0;  // out of memory: the transfer fails
      }
    }
    return size * count;
  };
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &sink);

  url::Url current = *first;
  // How errors name the address: the caller's text, then each redirect's.
  std::string current_url = first_url;
  bool as_post = post_body != nullptr;
  for (int hop = 0;; ++hop) {
    auto header_list = header_list_for(!same_origin(current, *first));
    if (!header_list) return send_failure(header_list.error());
    const std::string fetched = fetched_address(current);
    lib.easy_setopt(h, CURLOPT_URL, fetched.c_str());
    if (as_post) {
      lib.easy_setopt(h, CURLOPT_POST, 1L);
      lib.easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
      lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    } else {
      lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    lib.easy_setopt(h, CURLOPT_HTTPHEADER, header_list->get());
    error_buffer[0] = '\0';
    sink.discard = false;
    sink.status = 0;
    sink.headers_done = false;
    sink.location.reset();

    const CURLcode code = lib.easy_perform(h);
    if (code != CURLE_OK && stop.stop_requested()) return send_failure(sending_error(current_url, kStopped));
    // A length announced past the limit fails while the headers are read, so
    // the status line is what tells that the response came.
    if (sink.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
      std::string message = "error reading response body for url (" + current_url + "): the body is larger than " +
                            std::to_string(sink.limit) + " bytes";
      if (sink.status < 200) return send_failure(std::move(message));
      return body_failure(sink.status, std::move(message));
    }
    if (!sink.writer_error.empty())
      return body_failure(sink.status,
                          "error reading response body for url (" + current_url + "): " + sink.writer_error);
    if (code != CURLE_OK) {
      const std::string_view detail =
          error_buffer[0] != '\0' ? std::string_view(error_buffer) : std::string_view(lib.easy_strerror(code));
      if (sink.headers_done) return body_failure(sink.status, sending_error(current_url, detail));
      return send_failure(sending_error(current_url, detail));
    }
    lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    if (!is_redirect(response.status) || !sink.location || sink.location->empty()) return response;

    // The Location is read against the address fetched, by the same parser
    // that judges it, and the result is what the next hop fetches.
    auto next = url::Url::parse(*sink.location, &current);
    const std::string next_url = next ? next->href() : *sink.location;
    if (!next || (next->scheme() != "http" && next->scheme() != "https"))
      return send_failure(
          sending_error(current_url, "redirected to " + next_url + ", which is not an http or https address"));
    switch (m_options.redirects) {
      case Redirects::Any:
        break;
      case Redirects::HttpsOnly:
        if (next->scheme() != "https")
          return send_failure(sending_error(current_url, "redirected to " + next_url + ", which is not https"));
        break;
      case Redirects::SameOrigin:
        // Not followed: the redirect itself is the answer.
        if (!same_origin(*next, *first)) return response;
        break;
    }
    if (hop + 1 > kMaxRedirects)
      return send_failure(sending_error(first_url, "more than " + std::to_string(kMaxRedirects) + " redirects"));
    // A 303 always, and a 301 or 302 after a POST, go on as a GET, as browsers do.
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && as_post)) as_post = false;
    current = std::move(*next);
    current_url = next_url;
  }
}

namespace {

struct Phrase {
  long status;
  std::string_view text;
};

// The IANA HTTP Status Code Registry. HTTP/2 and HTTP/3 carry no reason
// phrase, so the texts come from here rather than from the response.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view reason_phrase(long status) {
  for (const Phrase &phrase : kPhrases) {
    if (phrase.status == status) return phrase.text;
  }
  return "";
}

std::string status_text(long status) {
  std::string text = std::to_string(status);
  if (const std::string_view phrase = reason_phrase(status); !phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

std::string status_error(long status, std::string_view url) {
  std::string text = "HTTP status ";
  text += status >= 500 ? "server error (" : "client error (";
  text += status_text(status);
  text += ") for url (";
  text += url;
  text += ')';
  return text;
}

}  // namespace base::http
