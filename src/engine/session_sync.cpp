#include "engine/session_sync.h"

#include <utility>

#include "base/url/url.h"
#include "context/values.h"
#include "engine/failures.h"

namespace engine::detail {

SessionSync::SessionSync(base::runtime::Runtime& runtime, platform::AppLink& app, Channel& channel, std::string api_url,
                         Millis period)
    : m_runtime(runtime), m_app(app), m_channel(channel), m_api_url(std::move(api_url)), m_period(period) {}

asio::awaitable<std::optional<std::string>> SessionSync::read_token() {
  auto url = base::url::Url::parse(m_api_url);
  if (!url) co_return std::nullopt;
  auto answer = std::make_shared<Answer>();
  {
    std::lock_guard lock(m_questions_mutex);
    if (m_ended) co_return std::nullopt;
    std::erase_if(m_questions, [](const auto& question) { return question.expired(); });
    m_questions.push_back(answer);
  }
  // Closes the answer's signal when the question, or the cookie store's
  // callback, is dropped without an answer (the main loop has ended).
  struct Unanswered {
    explicit Unanswered(std::shared_ptr<Answer> given) : answer(std::move(given)) {}
    Unanswered(const Unanswered&) = delete;
    Unanswered& operator=(const Unanswered&) = delete;
    std::shared_ptr<Answer> answer;
    ~Unanswered() {
      if (answer) answer->given.close();
    }
    void give(std::optional<std::string> token) {
      if (!answer) return;
      {
        std::lock_guard lock(answer->mutex);
        answer->token = std::move(token);
      }
      answer->given.set();
      answer.reset();
    }
  };
  std::string href = url->href();
  // The cookie store lives on the main thread. The question is posted there
  // and its answer awaited outside the link, holding no engine lock, so that
  // the App can be released while an answer is still out.
  auto ask = [&](platform::App& app) {
    auto pending = std::make_shared<Unanswered>(answer);
    app.post([&app, pending, href] {
      auto window = app.window(std::string(context::kMainWindowLabel));
      if (!window) {
        pending->give(std::nullopt);
        return;
      }
      window->webview().cookies_for_url(href, [pending](base::Result<std::vector<platform::Cookie>> cookies) {
        std::optional<std::string> found;
        if (cookies) {
          for (const auto& cookie : *cookies) {
            if (cookie.name != kSessionCookie) continue;
            if (!cookie.value.empty()) found = cookie.value;
            break;
          }
        }
        pending->give(std::move(found));
      });
    });
  };
  if (!m_app.with(ask)) co_return std::nullopt;
  base::runtime::Signal::Woken woken = co_await answer->given.wait();
  if (woken != base::runtime::Signal::Woken::Set) co_return std::nullopt;
  std::lock_guard lock(answer->mutex);
  co_return answer->token;
}

asio::awaitable<void> SessionSync::sync(std::optional<std::uint64_t> launched) {
  std::optional<std::string> token = co_await read_token();
  // The check and the write under one lock, on the blocking pool: the write
  // may wait for the engine to take its input.
  auto tell = [this, launched, &token] {
    std::optional<std::uint64_t> target = launched;
    if (!target) {
      auto attached = m_channel.attached();
      if (!attached || !*attached) return;  // no engine: nothing sent, nothing remembered
      target = **attached;
    }
    auto last = m_last.lock();
    if (last.poisoned()) return;
    bool changed = last->state == Told::Nothing || last->generation != *target ||
                   (token ? last->state != Told::Token || last->token != *token : last->state != Told::NoSession);
    if (!changed) return;
    if (!m_channel.write(*target, session_message(token))) return;
    *last = token ? Last{Told::Token, *token, *target} : Last{Told::NoSession, {}, *target};
  };
  (void)co_await m_runtime.blocking(std::move(tell));
}

asio::awaitable<void> SessionSync::watch() {
  for (;;) {
    base::runtime::Signal::Woken woken = co_await m_wake.wait_for(m_period);
    if (woken == base::runtime::Signal::Woken::Closed) co_return;
    // A sync that throws is a sync that failed; the next period tries again.
    try {
      co_await sync(std::nullopt);
    } catch (...) {
    }
  }
}

void SessionSync::forget() {
  auto last = m_last.lock();
  if (!last.poisoned()) *last = Last{};
}

void SessionSync::end() {
  m_wake.close();
  std::vector<std::shared_ptr<Answer>> out;
  {
    std::lock_guard lock(m_questions_mutex);
    m_ended = true;
    for (auto& question : m_questions)
      if (auto answer = question.lock()) out.push_back(std::move(answer));
    m_questions.clear();
  }
  for (auto& answer : out) answer->given.close();
}

SessionSync::Told SessionSync::told() {
  auto last = m_last.lock();
  return last->state;
}

}  // namespace engine::detail
