#include "updates/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/process/process.h"
#include "context/values.h"
#include "updates/minisign.h"
#include "updates/swap.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A link resolved through more links than this is taken as a loop, as the
// kernel does (its limit for one lookup is 40).
constexpr int kMaxLinkHops = 40;

std::string errno_text(int error) { return std::strerror(error); }

// libarchive's description of its last failure. It has none for some
// failures (a gzip stream without its trailer, for one).
std::string archive_error(archive* handle) {
  const char* text = archive_error_string(handle);
  if (text && *text) return text;
  return "the archive library gave no reason";
}

base::Result<ReadArchive> open_archive(std::string_view bytes) {
  ReadArchive reader(archive_read_new(), &archive_read_free);
  if (!reader) return base::fail("the archive reader is unavailable");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return base::fail("the package is not a gzip-compressed tar archive: " + archive_error(reader.get()));
  return reader;
}

std::string damaged(archive* reader) { return "the package archive is damaged: " + archive_error(reader); }

// Splits a path on "/", dropping empty and "." components.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t from = 0, std::size_t to = std::string::npos) {
  std::string out;
  for (std::size_t i = from; i < parts.size() && i < to; ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

std::string refused(std::string_view name, std::string_view why) {
  return "the package entry \"" + std::string(name) + "\" " + std::string(why);
}

// The entry's path inside the new directory: everything after the first
// component, which must be `top`. Empty for the top directory itself.
base::Result<std::string> inner_path(std::string_view name, std::string_view top) {
  if (name.empty()) return base::fail(refused(name, "has no name"));
  if (name.front() == '/') return base::fail(refused(name, "has an absolute path"));
  auto parts = components(name);
  for (const auto& part : parts)
    if (part == "..") return base::fail(refused(name, "leads out of the new directory"));
  if (parts.empty() || parts.front() != top)
    return base::fail(refused(name, "is not under the package's top directory \"" + std::string(top) + "/\""));
  return join(parts, 1);
}

// One path of the tree the package makes.
struct Node {
  enum class Kind { Dir, File, Symlink };
  Kind kind = Kind::Dir;
  // File: the entry whose data it holds; the files of one entry are hard
  // links of each other.
  std::size_t source = 0;
  mode_t mode = 0755;  // File
  std::string target;  // Symlink
};

using Tree = std::map<std::string, Node>;

bool has_children(const Tree& tree, const std::string& dir) {
  const std::string prefix = dir + "/";
  auto it = tree.lower_bound(prefix);
  return it != tree.end() && it->first.starts_with(prefix);
}

// Why the link at `link_path` is refused, following the tree's links
// wherever the walk meets one; nullopt when it resolves inside the new
// directory (or to a path inside that does not exist).
std::optional<std::string_view> link_problem(const Tree& tree, const std::string& link_path,
                                             const std::string& target) {
  constexpr std::string_view kOutside = "is a link pointing outside the new directory";
  std::vector<std::string> at = components(link_path);
  at.pop_back();
  std::vector<std::string> pending = components(target);
  std::reverse(pending.begin(), pending.end());
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == "..") {
      if (at.empty()) return kOutside;
      at.pop_back();
      continue;
    }
    at.push_back(part);
    auto node = tree.find(join(at));
    if (node == tree.end() || node->second.kind != Node::Kind::Symlink) continue;
    // A link on the way: its target, relative to the directory holding it,
    // takes the rest of the walk.
    if (++hops > kMaxLinkHops) return "is a link that never resolves (a loop of links)";
    if (node->second.target.front() == '/') return kOutside;
    at.pop_back();
    auto more = components(node->second.target);
    for (auto it = more.rbegin(); it != more.rend(); ++it) pending.push_back(*it);
  }
  return std::nullopt;
}

mode_t file_mode(archive_entry* entry) { return (archive_entry_perm(entry) & 0111) ? 0755 : 0644; }

