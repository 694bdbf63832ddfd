#include "updates/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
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

// The components of a path split on "/", empty and "." ones dropped; views
// into the path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

// Why a path a header gives cannot be one of this system's: longer than its
// path limit, or with a component longer than its name limit. Judged before
// anything else is done with the path, so that a name of any length costs
// one look.
std::optional<std::string> beyond_limits(std::string_view path) {
  if (path.size() >= PATH_MAX) return "longer than the system's limit of " + std::to_string(PATH_MAX - 1) + " bytes";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > NAME_MAX)
      return "with a component longer than the system's limit of " + std::to_string(NAME_MAX) + " bytes";
    start = end + 1;
  }
  return std::nullopt;
}

// An entry's name as a message gives it: whole when short, else its
// beginning (cut between characters).
std::string shown(std::string_view name) {
  constexpr std::size_t kShown = 200;
  if (name.size() <= kShown) return std::string(name);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "...";
}

std::string refused(std::string_view name, std::string_view why) {
  return "the package entry \"" + shown(name) + "\" " + std::string(why);
}

// The entry's path inside the new directory: the components after the first,
// which must be `top`. Empty for the top directory itself.
base::Result<std::vector<std::string_view>> inner_path(std::string_view name, std::string_view top) {
  if (name.empty()) return base::fail(refused(name, "has no name"));
  if (name.front() == '/') return base::fail(refused(name, "has an absolute path"));
  auto parts = components(name);
  for (const auto& part : parts)
    if (part == "..") return base::fail(refused(name, "leads out of the new directory"));
  if (parts.empty() || parts.front() != top)
    return base::fail(refused(name, "is not under the package's top directory \"" + std::string(top) + "/\""));
  parts.erase(parts.begin());
  return parts;
}

struct Node;

// Where a walk through the tree stands: at a node, or `phantom` levels below
// it on a path the package does not make (nothing lies under a file either).
struct Place {
  const Node* node = nullptr;
  std::size_t phantom = 0;
};

// One path of the tree the package makes. The tree is held directory by
// directory, each node under its own name, so that an entry costs what its
// name costs, however deep it lies.
struct Node {
  enum class Kind { Dir, File, Symlink };
  Kind kind = Kind::Dir;
  Node* parent = nullptr;             // none for the top directory
  const std::string* name = nullptr;  // its key among its parent's children
  std::size_t depth = 0;              // how many directories lie above it
  std::map<std::string, Node*, std::less<>> children;
  // File: the entry whose data it holds; the files of one entry are hard
  // links of each other.
  std::size_t source = 0;
  mode_t mode = 0755;  // File
  std::string target;  // Symlink

  // Symlink, once judged: where its target leads from the directory holding
  // it, and through how many links.
  enum class Walk { NotYet, Walking, Done };
  Walk walk = Walk::NotYet;
  Place leads_to;
  int hops = 0;
};

// The nodes live in one deque, which keeps their addresses; the children
// maps point into it, so that taking the tree down never recurses.
class Tree {
 public:
  Tree() { m_nodes.emplace_back(); }
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;

  Node& root() { return m_nodes.front(); }
  const Node& root() const { return m_nodes.front(); }
  Node& add(Node& parent, std::string_view name) {
    Node& child = m_nodes.emplace_back();
    auto made = parent.children.emplace(std::string(name), &child).first;
    child.parent = &parent;
    child.name = &made->first;
    child.depth = parent.depth + 1;
    return child;
  }

 private:
  std::deque<Node> m_nodes;
};

// The node at the path, links not followed.
const Node* find(const Tree& tree, const std::vector<std::string_view>& parts) {
  const Node* at = &tree.root();
  for (const auto& part : parts) {
    auto child = at->children.find(part);
    if (child == at->children.end()) return nullptr;
    at = child->second;
  }
  return at;
}

