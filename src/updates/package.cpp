#include "updates/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <set>
#include <string>

#include "base/exit_status.h"
#include "base/process/process.h"
#include "context/values.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string errno_text(int error) { return std::strerror(error); }

base::Result<ReadArchive> open_archive(std::string_view bytes) {
  ReadArchive reader(archive_read_new(), &archive_read_free);
  if (!reader) return base::fail("the archive reader is unavailable");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return base::fail(std::string("the package is not a gzip-compressed tar archive: ") +
                      archive_error_string(reader.get()));
  return reader;
}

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

std::string join(const std::vector<std::string>& parts, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

std::string refused(std::string_view name, std::string_view why) {
  return "the package entry \"" + std::string(name) + "\" " + std::string(why);
}

// The entry's path inside the new directory: everything after the first
// component. Nullopt for the top directory itself.
base::Result<std::optional<std::string>> inner_path(std::string_view name) {
  if (name.empty()) return base::fail(refused(name, "has no name"));
  if (name.front() == '/') return base::fail(refused(name, "has an absolute path"));
  auto parts = components(name);
  for (const auto& part : parts)
    if (part == "..") return base::fail(refused(name, "leads out of the new directory"));
  if (parts.size() <= 1) return std::optional<std::string>();
  return std::optional<std::string>(join(parts, 1));
}

// Whether a link target, relative to the directory that holds the link,
// stays inside the new directory.
bool stays_inside(const std::string& link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto base = components(link_path);
  base.pop_back();
  for (const auto& part : components(target)) {
    if (part == "..") {
      if (base.empty()) return false;
      base.pop_back();
    } else {
      base.push_back(part);
    }
  }
  return true;
}

struct CheckedEntry {
  std::string path;                     // inside the new directory
  std::optional<std::string> hardlink;  // its target, inside the new directory
};

// The first pass: every entry checked before anything is written.
base::Result<std::vector<std::optional<CheckedEntry>>> check_entries(std::string_view bytes) {
  auto reader = open_archive(bytes);
  if (!reader) return base::fail(reader.error());
  std::vector<std::optional<CheckedEntry>> out;
  std::set<std::string> files, links;
  archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN)
      return base::fail(std::string("the package archive is damaged: ") + archive_error_string(reader->get()));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto path = inner_path(name);
    if (!path) return base::fail(path.error());
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (!*path) {
      if (type != AE_IFDIR || hardlink) return base::fail(refused(name, "is not inside the package's directory"));
      out.emplace_back();
      continue;
    }
    // Nothing may be written through a link the package made.
    auto parts = components(**path);
    for (std::size_t n = 1; n < parts.size(); ++n) {
      std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
      if (links.contains(join(prefix))) return base::fail(refused(name, "passes through a link"));
    }
    CheckedEntry checked{**path, std::nullopt};
    if (hardlink) {
      auto target = inner_path(hardlink);
      if (!target) return base::fail(refused(name, "is a hard link out of the new directory"));
      if (!*target || !files.contains(**target))
        return base::fail(refused(name, "is a hard link to a file outside the package"));
      checked.hardlink = **target;
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !stays_inside(**path, target))
        return base::fail(refused(name, "is a link pointing outside the new directory"));
      links.insert(**path);
    } else if (type == AE_IFREG) {
      files.insert(**path);
    } else if (type != AE_IFDIR) {
      return base::fail(refused(name, "is a device node, FIFO or socket"));
    }
    out.push_back(std::move(checked));
  }
  return out;
}

base::Status copy_data(archive* reader, archive* writer) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return base::ok();
    if (status < ARCHIVE_WARN)
      return base::fail(std::string("the package archive is damaged: ") + archive_error_string(reader));
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
      return base::fail(std::string("cannot write the new files: ") + archive_error_string(writer));
  }
}

// Removes a directory we made; a failure leaves only a hidden leftover beside
// the installed directory, never a damaged install.
void remove_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

bool permission_refused(int error) { return error == EACCES || error == EPERM || error == EROFS; }

struct DirError {
  int error;
  std::string message;
};

// A fresh directory (mode 0755) named after `stem` in `parent`.
std::expected<fs::path, DirError> make_temporary_dir(const fs::path& parent, const std::string& stem) {
  std::string pattern = (parent / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    int error = errno;
    return std::unexpected(
        DirError{error, "cannot create a directory in " + parent.string() + ": " + errno_text(error)});
  }
  ::chmod(pattern.c_str(), 0755);
  return fs::path(pattern);
}

// Exchanges the two directories in one step where the file system can; else
// moves the installed one aside and the new one in.
base::Status swap_into_place(const fs::path& fresh, const fs::path& install_dir) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) return base::ok();
  int error = errno;
  if (error != EINVAL && error != ENOSYS)
    return base::fail("cannot move the new version into " + install_dir.string() + ": " + errno_text(error));
  auto aside = fresh.string() + ".old";
  if (::rename(install_dir.c_str(), aside.c_str()) != 0)
    return base::fail("cannot move " + install_dir.string() + " aside: " + errno_text(errno));
  if (::rename(fresh.c_str(), install_dir.c_str()) != 0) {
    int failed = errno;
    (void)::rename(aside.c_str(), install_dir.c_str());
    return base::fail("cannot move the new version into " + install_dir.string() + ": " + errno_text(failed));
  }
  if (::rename(aside.c_str(), fresh.c_str()) != 0) remove_quietly(aside);
  return base::ok();
}

