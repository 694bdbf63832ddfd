#pragma once
// Runs tests/engine/bundle/server.js as a child process for one test.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "node_process.h"

namespace test_support {

class NodeServer {
 public:
  // Serves <root>/site on `address` (a loopback IPv4 address); throws when
  // the server does not come up.
  explicit NodeServer(const std::filesystem::path& root, std::string address = "127.0.0.1")
      : m_process(QEL_BUNDLE_SERVER_JS, {root.string(), address}, "the test server"), m_address(std::move(address)) {}

  std::uint16_t port() const { return m_process.port(); }
  std::string origin() const { return "http://" + m_address + ":" + std::to_string(port()); }

  // Ends the server; its port then refuses connections.
  void stop() { m_process.stop(); }

 private:
  NodeProcess m_process;
  std::string m_address;
};

}  // namespace test_support