// The first pass: the whole tree the package makes, judged before anything
// is written.
base::Result<Tree> plan_tree(std::string_view bytes, std::string_view top, const PackageLimits& limits) {
  auto reader = open_archive(bytes);
  if (!reader) return base::fail(reader.error());
  Tree tree;
  std::uint64_t entries = 0, content = 0;
  archive_entry* entry = nullptr;
  for (std::size_t index = 0;; ++index) {
    int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return base::fail(damaged(reader->get()));
    if (++entries > limits.max_entries)
      return base::fail("the package holds more than " + std::to_string(limits.max_entries) + " entries");
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto path = inner_path(name, top);
    if (!path) return base::fail(path.error());
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (path->empty()) {
      if (type != AE_IFDIR || hardlink) return base::fail(refused(name, "is not inside the package's directory"));
      continue;
    }
    if (!hardlink && type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK)
      return base::fail(refused(name, "is a device node, FIFO or socket"));

    // Its directories: each one already a directory of the tree, or made now.
    auto parts = components(*path);
    for (std::size_t n = 1; n < parts.size(); ++n) {
      auto [dir, made] = tree.try_emplace(join(parts, 0, n));
      if (made) continue;
      if (dir->second.kind == Node::Kind::Symlink) return base::fail(refused(name, "passes through a link"));
      if (dir->second.kind == Node::Kind::File) return base::fail(refused(name, "lies under a file"));
    }

    Node node;
    if (hardlink) {
      auto target = inner_path(hardlink, top);
      if (!target) return base::fail(refused(name, "is a hard link out of the new directory"));
      auto linked = tree.find(*target);
      if (target->empty() || linked == tree.end() || linked->second.kind != Node::Kind::File)
        return base::fail(refused(name, "is a hard link to a file outside the package"));
      node = linked->second;
    } else if (type == AE_IFDIR) {
      node.kind = Node::Kind::Dir;
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !*target || *target == '/')
        return base::fail(refused(name, "is a link pointing outside the new directory"));
      node.kind = Node::Kind::Symlink;
      node.target = target;
    } else {
      const auto size = archive_entry_size(entry);
      if (size < 0) return base::fail(refused(name, "has no valid size"));
      content += static_cast<std::uint64_t>(size);
      if (content > limits.max_unpacked_bytes)
        return base::fail("the package unpacks to more than " + std::to_string(limits.max_unpacked_bytes) + " bytes");
      node.kind = Node::Kind::File;
      node.source = index;
      node.mode = file_mode(entry);
    }

    // A later entry of the same path replaces the earlier one.
    auto existing = tree.find(*path);
    if (existing != tree.end()) {
      if (existing->second.kind == Node::Kind::Dir) {
        if (node.kind == Node::Kind::Dir) continue;
        if (has_children(tree, *path))
          return base::fail(refused(name, "replaces a directory that holds other entries"));
      }
      existing->second = std::move(node);
    } else {
      tree.emplace(*path, std::move(node));
    }
  }

  // The links as they stand once every entry has had its say.
  for (const auto& [path, node] : tree) {
    if (node.kind == Node::Kind::Symlink)
      if (auto problem = link_problem(tree, path, node.target))
        return base::fail(refused(std::string(top) + "/" + path, *problem));
  }

  auto program = tree.find(std::string(context::kPackageName));
  if (program == tree.end() || program->second.kind != Node::Kind::File || program->second.mode != 0755)
    return base::fail("the package holds no program: \"" + std::string(top) + "/" + std::string(context::kPackageName) +
                      "\" is missing or not an executable file");
  auto library = tree.find(std::string(kAppLibraryName));
  if (library == tree.end() || library->second.kind != Node::Kind::File)
    return base::fail("the package holds no application library: \"" + std::string(top) + "/" +
                      std::string(kAppLibraryName) + "\" is missing or not a regular file");
  // Without the engine runtime the directory would no longer count as an
  // installed application, and could never update again.
  auto runtime = tree.find(std::string(context::kEngineRuntimeName));
  if (runtime == tree.end() || runtime->second.kind != Node::Kind::File || runtime->second.mode != 0755)
    return base::fail("the package holds no engine runtime: \"" + std::string(top) + "/" +
                      std::string(context::kEngineRuntimeName) + "\" is missing or not an executable file");
  return tree;
}