base::Result<fs::path> installed_directory(const fs::path& install_dir) {
  std::error_code ec;
  auto canonical = fs::canonical(install_dir, ec);
  if (ec || !fs::is_directory(canonical, ec))
    return base::fail("the installed application directory " + install_dir.string() + " does not exist");
  return canonical;
}

}  // namespace

base::Status unpack_package(std::string_view bytes, const fs::path& target) {
  auto checked = check_entries(bytes);
  if (!checked) return base::fail(checked.error());
  std::error_code ec;
  const fs::path root = fs::canonical(target, ec);
  if (ec) return base::fail("cannot open " + target.string() + ": " + ec.message());

  auto reader = open_archive(bytes);
  if (!reader) return base::fail(reader.error());
  WriteArchive writer(archive_write_disk_new(), &archive_write_free);
  if (!writer) return base::fail("the archive writer is unavailable");
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  archive_entry* entry = nullptr;
  for (const auto& plan : *checked) {
    if (archive_read_next_header(reader->get(), &entry) < ARCHIVE_WARN)
      return base::fail(std::string("the package archive is damaged: ") + archive_error_string(reader->get()));
    if (!plan) continue;
    const std::string destination = (root / plan->path).string();
    archive_entry_set_pathname(entry, destination.c_str());
    if (plan->hardlink) archive_entry_set_hardlink(entry, (root / *plan->hardlink).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return base::fail("cannot write \"" + plan->path + "\": " + archive_error_string(writer.get()));
    if (archive_entry_size(entry) > 0 && !plan->hardlink)
      if (auto copied = copy_data(reader->get(), writer.get()); !copied) return copied;
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return base::fail("cannot write \"" + plan->path + "\": " + archive_error_string(writer.get()));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return base::fail(std::string("cannot finish the new files: ") + archive_error_string(writer.get()));
  return base::ok();
}

base::Status install_package(std::string_view bytes, const fs::path& install_dir, const PrivilegedSwap& privileged) {
  auto installed = installed_directory(install_dir);
  if (!installed) return base::fail(installed.error());
  const std::string stem = "." + installed->filename().string() + ".update";

  auto fresh = make_temporary_dir(installed->parent_path(), stem);
  if (!fresh) {
    if (!permission_refused(fresh.error().error) || !privileged) return base::fail(fresh.error().message);
    // We may not write beside the installed directory: unpack where we may,
    // then let the administrator step move it into place.
    std::error_code ec;
    auto staged = make_temporary_dir(fs::temp_directory_path(ec), stem);
    if (!staged) return base::fail(staged.error().message);
    auto unpacked = unpack_package(bytes, *staged);
    auto swapped = unpacked ? privileged(*staged, *installed) : unpacked;
    remove_quietly(*staged);
    return swapped;
  }
  if (auto unpacked = unpack_package(bytes, *fresh); !unpacked) {
    remove_quietly(*fresh);
    return unpacked;
  }
  if (auto swapped = swap_into_place(*fresh, *installed); !swapped) {
    remove_quietly(*fresh);
    return swapped;
  }
  // `fresh` now holds the old version.
  remove_quietly(*fresh);
  return base::ok();
}

base::Status pkexec_swap(const fs::path& unpacked, const fs::path& install_dir) {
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
  auto child = base::process::spawn(
      {.program = pkexec,
       .args = {executable->string(), std::string(kPrivilegedSwapFlag), unpacked.string(), install_dir.string()}});
  if (!child) return base::fail(denied + ": cannot start pkexec: " + child.error());
  auto status = child->wait();
  if (!status) return base::fail(denied + ": " + status.error());
  if (!status->success())
    return base::fail(denied + ": the administrator step failed (" + base::process::describe(*status) + ")");
  return base::ok();
}

int run_privileged_swap(const std::vector<std::string_view>& args) {
  auto say = [](const std::string& line) {
    std::fprintf(stderr, "qelora-desktop update: %s\n", line.c_str());
    return base::exit_status::kFailure;
  };
  if (args.size() != 2) return say("expected the unpacked directory and the install directory");
  const fs::path unpacked(args[0]);
  auto installed = installed_directory(fs::path(args[1]));
  if (!installed) return say(installed.error());
  // Only ever over an installed application of ours.
  std::error_code ec;
  if (installed->filename() != context::kPackageName || !fs::is_regular_file(*installed / context::kPackageName, ec))
    return say(installed->string() + " is not an installed application directory");
  if (!fs::is_directory(unpacked, ec)) return say(unpacked.string() + " is not a directory");
  auto fresh = make_temporary_dir(installed->parent_path(), "." + installed->filename().string() + ".update");
  if (!fresh) return say(fresh.error().message);
  fs::copy(unpacked, *fresh, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    remove_quietly(*fresh);
    return say("cannot copy the new version: " + ec.message());
  }
  if (auto swapped = swap_into_place(*fresh, *installed); !swapped) {
    remove_quietly(*fresh);
    return say(swapped.error());
  }
  remove_quietly(*fresh);
  return base::exit_status::kSuccess;
}

}  // namespace updates