// The node's path inside the new directory.
std::string path_of(const Node& node) {
  std::vector<const std::string*> names;
  for (const Node* at = &node; at->parent; at = at->parent) names.push_back(at->name);
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += **it;
  }
  return out;
}

// Calls visit(node, path) for every node below the top directory, each
// directory before what it holds; stops at the first failure.
template <class Visit>
base::Status for_each_node(const Tree& tree, Visit visit) {
  struct Frame {
    std::map<std::string, Node*, std::less<>>::const_iterator next, end;
    std::size_t length;
  };
  std::vector<Frame> stack{{tree.root().children.begin(), tree.root().children.end(), 0}};
  std::string path;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.end) {
      stack.pop_back();
      continue;
    }
    const auto& [name, child] = *frame.next++;
    path.resize(frame.length);
    if (!path.empty()) path += '/';
    path += name;
    if (auto done = visit(*child, path); !done) return done;
    if (!child->children.empty()) stack.push_back({child->children.begin(), child->children.end(), path.size()});
  }
  return base::ok();
}

enum class LinkProblem { None, Outside, Loop };

// Walks the link's target from the directory holding it and records where
// it leads. A link met on the way is judged first, once, and the walk goes on
// from where it leads, so every target is walked once whatever links lead
// through it. `depth` counts the links whose walks wait on this one: each
// adds at least a hop to the first.
LinkProblem judge_link(Node& link, int depth) {
  if (link.walk == Node::Walk::Done) return LinkProblem::None;
  if (link.walk == Node::Walk::Walking || depth > kMaxLinkHops) return LinkProblem::Loop;
  link.walk = Node::Walk::Walking;
  Place at{link.parent};
  int hops = 0;
  for (const auto& part : components(link.target)) {
    if (part == "..") {
      if (at.phantom > 0)
        --at.phantom;
      else if (!at.node->parent)
        return LinkProblem::Outside;
      else
        at.node = at.node->parent;
      continue;
    }
    if (at.phantom > 0) {
      ++at.phantom;
      continue;
    }
    auto child = at.node->children.find(part);
    if (child == at.node->children.end()) {
      at.phantom = 1;
      continue;
    }
    Node& next = *child->second;
    if (next.kind != Node::Kind::Symlink) {
      at.node = &next;
      continue;
    }
    if (auto problem = judge_link(next, depth + 1); problem != LinkProblem::None) return problem;
    hops += 1 + next.hops;
    if (hops > kMaxLinkHops) return LinkProblem::Loop;
    at = next.leads_to;
  }
  link.walk = Node::Walk::Done;
  link.leads_to = at;
  link.hops = hops;
  return LinkProblem::None;
}

mode_t file_mode(archive_entry* entry) { return (archive_entry_perm(entry) & 0111) ? 0755 : 0644; }

