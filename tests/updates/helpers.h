#pragma once
// What the updater tests build at test time with real tools: a temporary
// directory, gzip-compressed tar archives (also hostile ones), minisign key
// pairs and signatures from the minisign tool, a certificate authority and a
// server certificate from the openssl tool, an HTTPS update server (and a
// plain http one), and a host that takes connections and never answers.
#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "files.h"
#include "node_process.h"

namespace update_test {

namespace fs = std::filesystem;

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Runs a command line built by the test from its own temporary paths.
inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Every file, directory and link under a directory, with file contents and
// link targets: "d sub", "f sub/a=text", "l sub/b->a".
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      out.push_back("l " + rel + "->" + fs::read_symlink(it->path()).string());
    else if (it->is_directory())
      out.push_back("d " + rel);
    else
      out.push_back("f " + rel + "=" + read_text(it->path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Entry {
  enum class Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string content;  // a file's bytes, or a link's target
  unsigned mode = 0644;
};

inline void write_entry(archive* writer, const Entry& e) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, e.path.c_str());
  archive_entry_set_perm(entry, e.mode);
  switch (e.kind) {
    case Entry::Kind::File:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
      break;
    case Entry::Kind::Dir:
      archive_entry_set_filetype(entry, AE_IFDIR);
      break;
    case Entry::Kind::Symlink:
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      break;
    case Entry::Kind::Hardlink:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.content.c_str());
      break;
    case Entry::Kind::CharDevice:
      archive_entry_set_filetype(entry, AE_IFCHR);
      archive_entry_set_rdev(entry, makedev(1, 3));
      break;
    case Entry::Kind::Fifo:
      archive_entry_set_filetype(entry, AE_IFIFO);
      break;
  }
  archive_write_header(writer, entry);
  if (e.kind == Entry::Kind::File) archive_write_data(writer, e.content.data(), e.content.size());
  archive_entry_free(entry);
}

// A .tar.gz of `count` entries, entry i made by make(i) as it is written, so
// that an archive far larger than the test's memory holds can be built.
template <class Make>
std::string tar_gz_of(std::size_t count, Make make) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_set_bytes_in_last_block(writer, 1);
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (std::size_t i = 0; i < count; ++i) write_entry(writer, make(i));
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// A .tar.gz holding exactly these entries, in order, with their names as given.
inline std::string tar_gz(const std::vector<Entry>& entries) {
  return tar_gz_of(entries.size(), [&](std::size_t i) -> const Entry& { return entries[i]; });
}

inline Entry file(std::string path, std::string content, unsigned mode = 0644) {
  return {std::move(path), Entry::Kind::File, std::move(content), mode};
}
inline Entry folder(std::string path) { return {std::move(path), Entry::Kind::Dir, {}, 0755}; }
inline Entry symlink_entry(std::string path, std::string target) {
  return {std::move(path), Entry::Kind::Symlink, std::move(target), 0777};
}
inline Entry hardlink_entry(std::string path, std::string target) {
  return {std::move(path), Entry::Kind::Hardlink, std::move(target), 0644};
}

// A minisign key pair made by the minisign tool, without a password.
class Minisign {
 public:
  explicit Minisign(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir);
    run("minisign -G -W -f -p " + pub().string() + " -s " + key().string());
  }
  fs::path pub() const { return m_dir / "key.pub"; }
  fs::path key() const { return m_dir / "key.sec"; }
  // The public-key file's text, Base64-encoded as the updater's settings carry it.
  std::string public_key_base64() const { return base::crypto::base64_encode(read_text(pub())); }

  enum class Form { Prehashed, Legacy };
  // The signature file's text for the bytes, for the release `version`: its
  // trusted comment carries minisign's fields and version:<version>, as
  // scripts/make-release signs.
  std::string sign(const std::string& bytes, const std::string& version, Form form = Form::Prehashed) const {
    return sign_with_comment(bytes, "timestamp:1\tfile:package.tar.gz\thashed\tversion:" + version, form);
  }
  std::string sign_base64(const std::string& bytes, const std::string& version, Form form = Form::Prehashed) const {
    return base::crypto::base64_encode(sign(bytes, version, form));
  }
  // The same with a trusted comment of the test's own, a version field in it or not.
  std::string sign_with_comment(const std::string& bytes, const std::string& trusted_comment,
                                Form form = Form::Prehashed) const {
    auto data = m_dir / "to-sign";
    write_text(data, bytes);
    run("minisign -S " + std::string(form == Form::Legacy ? "-l " : "") + "-s " + key().string() + " -m " +
        data.string() + " -x " + (m_dir / "to-sign.minisig").string() + " -t '" + trusted_comment + "'");
    return read_text(m_dir / "to-sign.minisig");
  }
  std::string sign_base64_with_comment(const std::string& bytes, const std::string& trusted_comment) const {
    return base::crypto::base64_encode(sign_with_comment(bytes, trusted_comment));
  }

 private:
  fs::path m_dir;
};

