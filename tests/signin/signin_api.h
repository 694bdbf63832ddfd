#pragma once
// Runs signin_api.js, a scripted sign-in API on a loopback address (127.0.0.1
// unless told), for one test, and reads back the requests it saw.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files.h"
#include "node_process.h"

namespace shell_test {

struct ApiRequest {
  double at = 0;  // milliseconds on the server's monotonic clock
  std::string method;
  std::string path;
  std::string query;
  nlohmann::json headers;
  std::string body;
};

class SignInApi {
 public:
  explicit SignInApi(std::string address = "127.0.0.1") : m_address(std::move(address)) {
    m_process = std::make_unique<test_support::NodeProcess>(
        QEL_SIGNIN_API_JS, std::vector<std::string>{m_dir.string(), m_address}, "the sign-in API");
  }
  SignInApi(const SignInApi&) = delete;
  SignInApi& operator=(const SignInApi&) = delete;
  ~SignInApi() { m_process.reset(); }

  std::uint16_t port() const { return m_process->port(); }
  std::string origin() const { return "http://" + m_address + ":" + std::to_string(port()); }

  // Replaces the script whole (atomically, so a request never reads half of it).
  void script(const nlohmann::json& script) {
    auto temp = m_dir / "script.json.tmp";
    std::ofstream(temp) << script.dump();
    std::filesystem::rename(temp, m_dir / "script.json");
  }

  std::vector<ApiRequest> requests() const {
    std::vector<ApiRequest> out;
    std::ifstream in(m_dir / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      out.push_back({j["at"], j["method"], j["path"], j["query"], j["headers"], j["body"]});
    }
    return out;
  }

  // The poll requests for one login code.
  std::vector<ApiRequest> polls(const std::string& code) const {
    std::vector<ApiRequest> out;
    for (auto& r : requests()) {
      if (r.path != "/auth/desktop-login/poll") continue;
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_discarded() && body.value("login_code", "") == code) out.push_back(r);
    }
    return out;
  }

  // Waits until `done` holds, for at most `timeout`; returns whether it did.
  static bool wait_until(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bool wait_for_polls(const std::string& code, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until([&] { return polls(code).size() >= count; }, timeout);
  }

 private:
  std::string m_address;
  const test_support::TempDir m_temp;
  const std::filesystem::path m_dir = m_temp.path();
  std::unique_ptr<test_support::NodeProcess> m_process;
};

}  // namespace shell_test