// The first pass: the whole tree the package makes, judged before anything
// is written. Linear in the package: every name is looked at once, each of
// its components found or made once, every link target walked once.
base::Result<Tree> plan_tree(std::string_view bytes, std::string_view top, const PackageLimits& limits) {
  auto reader = open_archive(bytes);
  if (!reader) return base::fail(reader.error());
  Tree tree;
  // Every header is an entry, and so is every directory a name implies
  // before a header of its own: each costs a node.
  std::uint64_t entries = 0, content = 0;
  const auto counted = [&] { return ++entries <= limits.max_entries; };
  const auto too_many = [&] {
    return base::fail("the package holds more than " + std::to_string(limits.max_entries) + " entries");
  };
  archive_entry* entry = nullptr;
  for (std::size_t index = 0;; ++index) {
    int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return base::fail(damaged(reader->get()));
    if (!counted()) return too_many();
    const char* raw = archive_entry_pathname(entry);
    const std::string_view name = raw ? raw : "";
    if (auto why = beyond_limits(name)) return base::fail(refused(name, "has a path " + *why));
    auto parts = inner_path(name, top);
    if (!parts) return base::fail(parts.error());
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (parts->empty()) {
      if (type != AE_IFDIR || hardlink) return base::fail(refused(name, "is not inside the package's directory"));
      continue;
    }
    if (!hardlink && type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK)
      return base::fail(refused(name, "is a device node, FIFO or socket"));

    // Its directories: each one already a directory of the tree, or made now.
    Node* dir = &tree.root();
    for (std::size_t n = 0; n + 1 < parts->size(); ++n) {
      auto child = dir->children.find((*parts)[n]);
      if (child == dir->children.end()) {
        if (!counted()) return too_many();
        dir = &tree.add(*dir, (*parts)[n]);
        continue;
      }
      dir = child->second;
      if (dir->kind == Node::Kind::Symlink) return base::fail(refused(name, "passes through a link"));
      if (dir->kind == Node::Kind::File) return base::fail(refused(name, "lies under a file"));
    }

    Node::Kind kind = Node::Kind::Dir;
    std::size_t source = 0;
    mode_t mode = 0755;
    std::string target;
    if (hardlink) {
      if (auto why = beyond_limits(hardlink)) return base::fail(refused(name, "is a hard link with a target " + *why));
      auto to = inner_path(hardlink, top);
      if (!to) return base::fail(refused(name, "is a hard link out of the new directory"));
      const Node* linked = to->empty() ? nullptr : find(tree, *to);
      if (!linked || linked->kind != Node::Kind::File)
        return base::fail(refused(name, "is a hard link to a file outside the package"));
      kind = Node::Kind::File;
      source = linked->source;
      mode = linked->mode;
    } else if (type == AE_IFDIR) {
      kind = Node::Kind::Dir;
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      if (!to || !*to || *to == '/') return base::fail(refused(name, "is a link pointing outside the new directory"));
      if (auto why = beyond_limits(to)) return base::fail(refused(name, "is a link with a target " + *why));
      kind = Node::Kind::Symlink;
      target = to;
    } else {
      const auto size = archive_entry_size(entry);
      if (size < 0) return base::fail(refused(name, "has no valid size"));
      content += static_cast<std::uint64_t>(size);
      if (content > limits.max_unpacked_bytes)
        return base::fail("the package unpacks to more than " + std::to_string(limits.max_unpacked_bytes) + " bytes");
      kind = Node::Kind::File;
      source = index;
      mode = file_mode(entry);
    }

    // A later entry of the same path replaces the earlier one.
    Node* node = nullptr;
    if (auto existing = dir->children.find(parts->back()); existing != dir->children.end()) {
      node = existing->second;
      if (node->kind == Node::Kind::Dir) {
        if (kind == Node::Kind::Dir) continue;
        if (!node->children.empty()) return base::fail(refused(name, "replaces a directory that holds other entries"));
      }
    } else {
      node = &tree.add(*dir, parts->back());
    }
    node->kind = kind;
    node->source = source;
    node->mode = mode;
    node->target = std::move(target);
  }

  // The links as they stand once every entry has had its say.
  auto links = for_each_node(tree, [&](Node& node, const std::string& path) -> base::Status {
    if (node.kind != Node::Kind::Symlink) return base::ok();
    switch (judge_link(node, 0)) {
      case LinkProblem::None:
        return base::ok();
      case LinkProblem::Outside:
        return base::fail(refused(std::string(top) + "/" + path, "is a link pointing outside the new directory"));
      case LinkProblem::Loop:
        return base::fail(refused(std::string(top) + "/" + path, "is a link that never resolves (a loop of links)"));
    }
    return base::ok();
  });
  if (!links) return base::fail(links.error());

  const auto& top_level = tree.root().children;
  auto program = top_level.find(context::kPackageName);
  if (program == top_level.end() || program->second->kind != Node::Kind::File || program->second->mode != 0755)
    return base::fail("the package holds no program: \"" + std::string(top) + "/" + std::string(context::kPackageName) +
                      "\" is missing or not an executable file");
  auto library = top_level.find(kAppLibraryName);
  if (library == top_level.end() || library->second->kind != Node::Kind::File)
    return base::fail("the package holds no application library: \"" + std::string(top) + "/" +
                      std::string(kAppLibraryName) + "\" is missing or not a regular file");
  // Without the engine runtime the directory would no longer count as an
  // installed application, and could never update again.
  auto runtime = top_level.find(context::kEngineRuntimeName);
  if (runtime == top_level.end() || runtime->second->kind != Node::Kind::File || runtime->second->mode != 0755)
    return base::fail("the package holds no engine runtime: \"" + std::string(top) + "/" +
                      std::string(context::kEngineRuntimeName) + "\" is missing or not an executable file");
  return tree;
}