// A certificate authority and a certificate for 127.0.0.1 signed by it.
struct TestCertificates {
  explicit TestCertificates(const fs::path& dir)
      : ca(dir / "ca.pem"), key(dir / "server.key"), cert(dir / "server.pem") {
    fs::create_directories(dir);
    const std::string d = dir.string();
    write_text(dir / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=qel-test-ca"
        " -keyout " +
        d + "/ca.key -out " + ca.string());
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
        key.string() + " -out " + d + "/server.csr");
    run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + ca.string() + " -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + cert.string());
  }
  fs::path ca, key, cert;
};

// tests/updates/update_server.js as a child process: over https with the
// certificates, over plain http without.
class UpdateServer {
 public:
  UpdateServer(const fs::path& root, const TestCertificates& certs)
      : UpdateServer(root, {certs.key.string(), certs.cert.string()}) {}
  explicit UpdateServer(const fs::path& root) : UpdateServer(root, std::vector<std::string>{}) {}
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string origin() const {
    return (m_tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(m_process->port());
  }
  void route(const std::string& path, int status, const std::string& body) {
    m_routes[path] = {{"status", status}, {"body", body}};
    write_text(m_root / "routes.json", m_routes.dump());
  }
  void redirect(const std::string& path, int status, const std::string& location) {
    m_routes[path] = {{"status", status}, {"location", location}};
    write_text(m_root / "routes.json", m_routes.dump());
  }
  // Takes the request and never answers it.
  void stall(const std::string& path) {
    m_routes[path] = {{"stall", true}};
    write_text(m_root / "routes.json", m_routes.dump());
  }
  void route_file(const std::string& path, const std::string& bytes) {
    auto name = "file-" + std::to_string(m_routes.size());
    write_text(m_root / name, bytes);
    m_routes[path] = {{"status", 200}, {"file", name}};
    write_text(m_root / "routes.json", m_routes.dump());
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_text(m_root / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  void stop() { m_process->stop(); }

 private:
  UpdateServer(const fs::path& root, std::vector<std::string> tls) : m_root(root), m_tls(!tls.empty()) {
    fs::create_directories(root);
    write_text(root / "routes.json", "{}");
    tls.insert(tls.begin(), root.string());
    m_process = std::make_unique<test_support::NodeProcess>(QEL_UPDATE_SERVER_JS, tls, "the update server");
  }

  fs::path m_root;
  bool m_tls;
  std::unique_ptr<test_support::NodeProcess> m_process;
  nlohmann::json m_routes = nlohmann::json::object();
};

// A port on 127.0.0.1 that takes connections (the system completes them for a
// listening socket) and never answers, not even the TLS handshake. Closing it
// resets every connection it holds.
class SilentHost {
 public:
  SilentHost() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_fd, 64) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
  }
  ~SilentHost() { close(); }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

// A child process that waits until this object ends it: a process id that
// is alive for as long as the test needs.
class LiveProcess {
 public:
  LiveProcess() : m_pid(::fork()) {
    if (m_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      for (;;) ::pause();
    }
    if (m_pid < 0) throw std::runtime_error("fork failed");
  }
  ~LiveProcess() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid;
};

// The id of a process that has ended (and been waited for).
inline pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// What an install or a download cut short by a kill leaves in `parent`: a
// directory named "<stem>-<pid>-XXXXXX" holding a file. Its path.
inline fs::path leftover(const fs::path& parent, const std::string& stem, pid_t pid) {
  const fs::path dir = parent / (stem + "-" + std::to_string(pid) + "-Ab3dE9");
  write_text(dir / "qelora-desktop" / "half-written", "x");
  return dir;
}

// Runs `work` on a thread of its own and gives its result, or nullopt when it
// has not finished by the deadline. In that case `unblock` runs (closing what
// the work waits on) and the thread is waited for, so none outlives the test.
template <class F>
auto finishes_within(std::chrono::seconds deadline, F work, const std::function<void()>& unblock)
    -> std::optional<decltype(work())> {
  auto running = std::async(std::launch::async, std::move(work));
  if (running.wait_for(deadline) == std::future_status::ready) return running.get();
  unblock();
  running.wait();
  return std::nullopt;
}

}  // namespace update_test
