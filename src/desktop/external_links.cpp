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

// A field name as a mail client reads it: percent escapes decoded, lower case.
std::string field_name(std::string_view field) {
  const std::string_view name = field.substr(0, field.find('='));
  std::string decoded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && hex_digit(name[i + 1]) >= 0 && hex_digit(name[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_digit(name[i + 1]) * 16 + hex_digit(name[i + 2]));
      i += 2;
    } else {
      decoded += name[i];
    }
  }
  return base::text::ascii_lower(decoded);
}

bool is_mail_field(std::string_view field) {
  const std::string name = field_name(field);
  for (std::string_view known : kMailFields)
    if (name == known) return true;
  return false;
}

}  // namespace

std::string external_handoff(const base::url::Url& url) {
  const std::optional<std::string> query = url.query();
  if (url.scheme() != "mailto" || !query) return url.href();
  // The fields are kept as the serialisation writes them: a mail link's
  // query is percent-encoded, not form-encoded, so '+' stays a plus.
  std::string kept;
  std::string_view rest = *query;
  for (;;) {
    const std::size_t amp = rest.find('&');
    const std::string_view field = rest.substr(0, amp);
    if (!field.empty() && is_mail_field(field)) {
      if (!kept.empty()) kept += '&';
      kept += field;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  std::string text = "mailto:" + url.pathname();
  if (!kept.empty()) text += "?" + kept;
  if (const std::optional<std::string> fragment = url.fragment()) text += "#" + *fragment;
  // Pieces of a serialisation joined again serialise to themselves.
  if (auto reparsed = base::url::Url::parse(text)) return reparsed->href();
  return "mailto:" + url.pathname();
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