base::Status write_file(archive* reader, archive_entry* entry, int root, const std::string& path, mode_t mode) {
  base::Fd out(::openat(root, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return base::fail("cannot write \"" + path + "\": " + errno_text(errno));
  const auto size = archive_entry_size(entry);
  const void* block = nullptr;
  size_t length = 0;
  la_int64_t offset = 0;
  for (;;) {
    int status = archive_read_data_block(reader, &block, &length, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return base::fail(damaged(reader));
    // Never past what the header announced: the caps were counted from it.
    if (offset < 0 || static_cast<std::uint64_t>(offset) + length > static_cast<std::uint64_t>(size))
      return base::fail(damaged(reader));
    const char* data = static_cast<const char*>(block);
    while (length > 0) {
      ssize_t written = ::pwrite(out.get(), data, length, offset);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return base::fail("cannot write \"" + path + "\": " + errno_text(errno));
      data += written;
      length -= static_cast<size_t>(written);
      offset += written;
    }
  }
  // A sparse file may end in a hole.
  if (::ftruncate(out.get(), size) != 0 || ::fchmod(out.get(), mode) != 0)
    return base::fail("cannot write \"" + path + "\": " + errno_text(errno));
  if (archive_entry_mtime_is_set(entry)) {
    const timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
    (void)::futimens(out.get(), times);  // the time is a courtesy; the content is what counts
  }
  if (auto closed = out.close(); !closed) return base::fail("cannot write \"" + path + "\": " + closed.error());
  return base::ok();
}

// The second pass: directories, then the files' contents as the archive
// brings them, then hard links, then symbolic links. Every path's parents
// are directories made here, so no write passes through a link.
base::Status write_tree(std::string_view bytes, const Tree& tree, int root) {
  std::map<std::size_t, const std::string*> primary;
  for (const auto& [path, node] : tree) {
    if (node.kind == Node::Kind::Dir) {
      if (::mkdirat(root, path.c_str(), 0700) != 0 || ::fchmodat(root, path.c_str(), 0755, 0) != 0)
        return base::fail("cannot create \"" + path + "\": " + errno_text(errno));
    } else if (node.kind == Node::Kind::File) {
      primary.try_emplace(node.source, &path);
    }
  }

  auto reader = open_archive(bytes);
  if (!reader) return base::fail(reader.error());
  archive_entry* entry = nullptr;
  for (std::size_t index = 0; !primary.empty() && index <= primary.rbegin()->first; ++index) {
    // The same bytes as the first pass, so the same entries; anything else is damage.
    if (int status = archive_read_next_header(reader->get(), &entry); status == ARCHIVE_EOF || status < ARCHIVE_WARN)
      return base::fail(damaged(reader->get()));
    auto wanted = primary.find(index);
    if (wanted == primary.end()) continue;
    if (auto written = write_file(reader->get(), entry, root, *wanted->second, tree.at(*wanted->second).mode); !written)
      return written;
  }

  for (const auto& [path, node] : tree) {
    if (node.kind != Node::Kind::File) continue;
    const std::string& first = *primary.at(node.source);
    if (first != path && ::linkat(root, first.c_str(), root, path.c_str(), 0) != 0)
      return base::fail("cannot link \"" + path + "\": " + errno_text(errno));
  }
  for (const auto& [path, node] : tree)
    if (node.kind == Node::Kind::Symlink && ::symlinkat(node.target.c_str(), root, path.c_str()) != 0)
      return base::fail("cannot link \"" + path + "\": " + errno_text(errno));
  return base::ok();
}

// Unpacks verified bytes into `target`, which must not exist yet; on failure
// the caller removes it.
base::Status unpack(std::string_view bytes, std::string_view top, const fs::path& target, const PackageLimits& limits) {
  auto tree = plan_tree(bytes, top, limits);
  if (!tree) return base::fail(tree.error());
  if (::mkdir(target.c_str(), 0700) != 0)
    return base::fail("cannot create " + target.string() + ": " + errno_text(errno));
  base::Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return base::fail("cannot open " + target.string() + ": " + errno_text(errno));
  if (auto written = write_tree(bytes, *tree, root.get()); !written) return written;
  if (::fchmod(root.get(), 0755) != 0)
    return base::fail("cannot open " + target.string() + " to others: " + errno_text(errno));
  return base::ok();
}

// The package file's bytes, read once. Never through a link, never from
// anything but a regular file, never more than the cap.
base::Result<std::string> read_package_file(const fs::path& file, std::uint64_t cap) {
  const std::string where = "cannot read the package " + file.string() + ": ";
  base::Fd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return base::fail(where + errno_text(errno));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return base::fail(where + errno_text(errno));
  if (!S_ISREG(info.st_mode)) return base::fail(where + "it is not a regular file");
  const std::string too_large = "the package is larger than " + std::to_string(cap) + " bytes";
  if (static_cast<std::uint64_t>(info.st_size) > cap) return base::fail(too_large);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    auto got = base::read_some(in.get(), buffer);
    if (!got) return base::fail(where + got.error());
    if (*got == 0) break;
    if (bytes.size() + *got > cap) return base::fail(too_large);
    bytes.append(buffer, *got);
  }
  return bytes;
}

}  // namespace

base::Status install_package(const fs::path& package_file, std::string_view signature_base64,
                             const fs::path& install_dir, const InstallOptions& options) {
  auto installed = installed_directory(install_dir);
  if (!installed) return base::fail(installed.error());
  const std::string top = installed->filename().string();

  // Verified first, so that a package we would refuse never asks for
  // administrator rights, nor touches anything.
  auto bytes = read_package_file(package_file, options.limits.max_package_bytes);
  if (!bytes) return base::fail(bytes.error());
  if (auto verified = minisign::verify_encoded(options.public_key, signature_base64, *bytes); !verified)
    return base::fail("the package's signature does not verify: " + verified.error());

  auto staging = make_temporary_dir(installed->parent_path(), "." + top + ".update", 0700);
  if (!staging) {
    if (!permission_refused(staging.error().error) || !options.privileged) return base::fail(staging.error().message);
    // We may not write beside the installed directory: the administrator
    // step does the whole install again, from the package file alone.
    *bytes = std::string();
    return options.privileged(package_file, signature_base64, *installed);
  }
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { remove_quietly(dir); }
  } cleanup{*staging};
  const fs::path fresh = *staging / top;
  if (auto unpacked = unpack(*bytes, top, fresh, options.limits); !unpacked) return unpacked;
  // Afterwards `fresh` holds the old version, which goes with the staging directory.
  return swap_into_place(fresh, *installed);
}

