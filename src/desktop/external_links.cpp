#include "desktop/external_links.h"

#include <array>
#include <iterator>

#include "base/text.h"

namespace desktop {

base::Status validate_external_target(const base::url::Url& url) {
  std::string_view scheme = url.scheme();
  if (scheme == "http" || scheme == "https") {
    auto host = url.host_string();
    if (!host || host->empty()) return base::fail("Desktop external URLs must include a host");
    if (!url.username().empty() || !url.password().empty())
      return base::fail("Desktop external URLs must not include credentials");
    return base::ok();
  }
  if (scheme == "mailto") return base::ok();
  return base::fail("Desktop external URLs must use HTTP, HTTPS, or mailto");
}

namespace {

constexpr std::array<std::string_view, 5> kMailFields = {"to", "cc", "bcc", "subject", "body"};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded, once; a '%' without two hex digits stays as it is.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// What a rebuilt mail link writes as it is: letters, digits and the marks no
// mail client reads as a link's structure. '?', '#', '&', ';', '=', '%', '/',
// spaces, controls and every byte past ASCII are escaped. A '+' is kept in an
// address, where it is common and never a space, and escaped in a field,
// where a client that reads the query as a form would make it one.
bool written_as_is(char c, bool in_address) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case ':':
    case '@':
      return true;
    case '+':
      return in_address;
    default:
      return false;
  }
}

std::string encoded(std::string_view text, bool in_address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (written_as_is(c, in_address)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

bool is_mail_field(std::string_view name) {
  for (std::string_view known : kMailFields)
    if (name == known) return true;
  return false;
}

}  // namespace

base::Result<std::string> external_handoff(const base::url::Url& url) {
  if (url.scheme() != "mailto") return url.href();
  // The recipients are the link's path. Written with a host (mailto://h/…)
  // they are read one way here and another by each mail client, and a path
  // that starts with "//" would become a host when written again.
  if (url.host_string()) return base::fail("Desktop mail links must not name a host");
  const std::string address = decoded(url.pathname());
  if (address.find_first_of("/?#&\r\n") != std::string::npos)
    return base::fail("Desktop mail link addresses must not hold /, ?, #, & or line breaks");
  std::string text = "mailto:" + encoded(address, true);
  const std::optional<std::string> query = url.query();
  std::string_view rest = query ? std::string_view(*query) : std::string_view();
  char separator = '?';
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
    const std::size_t equals = field.find('=');
    const std::string name = base::text::ascii_lower(decoded(field.substr(0, equals)));
    if (!is_mail_field(name)) continue;
    std::string value = equals == std::string_view::npos ? std::string() : decoded(field.substr(equals + 1));
    // A line break would start another header; only the body has lines.
    if (name != "body") std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
    text += separator;
    text += name;
    text += '=';
    text += encoded(value, false);
    separator = '&';
  }
  return text;
}

bool ExternalOpenThrottle::admit(const std::string& url, Clock::time_point now) {
  for (auto it = m_admitted.begin(); it != m_admitted.end();)
    it = now - it->second >= m_interval ? m_admitted.erase(it) : std::next(it);
  // Whatever is left was admitted within the interval.
  return m_admitted.try_emplace(url, now).second;
}

bool ExternalOpenThrottle::admit_unasked(const std::string& url, Clock::time_point now) {
  if (m_last_unasked && now - *m_last_unasked < kUnaskedOpenInterval) return false;
  if (!admit(url, now)) return false;
  m_last_unasked = now;
  return true;
}

void ExternalOpenThrottle::note_input(const platform::UserInput& input) {
  if (m_input && m_input->at == input.at) {
    m_input->target = input.target;
    return;
  }
  // A report of a press older than the last one changes nothing.
  if (m_input && input.at < m_input->at) return;
  m_input = input;
  m_input_spent = false;
}

std::optional<HeldBack> ExternalOpenThrottle::open(const std::string& url, Clock::time_point now,
                                                   WithoutInput without) {
  const bool allowed = m_input && !m_input_spent && m_input->target == platform::UserInput::Target::Page &&
                       now >= m_input->at && now - m_input->at < kInputOpeningWindow;
  if (allowed) {
    // Held back for its address, it opens nothing and spends nothing.
    if (!admit(url, now)) return HeldBack::SameAddress;
    m_input_spent = true;
    return std::nullopt;
  }
  if (without == WithoutInput::OpensNothing) return HeldBack::NoInput;
  const bool unasked_lately = m_last_unasked && now - *m_last_unasked < kUnaskedOpenInterval;
  if (admit_unasked(url, now)) return std::nullopt;
  return unasked_lately ? HeldBack::NoInput : HeldBack::SameAddress;
}

}  // namespace desktop