// Writes the data of the archive's current entry into a new file `name` of
// `dir`; messages name the entry by the node's path.
base::Status write_file(archive* reader, archive_entry* entry, int dir, const std::string& name, const Node& node,
                        mode_t mode) {
  const auto failed = [&](const std::string& why) {
    return base::fail("cannot write \"" + path_of(node) + "\": " + why);
  };
  base::Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return failed(errno_text(errno));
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
      if (written <= 0) return failed(errno_text(errno));
      data += written;
      length -= static_cast<size_t>(written);
      offset += written;
    }
  }
  // A sparse file may end in a hole.
  if (::ftruncate(out.get(), size) != 0 || ::fchmod(out.get(), mode) != 0) return failed(errno_text(errno));
  if (archive_entry_mtime_is_set(entry)) {
    const timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
    (void)::futimens(out.get(), times);  // the time is a courtesy; the content is what counts
  }
  if (auto closed = out.close(); !closed) return failed(closed.error());
  return base::ok();
}

// The data of one archive entry as the tree uses it: the first of its files
// in the tree's order (messages name it), how many files still wait for it,
// and whether it waits in the contents directory.
struct Content {
  const Node* first = nullptr;
  std::size_t files = 0;
  bool waiting = false;
};

// Where data waits in the contents directory: under its entry's number.
std::string content_name(std::size_t source) { return std::to_string(source); }

// A directory as the kernel tells one from another.
struct DirIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const DirIdentity&) const = default;
};

std::optional<DirIdentity> identity_of(int dir) {
  struct stat info {};
  if (::fstat(dir, &info) != 0) return std::nullopt;
  return DirIdentity{info.st_dev, info.st_ino};
}

// The directory where two directories' paths meet, and how many steps lie
// between them that way; none when that is more than `limit`.
std::optional<std::pair<const Node*, std::size_t>> meeting(const Node* a, const Node* b, std::size_t limit) {
  std::size_t steps = 0;
  while (a != b) {
    if (++steps > limit) return std::nullopt;
    if (a->depth >= b->depth)
      a = a->parent;
    else
      b = b->parent;
  }
  return std::pair{a, steps};
}

// One directory of the new tree held open, moved from directory to
// directory by names: down by opening a child without following links, up
// through "..", which must lead to the directory the walk made there. Never
// more than that one directory is open, however deep the tree, and never is
// a path walked twice.
class Cursor {
 public:
  Cursor(const Tree& tree, int root) : m_top(&tree.root()), m_at(m_top), m_root(root), m_fd(root) {}

  // Notes what the directory made at `dir` is, for the way back up.
  base::Status made(const Node& dir, int fd) {
    const auto identity = identity_of(fd);
    if (!identity) return failed(dir);
    m_made[&dir] = *identity;
    return base::ok();
  }
  base::Status made_top() {
    const auto identity = identity_of(m_root);
    if (!identity) return base::fail("cannot open the new directory: " + errno_text(errno));
    m_made[m_top] = *identity;
    return base::ok();
  }

  const Node& at() const { return *m_at; }
  int fd() const { return m_fd; }