base::Status pkexec_swap(const fs::path& package_file, std::string_view signature_base64, const fs::path& install_dir) {
  const std::string denied = "permission denied writing beside " + install_dir.string();
  fs::path pkexec;
  for (const char* candidate : {"/usr/bin/pkexec", "/bin/pkexec"})
    if (::access(candidate, X_OK) == 0) {
      pkexec = candidate;
      break;
    }
  if (pkexec.empty()) return base::fail(denied + ", and pkexec is not available to ask for administrator rights");
  auto executable = base::process::current_executable();
  if (!executable) return base::fail(denied + ": " + executable.error());
  // The administrator step replaces the directory its program lies in.
  std::error_code ec;
  if (!fs::equivalent(executable->parent_path(), install_dir, ec))
    return base::fail(denied + ", and the administrator step can only replace " + executable->parent_path().string());
  auto child = base::process::spawn({.program = pkexec,
                                     .args = {executable->string(), std::string(kPrivilegedInstallFlag),
                                              package_file.string(), std::string(signature_base64)},
                                     .stdout_mode = base::process::Stdio::Null,
                                     .stderr_mode = base::process::Stdio::Pipe});
  if (!child) return base::fail(denied + ": cannot start pkexec: " + child.error());
  // What the step says of its refusal, for the message; the tail of a long
  // text is enough.
  std::string said;
  base::Fd err = child->take_stderr();
  char buffer[4096];
  for (;;) {
    auto got = base::read_some(err.get(), buffer);
    if (!got || *got == 0) break;
    said.append(buffer, *got);
    if (said.size() > 65536) said.erase(0, said.size() - 65536);
  }
  auto status = child->wait();
  if (!status) return base::fail(denied + ": " + status.error());
  if (status->success()) return base::ok();
  std::string reason;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(kPrivilegedLinePrefix)) reason = line.substr(kPrivilegedLinePrefix.size());
  if (reason.empty()) reason = "it ended with " + base::process::describe(*status);
  return base::fail(denied + ": the administrator step failed: " + reason);
}

}  // namespace updates
