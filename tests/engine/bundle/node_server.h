#pragma once
// Runs tests/engine/bundle/server.js as a child process for one test.
#include <cstdint>
#include <filesystem>
#include <string>

#include "node_process.h"

namespace test_support {

class NodeServer {
 public:
  // Serves <root>/site; throws when the server does not come up.
  explicit NodeServer(const std::filesystem::path& root)
      : m_process(QEL_BUNDLE_SERVER_JS, {root.string()}, "the test server") {}

  std::uint16_t port() const { return m_process.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Ends the server; its port then refuses connections.
  void stop() { m_process.stop(); }

 private:
  NodeProcess m_process;
};

}  // namespace test_support