  base::Status move_to(const Node& dir) {
    if (&dir == m_at) return base::ok();
    const Node* meet = meeting(m_at, &dir, std::numeric_limits<std::size_t>::max())->first;
    if (meet == m_top) {
      m_held = base::Fd();
      m_fd = m_root;
      m_at = m_top;
    } else if (meet != m_at) {
      for (const Node* at = m_at; at != meet; at = at->parent) {
        base::Fd up(::openat(m_fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!up) return failed(*at->parent);
        m_held = std::move(up);
        m_fd = m_held.get();
      }
      m_at = meet;
      const auto identity = identity_of(m_fd);
      if (!identity || *identity != m_made.at(meet))
        return base::fail("cannot create \"" + path_of(*meet) + "\": the directory was moved while it was written");
    }
    std::vector<const Node*> down;
    for (const Node* at = &dir; at != m_at; at = at->parent) down.push_back(at);
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
      base::Fd next(::openat(m_fd, (*it)->name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return failed(**it);
      m_held = std::move(next);
      m_fd = m_held.get();
      m_at = *it;
    }
    return base::ok();
  }

 private:
  static base::Status failed(const Node& dir) {
    return base::fail("cannot create \"" + path_of(dir) + "\": " + errno_text(errno));
  }

  const Node* m_top;
  const Node* m_at;
  int m_root;
  base::Fd m_held;  // the directory it stands in, below the top one
  int m_fd;
  std::unordered_map<const Node*, DirIdentity> m_made;
};

// The second pass, each entry made by its own name in its parent, which the
// cursor holds open, so that no path is walked more than once however deep
// the tree, and nothing in the tree can lead a write out of it:
// 1. the directories and the symbolic links, in the tree's order;
// 2. the files' data as the archive brings them, each into its place when the
//    cursor can get there within a budget that keeps the pass linear in the
//    tree (any archive that lists a directory's entries together stays
//    within it), else into `contents` under its entry's number, as is the
//    data several files share;
// 3. in the tree's order again, each file whose data waits in `contents`,
//    moved there (or, while others still share the data, linked).
base::Status write_tree(std::string_view bytes, const Tree& tree, int root, int contents) {
  Cursor cursor(tree, root);
  if (auto top = cursor.made_top(); !top) return top;
  std::map<std::size_t, Content> data;
  std::size_t nodes = 0;
  auto made = for_each_node(tree, [&](const Node& node, const std::string& path) -> base::Status {
    ++nodes;
    const auto failed = [&](std::string_view what) {
      return base::fail(std::string(what) + " \"" + path + "\": " + errno_text(errno));
    };
    if (node.kind == Node::Kind::File) {
      Content& content = data[node.source];
      if (!content.first) content.first = &node;
      ++content.files;
      return base::ok();
    }
    if (auto moved = cursor.move_to(*node.parent); !moved) return moved;
    const char* name = node.name->c_str();
    if (node.kind == Node::Kind::Symlink) {
      if (::symlinkat(node.target.c_str(), cursor.fd(), name) != 0) return failed("cannot link");
      return base::ok();
    }
    if (::mkdirat(cursor.fd(), name, 0700) != 0) return failed("cannot create");
    base::Fd dir(::openat(cursor.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || ::fchmod(dir.get(), 0755) != 0) return failed("cannot create");
    // Only a directory that holds entries is ever climbed back to.
    return node.children.empty() ? base::ok() : cursor.made(node, dir.get());
  });
  if (!made) return made;

  auto reader = open_archive(bytes);
  if (!reader) return base::fail(reader.error());
  archive_entry* entry = nullptr;
  // A walk through the whole tree costs two steps a directory, and the
  // cursor may start as deep as the tree goes.
  std::size_t budget = 4 * nodes;
  bool waiting = false;
  for (std::size_t index = 0; !data.empty() && index <= data.rbegin()->first; ++index) {
    // The same bytes as the first pass, so the same entries; anything else is damage.
    if (int status = archive_read_next_header(reader->get(), &entry); status == ARCHIVE_EOF || status < ARCHIVE_WARN)
      return base::fail(damaged(reader->get()));
    auto wanted = data.find(index);
    if (wanted == data.end()) continue;
    Content& content = wanted->second;
    const Node& first = *content.first;
    const auto way = content.files == 1 ? meeting(&cursor.at(), first.parent, budget) : std::nullopt;
    base::Status written = base::ok();
    if (way) {
      budget -= way->second;
      if (auto moved = cursor.move_to(*first.parent); !moved) return moved;
      written = write_file(reader->get(), entry, cursor.fd(), *first.name, first, first.mode);
      content.files = 0;
    } else {
      written = write_file(reader->get(), entry, contents, content_name(index), first, first.mode);
      content.waiting = waiting = true;
    }
    if (!written) return written;
  }
  if (!waiting) return base::ok();

  return for_each_node(tree, [&](const Node& node, const std::string& path) -> base::Status {
    if (node.kind != Node::Kind::File) return base::ok();
    Content& content = data.at(node.source);
    if (!content.waiting) return base::ok();
    if (auto moved = cursor.move_to(*node.parent); !moved) return moved;
    const std::string from = content_name(node.source);
    const bool placed = --content.files == 0
                            ? ::renameat(contents, from.c_str(), cursor.fd(), node.name->c_str()) == 0
                            : ::linkat(contents, from.c_str(), cursor.fd(), node.name->c_str(), 0) == 0;
    if (!placed)
      return base::fail(std::string(content.first == &node ? "cannot write" : "cannot link") + " \"" + path +
                        "\": " + errno_text(errno));
    return base::ok();
  });
}

// Unpacks verified bytes into `target`, which must not exist yet, with the
// files' data waiting beside it until the tree is made; on failure the
// caller removes the directory holding both.
base::Status unpack(std::string_view bytes, std::string_view top, const fs::path& target, const PackageLimits& limits) {
  auto tree = plan_tree(bytes, top, limits);
  if (!tree) return base::fail(tree.error());
  if (::mkdir(target.c_str(), 0700) != 0)
    return base::fail("cannot create " + target.string() + ": " + errno_text(errno));
  base::Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return base::fail("cannot open " + target.string() + ": " + errno_text(errno));
  // Any name but the new directory's own will do.
  const fs::path contents_dir = target.parent_path() / (top == ".contents" ? ".contents-" : ".contents");
  if (::mkdir(contents_dir.c_str(), 0700) != 0)
    return base::fail("cannot create " + contents_dir.string() + ": " + errno_text(errno));
  base::Fd contents(::open(contents_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!contents) return base::fail("cannot open " + contents_dir.string() + ": " + errno_text(errno));
  if (auto written = write_tree(bytes, *tree, root.get(), contents.get()); !written) return written;
  (void)::rmdir(contents_dir.c_str());  // empty now; it goes with the directory holding it anyway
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

base::Status install_checked(const fs::path& package_file, std::string_view signature_base64,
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

  // Installs killed on the way left their directories, the administrator
  // step's owned by root: whichever of them no running process owns goes.
  const std::string stem = "." + top + ".update";
  remove_stale_temporary_dirs(installed->parent_path(), stem);
  auto staging = make_temporary_dir(installed->parent_path(), stem, 0700);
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

}  // namespace

base::Status install_package(const fs::path& package_file, std::string_view signature_base64,
                             const fs::path& install_dir, const InstallOptions& options) {
  // A package that needs more memory than there is to judge is refused like
  // any other; the staging directory goes as the failure unwinds.
  try {
    return install_checked(package_file, signature_base64, install_dir, options);
  } catch (const std::bad_alloc&) {
    return base::fail("the package cannot be installed: there is not enough memory to check it");
  }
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
