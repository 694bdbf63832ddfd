#include "base/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace base::fs {

namespace {

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::atomic<unsigned long> g_temp_counter{0};

// Removes the temporary file unless the rename has taken it over.
class TempFile {
 public:
  explicit TempFile(std::string path) : m_path(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!m_path.empty()) ::unlink(m_path.c_str());
  }
  const std::string& path() const { return m_path; }
  void release() { m_path.clear(); }

 private:
  std::string m_path;
};

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, Durability durability) {
  std::error_code ec;
  std::filesystem::path target = path;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return fail(ec.message());
  }
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  const std::string name = target.filename().string();

  // The name is unique among this process's writers by the counter and among
  // processes by the pid; O_EXCL settles the rest (a stale leftover of a crash).
  Fd fd;
  std::string temp_path;
  for (int attempt = 0;; ++attempt) {
    temp_path =
        (dir / ("." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1))))
            .string();
    const int opened = open_retrying(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (opened >= 0) {
      fd.reset(opened);
      break;
    }
    if (errno != EEXIST || attempt >= 100) return fail(error_text(errno));
  }
  TempFile temp(temp_path);

  // Keep the permissions a user may have given the file being replaced.
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    (void)::fchmod(fd.get(), existing.st_mode & 07777);

  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (durability == Durability::Synced && ::fsync(fd.get()) != 0) return fail(error_text(errno));
  if (auto closed = fd.close(); !closed) return closed;
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail(error_text(errno));
  temp.release();
  if (durability == Durability::NotSynced) return ok();

  // Make the rename itself durable; the new content is in place either way.
  const int dir_fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return ok();
}

Status append_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(error_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  return fd.close();
}

namespace {

// Reads the descriptor to its end; with a limit, fails as soon as more than
// that many bytes have arrived (a file may grow while it is read).
Result<std::string> read_to_end(int fd, std::optional<std::size_t> limit, std::string out = {}) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error_text(errno));
    }
    if (n == 0) return out;
    if (limit && out.size() + static_cast<std::size_t>(n) > *limit)
      return fail("larger than " + std::to_string(*limit) + " bytes");
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (fd.get() < 0) return fail(error_text(errno));
  return read_to_end(fd.get(), std::nullopt);
}

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer that never comes.
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (fd.get() < 0) return fail(error_text(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return fail(error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return fail("larger than " + std::to_string(limit) + " bytes");
  std::string out;
  out.reserve(static_cast<std::size_t>(info.st_size));
  return read_to_end(fd.get(), limit, std::move(out));
}

std::optional<FileVersion> file_version(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  auto ns = [](const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileVersion{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size), ns(info.st_mtim), ns(info.st_ctim)};
}

namespace {

// A run of 1 to 19 decimal digits, nothing else.
bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process id of a temporary's name ".<name>.tmp-<pid>-<n>", or 0.
pid_t temporary_owner(std::string_view name) {
  if (!name.starts_with('.')) return 0;
  const std::size_t mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark == 0) return 0;
  std::string_view rest = name.substr(mark + 5);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return 0;
  const std::string_view pid = rest.substr(0, dash);
  const std::string_view counter = rest.substr(dash + 1);
  if (!all_digits(pid) || !all_digits(counter) || pid.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

}  // namespace

bool process_is_gone(pid_t pid) { return pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

void remove_stale_temporaries(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t owner = temporary_owner(it->path().filename().native());
    if (!process_is_gone(owner)) continue;
    std::error_code type_error;
    if (!it->is_regular_file(type_error) || it->is_symlink(type_error)) continue;
    (void)::unlink(it->path().c_str());
  }
}

Status create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.message());
  // An existing non-directory at the path is no directory to write into.
  if (!std::filesystem::is_directory(path, ec)) return fail(error_text(ENOTDIR));
  return ok();
}

}  // namespace base::fs
