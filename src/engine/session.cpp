// Keeping the engine told of the signed-in session: the main window's
// `session_token` cookie for the API address.
#include <chrono>
#include <future>
#include <memory>

#include "base/url/url.h"
#include "engine/engine.h"
#include "engine/threads.h"

namespace engine {

std::optional<std::string> Host::read_session_token() {
  auto url = base::url::Url::parse(api_url);
  if (!url) return std::nullopt;
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto token = answer->get_future();
  std::string href = url->href();
  // The cookie store lives on the main thread. The question is posted there
  // and the answer awaited outside the link, holding no engine lock, so that
  // the App can be released while an answer is still out: a question the
  // main loop drops unasked breaks its promise, and an answer that never
  // comes stops being waited for once the host ends.
  bool asked = app.with([&](platform::App& shell_app) {
    shell_app.post([&shell_app, answer, href] {
      auto window = shell_app.window(std::string(kMainWindowLabel));
      if (!window) {
        answer->set_value(std::nullopt);
        return;
      }
      window->webview().cookies_for_url(href, [answer](base::Result<std::vector<platform::Cookie>> cookies) {
        std::optional<std::string> found;
        if (cookies) {
          for (const auto& cookie : *cookies) {
            if (cookie.name != kSessionCookie) continue;
            if (!cookie.value.empty()) found = cookie.value;
            break;
          }
        }
        try {
          answer->set_value(std::move(found));
        } catch (const std::future_error&) {
        }
      });
    });
  });
  answer.reset();
  if (!asked) return std::nullopt;
  constexpr auto kEndingCheck = std::chrono::milliseconds(100);
  while (token.wait_for(kEndingCheck) != std::future_status::ready)
    if (ending.load()) return std::nullopt;
  try {
    return token.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the question or its answer was dropped
  }
}

void Host::sync_session(std::optional<std::uint64_t> launched) {
  std::optional<std::string> token = read_session_token();
  std::optional<std::uint64_t> target = launched;
  if (!target) {
    auto guard = running.lock();
    if (guard.poisoned() || !*guard) return;  // no engine: nothing sent, nothing remembered
    target = (*guard)->generation;
  }
  auto last = last_session.lock();
  if (last.poisoned()) return;
  bool changed = last->state == LastSession::State::NeverSent || last->generation != *target ||
                 (token ? last->state != LastSession::State::SentToken || last->token != *token
                        : last->state != LastSession::State::SentNone);
  if (!changed) return;
  if (!write_to(*target, session_message(token))) return;
  *last = token ? LastSession{LastSession::State::SentToken, *token, *target}
                : LastSession{LastSession::State::SentNone, {}, *target};
}

void Host::watch_session() {
  for (;;) {
    {
      std::unique_lock lock(session_signal.mutex);
      if (session_signal.poisoned) return;
      session_signal.changed.wait_for(lock, options.delays.session_period,
                                      [&] { return session_signal.value || ending.load(); });
      session_signal.value = false;
    }
    if (ending.load()) return;
    // A sync that throws is a sync that failed; the next period tries again.
    ignoring_exceptions([&] { sync_session(std::nullopt); });
  }
}

}  // namespace engine
