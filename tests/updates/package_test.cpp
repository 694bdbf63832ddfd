// Installing signed packages built at test time over a temporary install
// directory, by the program and by its administrator step.
#include "updates/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <fstream>
#include <optional>
#include <random>

#include "helpers.h"
#include "updates/privileged_install.h"

namespace {

using namespace update_test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// The tree lines list each entry sorted by path, as "d path" for a directory, "f path=content" for
// a file and "l path->target" for a link; this is the state every refused install must leave.
const std::vector<std::string> kOldTree = {"d lib", "f lib/old-only=stale", "f qel-node=old node",
                                           "f qelora-desktop=old program"};

// What every installable package holds: its top directory, the program, the
// application library and the engine runtime.
std::vector<Entry> with_program(std::vector<Entry> more = {}) {
  // The four entries every accepted package needs: the top directory, the executable program and
  // runtime (0755), and the library.
  std::vector<Entry> entries = {folder("qelora-desktop/"), file("qelora-desktop/qelora-desktop", "new program", 0755),
                                file("qelora-desktop/libqelora-desktop-app.so", "new library"),
                                file("qelora-desktop/qel-node", "new node", 0755)};
  // Extra entries go after the required ones, so a later entry with the same path replaces a
  // required one.
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}
const std::vector<std::string> kProgram = {"f libqelora-desktop-app.so=new library", "f qel-node=new node",
                                           "f qelora-desktop=new program"};

// kProgram with more lines, sorted as tree() sorts.
std::vector<std::string> program_and(std::vector<std::string> more) {
  // Joins and sorts so the result compares equal to tree()'s sorted output.
  more.insert(more.end(), kProgram.begin(), kProgram.end());
  std::sort(more.begin(), more.end());
  return more;
}

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  // Reserving text.size() * times once avoids regrowing while appending, which matters for the
  // 100,000-fold repeats below.
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

unsigned mode_of(const fs::path& path) {
  // lstat reads the link itself and not what it names; a failed call leaves the zeroed struct, so
  // a missing path reads as mode 0.
  struct stat info {};
  ::lstat(path.c_str(), &info);
  // Masking with 07777 keeps permission, setuid, setgid and sticky bits and drops the file type,
  // so a test can check that no special bit survives.
  return info.st_mode & 07777;
}

// Each test gets a temporary directory holding an installed old version and one neighbour file,
// with packages and keys kept in a second directory so that around() sees only what an install
// leaves beside its target.
class Install : public testing::Test {
 protected:
  Install() : keys(files / "keys") {
    write_old_version();
    // around() must report this file and nothing else after every install, refused or not.
    write_text(dir / "neighbour", "untouched");
  }
  void write_old_version() {
    write_text(install / "qelora-desktop", "old program");
    write_text(install / "qel-node", "old node");
    write_text(install / "lib" / "old-only", "stale");
  }
  // Everything in the temporary directory except the install directory.
  std::vector<std::string> around() const {
    // Names beside the install directory, sorted, so leftovers from an install show up as extra
    // names.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path() != install) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  struct Signed {
    fs::path file;
    std::string signature;
  };
  // The package in a file of its own, with its signature by our key for
  // `version` (newer than the installed program unless a test says otherwise).
  Signed sign(const std::string& package, const std::string& version = kNewer) {
    // The counter gives each signed package its own file name, so packages signed in one test
    // never overwrite each other.
    Signed out{files / ("package-" + std::to_string(++m_packages) + ".tar.gz"), keys.sign_base64(package, version)};
    write_text(out.file, package);
    return out;
  }
  updates::InstallOptions options(updates::PackageLimits limits = {}) {
    // Only the test key and the limits are set; the middle member is left null.
    return {keys.public_key_base64(), nullptr, limits};
  }
  base::Status install_bytes(const std::string& package, updates::PackageLimits limits = {}) {
    auto made = sign(package);
    return updates::install_package(made.file, made.signature, install, options(limits));
  }
  base::Status install_entries(const std::vector<Entry>& entries, updates::PackageLimits limits = {}) {
    return install_bytes(tar_gz(entries), limits);
  }
  // The administrator step as the program runs it, on our install directory with our key.
  int privileged(const std::vector<std::string_view>& args, const fs::path& target) {
    // The administrator step's arguments are given as the program would pass them, with the
    // install directory, the key and default limits.
    return updates::run_privileged_install(args, {target, keys.public_key_base64(), {}});
  }

  // Newer than the installed program (context::kAppVersion of the test build).
  static constexpr const char* kNewer = "0.2.0";
  TempDir dir;
  // Keeping packages out of dir means around() never sees them.
  TempDir files;  // packages and keys, apart from the install's surroundings
  // Built in the constructor from files / "keys"; files is declared before keys, so it already
  // exists when keys is made.
  Minisign keys;
  // Declared after dir, so it is set before the constructor body writes the old version into it.
  fs::path install = dir / "qelora-desktop";

 private:
  // Counts signed packages to number their files.
  int m_packages = 0;
};

TEST_F(Install, the_new_version_replaces_the_old_one_and_nothing_else_changes) {
  // One package mixes a replaced required file, a subdirectory, a symbolic link and a hard link,
  // so one install covers every allowed kind.
  auto installed = install_entries(
      with_program({file("qelora-desktop/qel-node", "new node", 0755), folder("qelora-desktop/share"),
                    file("qelora-desktop/share/page.js", "js"), symlink_entry("qelora-desktop/node", "qel-node"),
                    hardlink_entry("qelora-desktop/share/copy.js", "qelora-desktop/share/page.js")}));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_THAT(tree(install), ElementsAre("d share", "f libqelora-desktop-app.so=new library", "f qel-node=new node",
                                         "f qelora-desktop=new program", "f share/copy.js=js", "f share/page.js=js",
                                         "l node->qel-node"));
  // Both inodes are read so the hard link can be told from a copy with the same content.
  struct stat a {
  }, b{};
  ::stat((install / "share/page.js").c_str(), &a);
  ::stat((install / "share/copy.js").c_str(), &b);
  // The same inode means the entry was written as a hard link.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Any temporary directory the install used must be gone once it succeeds.
  EXPECT_THAT(around(), ElementsAre("neighbour")) << "no leftovers beside the install directory";
}

TEST_F(Install, hostile_entries_refuse_the_whole_package_and_leave_everything_as_it_was) {
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string entry;  // the name the refusal gives
    std::string why;
  };
  const fs::path outside = dir / "outside";
  // Each case adds one refused entry to an otherwise valid package; the refusal must name that
  // entry and reason, and nothing may change.
  const Case cases[] = {
      {"parent first component", {file("../x", "x")}, "../x", "leads out"},
      {"absolute path", {file("/abs/x", "x")}, "/abs/x", "has an absolute path"},
      {"dot-dot inside",
       {file("qelora-desktop/ok", "ok"), file("qelora-desktop/a/../../x", "x")},
       "qelora-desktop/a/../../x",
       "leads out"},
      {"another top directory", {file("other/qelora-desktop", "x", 0755)}, "other/qelora-desktop", "top directory"},
      {"symlink out, then a file under it",
       {symlink_entry("qelora-desktop/tmp", outside.string()), file("qelora-desktop/tmp/evil", "x")},
       "qelora-desktop/tmp",
       "outside"},
      {"relative symlink climbing out",
       {symlink_entry("qelora-desktop/up", "../../outside")},
       "qelora-desktop/up",
       "outside"},
      {"links each inside, chained out",
       {symlink_entry("qelora-desktop/sub/up", ".."), symlink_entry("qelora-desktop/sub/up2", "up/..")},
       "qelora-desktop/sub/up2",
       "outside"},
      {"a link made harmful by a later link",
       {folder("qelora-desktop/a"), symlink_entry("qelora-desktop/b", "a/.."), symlink_entry("qelora-desktop/a", ".")},
       "qelora-desktop/b",
       "outside"},
      {"a loop of links",
       {symlink_entry("qelora-desktop/x", "y"), symlink_entry("qelora-desktop/y", "x")},
       "qelora-desktop/x",
       "loop"},
      {"a file through a link inside",
       {symlink_entry("qelora-desktop/l", "."), file("qelora-desktop/l/f", "x")},
       "qelora-desktop/l/f",
       "passes through a link"},
      {"a file under a file",
       {file("qelora-desktop/f", "x"), file("qelora-desktop/f/g", "x")},
       "qelora-desktop/f/g",
       "lies under a file"},
      {"a file replacing a directory that holds entries",
       {file("qelora-desktop/d/x", "x"), file("qelora-desktop/d", "x")},
       "qelora-desktop/d",
       "replaces a directory"},
      {"hard link to a file outside",
       {hardlink_entry("qelora-desktop/passwd", "/etc/passwd")},
       "qelora-desktop/passwd",
       "hard link"},
      {"hard link climbing out",
       {hardlink_entry("qelora-desktop/n", "qelora-desktop/../neighbour")},
       "qelora-desktop/n",
       "hard link"},
      {"hard link through a link",
       {file("qelora-desktop/sub/f", "x"), symlink_entry("qelora-desktop/l", "sub"),
        hardlink_entry("qelora-desktop/h", "qelora-desktop/l/f")},
       "qelora-desktop/h",
       "hard link"},
      {"hard link to a path that has become a link",
       {file("qelora-desktop/x", "x"), symlink_entry("qelora-desktop/x", "qel-node"),
        hardlink_entry("qelora-desktop/h", "qelora-desktop/x")},
       "qelora-desktop/h",
       "hard link"},
      {"device node", {{"qelora-desktop/null", Entry::Kind::CharDevice, {}, 0666}}, "qelora-desktop/null", "device"},
      {"fifo", {{"qelora-desktop/pipe", Entry::Kind::Fifo, {}, 0644}}, "qelora-desktop/pipe", "FIFO"},
  };
  // SCOPED_TRACE names the case in any failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto installed = install_entries(with_program(c.entries));
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), StartsWith("the package entry \"" + c.entry + "\""));
    EXPECT_THAT(installed.error(), HasSubstr(c.why));
    // The old tree must be whole and nothing left beside it, so a refusal happens before anything
    // is written into place.
    EXPECT_EQ(tree(install), kOldTree);
    EXPECT_THAT(around(), ElementsAre("neighbour"));
    // The absolute-path case must not have created its file at the root either.
    EXPECT_FALSE(fs::exists(fs::path("/abs/x")));
  }
}

// Each case lacks a required entry, or has it in a form that does not count; the refusal names the
// first missing one in the order program, library, runtime.
TEST_F(Install, a_package_without_the_program_or_its_library_is_refused) {
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string why;
  };
  const std::string no_program = "the package holds no program: \"qelora-desktop/qelora-desktop\"";
  const std::string no_library =
      "the package holds no application library: \"qelora-desktop/libqelora-desktop-app.so\"";
  const std::string no_runtime = "the package holds no engine runtime: \"qelora-desktop/qel-node\"";
  const auto library = file("qelora-desktop/libqelora-desktop-app.so", "lib");
  const auto program = file("qelora-desktop/qelora-desktop", "program", 0755);
  const Case cases[] = {
      {"no entry at all", {}, no_program},
      {"only the top directory", {folder("qelora-desktop/")}, no_program},
      {"the library alone", {library}, no_program},
      {"a program that is not executable",
       {file("qelora-desktop/qelora-desktop", "program", 0644), library},
       no_program},
      {"a program that is a link",
       {library, symlink_entry("qelora-desktop/qelora-desktop", "libqelora-desktop-app.so")},
       no_program},
      {"a program that is a directory", {folder("qelora-desktop/qelora-desktop"), library}, no_program},
      {"the program alone", {program}, no_library},
      {"a library that is a link",
       {program, symlink_entry("qelora-desktop/libqelora-desktop-app.so", "qelora-desktop")},
       no_library},
      {"no engine runtime", {program, library}, no_runtime},
      {"an engine runtime that is not executable",
       {program, library, file("qelora-desktop/qel-node", "node", 0644)},
       no_runtime},
  };
  // Unlike other tests, these entries do not go through with_program, so the required files are
  // exactly what the case lists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto installed = install_entries(c.entries);
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), StartsWith(c.why));
    EXPECT_EQ(tree(install), kOldTree);
    EXPECT_THAT(around(), ElementsAre("neighbour"));
  }
}

TEST_F(Install, a_later_entry_of_a_path_replaces_the_earlier_one_and_nothing_is_written_through_a_link) {
  // Every pair below writes the same path twice in a different kind; only the last entry for each
  // path may remain.
  auto installed = install_entries(with_program({
      file("qelora-desktop/qel-node", "new node", 0755),
      file("qelora-desktop/twice", "first"),
      file("qelora-desktop/twice", "second"),
      // A hard link keeps the file its target named when it came.
      file("qelora-desktop/kept", "A"),
      hardlink_entry("qelora-desktop/link-to-kept", "qelora-desktop/kept"),
      file("qelora-desktop/kept", "B"),
      // A file over a link: the file is written, not what the link names.
      symlink_entry("qelora-desktop/was-link", "qel-node"),
      file("qelora-desktop/was-link", "plain"),
      file("qelora-desktop/becomes-link", "plain"),
      symlink_entry("qelora-desktop/becomes-link", "qel-node"),
      folder("qelora-desktop/empty-dir"),
      file("qelora-desktop/empty-dir", "now a file"),
      file("qelora-desktop/was-file", "x"),
      folder("qelora-desktop/was-file"),
      file("qelora-desktop/was-file/inside", "y"),
      symlink_entry("qelora-desktop/dir-over-link", "qel-node"),
      folder("qelora-desktop/dir-over-link"),
      file("qelora-desktop/dir-over-link/inside", "z"),
  }));
  ASSERT_TRUE(installed) << installed.error();
  // link-to-kept keeps "A" while kept ends as "B", so rewriting a path makes a new file and does
  // not write through an earlier hard link; was-link holds "plain" while qel-node keeps its
  // content.
  EXPECT_EQ(tree(install), program_and({"d dir-over-link", "d was-file", "f dir-over-link/inside=z",
                                        "f empty-dir=now a file", "f kept=B", "f link-to-kept=A", "f twice=second",
                                        "f was-file/inside=y", "f was-link=plain", "l becomes-link->qel-node"}));
}

// Any execute bit in a file's mode, even only for others as in 0601, gives 0755, no execute bit
// gives 0644, directories always get 0755, and setuid, setgid and sticky bits are dropped.
TEST_F(Install, modes_are_0755_for_directories_and_executables_0644_for_other_files_and_never_special) {
  struct Case {
    Entry entry;
    unsigned expected;
  };
  // folder() sets its own mode, so this overrides it to test directories with unusual modes.
  auto dir_with_mode = [](std::string path, unsigned mode) {
    Entry e = folder(std::move(path));
    e.mode = mode;
    return e;
  };
  const Case cases[] = {
      {dir_with_mode("qelora-desktop/sticky", 01777), 0755}, {dir_with_mode("qelora-desktop/closed", 0), 0755},
      {dir_with_mode("qelora-desktop/private", 0700), 0755}, {file("qelora-desktop/setuid", "x", 04755), 0755},
      {file("qelora-desktop/setgid", "x", 02711), 0755},     {file("qelora-desktop/owner-only", "x", 0600), 0644},
      {file("qelora-desktop/owner-runs", "x", 0700), 0755},  {file("qelora-desktop/nothing", "x", 0), 0644},
      {file("qelora-desktop/writable", "x", 0666), 0644},    {file("qelora-desktop/others-run", "x", 0601), 0755},
  };
  std::vector<Entry> entries = with_program();
  for (const auto& c : cases) entries.push_back(c.entry);
  // A link naming the setuid file checks that modes are applied to the files and that a link stays
  // a link.
  entries.push_back(symlink_entry("qelora-desktop/link", "setuid"));
  auto installed = install_entries(entries);
  ASSERT_TRUE(installed) << installed.error();
  // substr(15) removes the 15 characters of the top directory and its slash to get the path inside
  // the install directory.
  for (const auto& c : cases) EXPECT_EQ(mode_of(install / c.entry.path.substr(15)), c.expected) << c.entry.path;
  // The install directory itself ends with 0755 as well.
  EXPECT_EQ(mode_of(install), 0755u);
  EXPECT_TRUE(fs::is_symlink(install / "link"));
}

TEST_F(Install, the_caps_on_entries_content_and_package_size_refuse_a_package_past_them) {
  const auto entries =
      with_program({file("qelora-desktop/a", std::string(400, 'a')), file("qelora-desktop/b", std::string(400, 'b'))});
  const auto package = tar_gz(entries);
  // The required files hold "new program" and "new library" (11 bytes each) and "new node" (8):
  // 400 + 400 + 11 + 11 + 8 = 830.
  const std::uint64_t content = 400 + 400 + 11 + 11 + 8;  // a, b, the program, the library and the runtime
  struct Case {
    std::string what;
    updates::PackageLimits limits;
    std::string message;  // empty: installs
  };
  // Each limit is tried at the exact value, which installs, and one below, which refuses; with six
  // entries, a limit of 5 gives "more than 5 entries".
  const Case cases[] = {
      {"as many entries as allowed", {.max_entries = entries.size()}, ""},
      {"one entry more",
       {.max_entries = entries.size() - 1},
       "the package holds more than " + std::to_string(entries.size() - 1) + " entries"},
      {"as much content as allowed", {.max_unpacked_bytes = content}, ""},
      {"one byte more",
       {.max_unpacked_bytes = content - 1},
       "the package unpacks to more than " + std::to_string(content - 1) + " bytes"},
      {"a package file as large as allowed", {.max_package_bytes = package.size()}, ""},
      {"a byte larger",
       {.max_package_bytes = package.size() - 1},
       "the package is larger than " + std::to_string(package.size() - 1) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto installed = install_bytes(package, c.limits);
    if (c.message.empty()) {
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(read_text(install / "a"), std::string(400, 'a'));
      // After a successful case the old version is put back, so the next case starts from the same
      // tree.
      fs::remove_all(install);
      write_old_version();
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), c.message);
      EXPECT_EQ(tree(install), kOldTree);
    }
    EXPECT_THAT(around(), ElementsAre("neighbour"));
  }
}

TEST_F(Install, names_and_link_targets_beyond_the_system_limits_are_refused_as_their_header_is_read) {
  struct Case {
    std::string what;
    Entry entry;
    std::string why;
  };
  // PATH_MAX counts the terminating zero, so the longest path allowed is PATH_MAX - 1 bytes, while
  // NAME_MAX is itself the longest component allowed.
  const std::string too_long = "longer than the system's limit of " + std::to_string(PATH_MAX - 1) + " bytes";
  const std::string too_long_a_name =
      "with a component longer than the system's limit of " + std::to_string(NAME_MAX) + " bytes";
  // 15 bytes of top directory, 4080 of "b/" and one more: the limit's length itself.
  const std::string at_the_limit = "qelora-desktop/" + repeat("b/", 2040) + "c";
  // On a system where this length differs from PATH_MAX the case below would not test the limit,
  // so the test stops.
  ASSERT_EQ(at_the_limit.size(), std::size_t{PATH_MAX});
  const Case cases[] = {
      {"an entry 40,000 components deep", file("qelora-desktop/" + repeat("a/", 40000) + "f", "x"),
       "has a path " + too_long},
      {"a name as long as the limit", folder(at_the_limit), "has a path " + too_long},
      {"a component longer than the name limit", file("qelora-desktop/" + std::string(NAME_MAX + 1, 'n'), "x"),
       "has a path " + too_long_a_name},
      {"a link with a 100,000-component target", symlink_entry("qelora-desktop/deep", repeat("a/", 100000)),
       "is a link with a target " + too_long},
      {"a link whose target has a component too long",
       symlink_entry("qelora-desktop/wide", "a/" + std::string(NAME_MAX + 1, 'n')),
       "is a link with a target " + too_long_a_name},
      {"a hard link with a target too long", hardlink_entry("qelora-desktop/h", "qelora-desktop/" + repeat("a/", 3000)),
       "is a hard link with a target " + too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto installed = install_entries(with_program({c.entry}));
    ASSERT_FALSE(installed);
    // Only the first 100 characters of the name are compared, since the message shows a long name
    // by its beginning.
    EXPECT_THAT(installed.error(), StartsWith("the package entry \"" + c.entry.path.substr(0, 100)));
    EXPECT_THAT(installed.error(), HasSubstr("\" " + c.why));
    // Even the 80,000-byte name must not make the message long.
    EXPECT_LT(installed.error().size(), 400u) << "a long name is shown by its beginning";
    EXPECT_EQ(tree(install), kOldTree);
    EXPECT_THAT(around(), ElementsAre("neighbour"));
  }
  // A component as long as the name limit is a name like any other.
  const std::string widest(NAME_MAX, 'w');
  auto installed = install_entries(
      with_program({file("qelora-desktop/" + widest, "w"), symlink_entry("qelora-desktop/to-widest", widest)}));
  ASSERT_TRUE(installed) << installed.error();
  // Reading through the link checks that it resolves to the wide file.
  EXPECT_EQ(read_text(install / "to-widest"), "w");
}

TEST_F(Install, directories_a_name_implies_count_as_entries) {
  // Five headers; the file's name implies three directories no header names.
  const auto entries = with_program({file("qelora-desktop/d1/d2/d3/f", "deep")});
  // Four required entries plus one file make five headers, and d1, d2 and d3 add three, so all is
  // 8; a limit of 7 refuses and 8 installs.
  const std::uint64_t all = entries.size() + 3;
  auto refused = install_entries(entries, {.max_entries = all - 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the package holds more than " + std::to_string(all - 1) + " entries");
  EXPECT_EQ(tree(install), kOldTree);
  EXPECT_THAT(around(), ElementsAre("neighbour"));
  auto installed = install_entries(entries, {.max_entries = all});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_text(install / "d1/d2/d3/f"), "deep");
}

// A chain of directories deeper than the files the install may hold open,
// with files listed after the chain at its bottom, half way up and at the
// top, so that the write goes down the whole chain and back up again; and
// installed twice, so that the first one's tree is removed too.
TEST_F(Install, a_tree_deeper_than_the_files_it_may_hold_open_is_written_whole) {
  // 600 nested directories against 128 open files means the install cannot hold a descriptor for
  // each level at once.
  constexpr std::size_t kDepth = 600;
  constexpr rlim_t kOpenFiles = 128;
  std::vector<Entry> entries = with_program();
  std::string bottom = "qelora-desktop", middle;
  for (std::size_t n = 1; n <= kDepth; ++n) {
    bottom += "/d";
    entries.push_back(folder(bottom + "/"));
    if (n == kDepth / 2) middle = bottom;
  }
  entries.push_back(file(bottom + "/own", "own"));
  entries.push_back(file(middle + "/mid", "mid"));
  entries.push_back(file(bottom + "/low", "low", 0755));
  // The hard link in the middle names the file at the bottom, and the relative link at the bottom
  // names its parent's file, so links cross levels of the chain.
  entries.push_back(hardlink_entry(middle + "/half", bottom + "/low"));
  entries.push_back(symlink_entry(bottom + "/up", "../low"));
  entries.push_back(file("qelora-desktop/top", "top"));
  const auto made = sign(tar_gz(entries));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Only the soft limit is lowered, and never above its current value; the hard limit stays so the
  // old value can be set back.
  const rlimit lowered{std::min(kOpenFiles, before.rlim_cur), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The second install replaces the first, whose deep tree goes with it.
  auto installed = updates::install_package(made.file, made.signature, install, options());
  auto again = updates::install_package(made.file, made.signature, install, options());
  // The limit goes back before any ASSERT can return early, so later tests run with the usual
  // number of files.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(again) << again.error();
  const fs::path low = install / bottom.substr(15) / "low";
  EXPECT_EQ(read_text(low), "low");
  EXPECT_EQ(mode_of(low), 0755u);
  EXPECT_EQ(fs::read_symlink(install / bottom.substr(15) / "up"), "../low");
  // Two links, low and half, show the hard link was made and not copied.
  EXPECT_EQ(fs::hard_link_count(low), 2u);
  EXPECT_EQ(read_text(install / middle.substr(15) / "half"), "low");
  EXPECT_EQ(read_text(install / bottom.substr(15) / "own"), "own");
  EXPECT_EQ(read_text(install / middle.substr(15) / "mid"), "mid");
  EXPECT_EQ(read_text(install / "top"), "top");
  // A directory deep in the chain also gets its normalized mode.
  EXPECT_EQ(mode_of(install / fs::path(bottom.substr(15)).parent_path()), 0755u);
  EXPECT_THAT(around(), ElementsAre("neighbour"));
}

// Files listed taking turns between two far apart directories cannot each be
// written where they belong on the way; they still all land in their places.
TEST_F(Install, files_listed_in_any_order_land_in_their_places) {
  std::vector<Entry> entries = with_program();
  std::vector<std::string> expected = kProgram;
  std::string a = "qelora-desktop", b = "qelora-desktop";
  // Forty levels each of a and b put the two chains' bottoms far apart.
  for (int n = 0; n < 40; ++n) {
    a += "/a";
    b += "/b";
    entries.push_back(folder(a + "/"));
    entries.push_back(folder(b + "/"));
    expected.push_back("d " + a.substr(15));
    expected.push_back("d " + b.substr(15));
  }
  for (int n = 0; n < 200; ++n) {
    const std::string path = (n % 2 ? a : b) + "/f" + std::to_string(n);
    // Odd n go under a and even n under b, alternating every file; n % 3 == 0 gives 0755, so f0
    // (under b) is executable and f1 (under a) is not, as checked below.
    entries.push_back(file(path, std::to_string(n), n % 3 ? 0644 : 0755));
    expected.push_back("f " + path.substr(15) + "=" + std::to_string(n));
  }
  // The hard link crosses from one chain to the other, naming the first file written.
  entries.push_back(hardlink_entry(a + "/shared", b + "/f0"));
  expected.push_back("f " + a.substr(15) + "/shared=0");
  std::sort(expected.begin(), expected.end());
  auto installed = install_entries(entries);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(tree(install), expected);
  EXPECT_EQ(mode_of(install / b.substr(15) / "f0"), 0755u);
  EXPECT_EQ(mode_of(install / a.substr(15) / "f1"), 0644u);
  EXPECT_EQ(fs::hard_link_count(install / b.substr(15) / "f0"), 2u);
  EXPECT_THAT(around(), ElementsAre("neighbour"));
}

TEST_F(Install, every_link_on_the_way_counts_up_to_the_kernel_limit_of_forty) {
  // l40 leads through 39 more links to d; each x through all 40 of them to d/f.
  std::vector<Entry> chain = with_program({file("qelora-desktop/d/f", "f")});
  for (int i = 1; i <= 40; ++i)
    chain.push_back(symlink_entry("qelora-desktop/l" + std::to_string(i), i == 1 ? "d" : "l" + std::to_string(i - 1)));
  // A hundred links each walk the whole chain; since they all install, the count of links starts
  // afresh for each resolution.
  for (int i = 0; i < 100; ++i) chain.push_back(symlink_entry("qelora-desktop/d/x" + std::to_string(i), "../l40/f"));
  // m puts one more link in front of the chain.
  chain.push_back(symlink_entry("qelora-desktop/m", "l40"));
  auto installed = install_entries(chain);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(fs::read_symlink(install / "d/x99"), "../l40/f");

  struct Case {
    std::string what;
    Entry link;
  };
  // "n" naming m needs one link past the limit; "l40/../l40" walks the chain twice in one path.
  // Both must be reported as a loop.
  const Case cases[] = {
      {"a 41st link", symlink_entry("qelora-desktop/n", "m")},
      {"the chain walked twice", symlink_entry("qelora-desktop/n", "l40/../l40")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from the old version, since the chain itself was installed above.
    fs::remove_all(install);
    write_old_version();
    auto more = chain;
    more.push_back(c.link);
    auto refused = install_entries(more);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the package entry \"qelora-desktop/n\" is a link that never resolves (a loop of links)");
    EXPECT_EQ(tree(install), kOldTree);
    EXPECT_THAT(around(), ElementsAre("neighbour"));
  }
}

TEST_F(Install, directories_left_by_installs_no_running_process_owns_go_before_the_next) {
  LiveProcess running;
  // Leftover directories named with the install's prefix and a pid, each holding a half-written
  // tree: one of a pid with no process, one of a running process and one of this process.
  const fs::path dead = leftover(dir.path(), ".qelora-desktop.update", dead_pid());
  const fs::path live = leftover(dir.path(), ".qelora-desktop.update", running.pid());
  const fs::path ours = leftover(dir.path(), ".qelora-desktop.update", ::getpid());
  // Named like a dead process's directory, but a link: it and what it names stay.
  write_text(files / "elsewhere" / "kept", "kept");
  // A link with the dead pid's name must be left alone and not followed, so what it names
  // survives.
  const fs::path link = dir / (".qelora-desktop.update-" + std::to_string(dead_pid()) + "-Zz9zZ9");
  fs::create_directory_symlink(files / "elsewhere", link);

  auto installed = install_entries(with_program());
  ASSERT_TRUE(installed) << installed.error();
  // Only the directory whose pid has no process is removed before the install.
  EXPECT_FALSE(fs::exists(dead)) << "the dead process's directory went";
  EXPECT_TRUE(fs::exists(live / "qelora-desktop" / "half-written")) << "a running process's directory stays";
  EXPECT_TRUE(fs::exists(ours / "qelora-desktop" / "half-written")) << "this process's own stays";
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(files / "elsewhere" / "kept"), "kept");
  EXPECT_EQ(tree(install), kProgram);
}

// Lets the process map at most `more` bytes beyond what it maps now; nullopt
// lifts the limit again.
void limit_memory(std::optional<std::size_t> more) {
  std::size_t pages = 0;
  // The first field of /proc/self/statm is the total size of the process's mappings in pages.
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t now = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The hard limit stays infinite, so the soft limit can later be raised again to lift the cap.
  const rlimit limit{more ? now + *more : RLIM_INFINITY, RLIM_INFINITY};
  // Exit code 3 in the child cannot match the expected 0, so a failed setrlimit fails the test.
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
}

TEST_F(Install, a_package_too_large_to_judge_in_the_memory_there_is_is_refused_and_leaves_nothing_behind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator does not fail as the system's does";
#endif
  // 16,000 links with 4,000-byte targets, each within the limits: their tree
  // needs some 70 MB. The archive is built as it is written, so that this
  // process never holds it.
  const auto program = with_program();
  // Each target is 16 components of 249 characters plus a slash, 4,000 bytes, under both PATH_MAX
  // and NAME_MAX; 16,000 such links make some 64 MB of targets.
  const std::string target = repeat(std::string(249, 'x') + "/", 16);
  const std::size_t links = 16000;
  // tar_gz_of produces the entry for each index as it is written, so the whole list is never in
  // memory.
  const auto made = sign(tar_gz_of(program.size() + links, [&](std::size_t i) {
    return i < program.size() ? program[i] : symlink_entry("qelora-desktop/l" + std::to_string(i), target);
  }));
  // The administrator step in a process of its own, started afresh (so that
  // no memory freed by earlier tests is at hand), which may map 16 MiB more
  // than it does: a refusal, the old version in place and nothing beside it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limit_memory(16u << 20);
        const int status = privileged({made.file.string(), made.signature}, install);
        limit_memory(std::nullopt);
        const bool unchanged = tree(install) == kOldTree && around() == std::vector<std::string>{"neighbour"};
        std::error_code ignored;
        fs::remove_all(dir.path(), ignored);
        fs::remove_all(files.path(), ignored);
        std::_Exit(status == 1 ? (unchanged ? 0 : 2) : 1);
      },
      testing::ExitedWithCode(0),
      "qelora-desktop update: the package (cannot be installed: there is not enough memory|archive is damaged)");
}

TEST_F(Install, an_undecodable_or_unverified_package_or_a_missing_install_directory_fails_without_change) {
  // Content that does not compress, so that a large package is still being
  // read when its end turns out to be missing.
  std::mt19937 random(7);
  // A fixed seed gives the same noise on each run while it still does not compress.
  std::string noise(300000, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  auto small = tar_gz(with_program());
  auto large = tar_gz(with_program({file("qelora-desktop/noise", noise)}));
  struct Case {
    std::string what;
    std::string package;
    std::string message;
  };
  // The last 8 bytes of a gzip stream are its trailer, so cutting them leaves the deflate data
  // whole but the stream unfinished; only the large package is still being read when the end is
  // found missing.
  const Case cases[] = {
      {"cut in the compressed data", large.substr(0, large.size() / 2), "the package archive is damaged: "},
      // libarchive reports no reason for these.
      {"small, without its gzip trailer", small.substr(0, small.size() - 8),
       "the package is not a gzip-compressed tar archive: "},
      {"large, without its gzip trailer", large.substr(0, large.size() - 8), "the package archive is damaged: "},
      {"not an archive", "not an archive", "the package is not a gzip-compressed tar archive: "},
      {"empty", "", "the package is not a gzip-compressed tar archive: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto failed = install_bytes(c.package);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith(c.message));
    EXPECT_EQ(tree(install), kOldTree);
    EXPECT_THAT(around(), ElementsAre("neighbour"));
  }

  Minisign stranger(files / "stranger");
  auto made = sign(small);
  // The package is intact but its signature comes from another key.
  auto unverified = updates::install_package(made.file, stranger.sign_base64(small, kNewer), install, options());
  ASSERT_FALSE(unverified);
  EXPECT_THAT(unverified.error(),
              StartsWith("the package's signature does not verify: the signature was made with key"));
  // One appended byte, written after signing, makes the signature stop matching the file.
  write_text(made.file, small + "x");
  auto altered = updates::install_package(made.file, made.signature, install, options());
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error(), "the package's signature does not verify: the signature does not match the package");
  EXPECT_EQ(tree(install), kOldTree);
  EXPECT_THAT(around(), ElementsAre("neighbour"));

  // A missing install directory is refused with a message that says so.
  auto missing = updates::install_package(made.file, made.signature, dir / "nowhere", options());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("does not exist"));
}

// Runs `work` in a child process without administrator rights (as nobody
// when this process is root); its exit status.
int without_rights(const std::function<int()>& work) {
  pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped before the user, since after setuid there is no longer the right to
    // change the group; 100 reports that dropping failed.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 101 marks a child that did not exit normally, such as one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(Install,
       without_permission_beside_the_install_directory_the_administrator_step_gets_only_package_and_signature) {
  auto made = sign(tar_gz(with_program()));
  // With the parent directory read-only, nothing can be created beside the install directory, so
  // the program must hand the work to the callback.
  fs::permissions(dir.path(), fs::perms(0555));
  const fs::path seen = files / "seen";
  // The child may run as nobody, so it needs write access here to record what it saw.
  fs::permissions(files.path(), fs::perms(0777));
  // What the program hands to the administrator step, recorded.
  const int status = without_rights([&] {
    updates::InstallOptions handing = options();
    handing.privileged = [&](const fs::path& package, std::string_view signature, const fs::path& target) {
      write_text(seen, package.string() + "\n" + std::string(signature) + "\n" + target.string());
      // The callback records its three arguments and refuses, so the test sees exactly what would
      // be passed on.
      return base::Status(base::fail("refused by the administrator"));
    };
    auto installed = updates::install_package(made.file, made.signature, install, handing);
    return !installed && installed.error() == "refused by the administrator" ? 0 : 1;
  });
  // Write permission is given back before any ASSERT can return early, so the temporary directory
  // can still be removed.
  fs::permissions(dir.path(), fs::perms(0755));
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read_text(seen), made.file.string() + "\n" + made.signature + "\n" + install.string());
  EXPECT_EQ(tree(install), kOldTree);
  EXPECT_THAT(around(), ElementsAre("neighbour"));

  // The second half needs real administrator rights and is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "the administrator step needs root";
  // The administrator step, handed exactly that, does the whole install.
  ASSERT_EQ(privileged({made.file.string(), made.signature}, install), 0);
  EXPECT_EQ(tree(install), kProgram);
  EXPECT_THAT(around(), ElementsAre("neighbour"));
}

TEST_F(Install, the_administrator_step_installs_only_a_verified_package_over_an_application_directory_of_ours) {
  // 04755 and 06777 carry setuid and setgid bits that the administrator step must drop.
  auto made = sign(tar_gz(
      with_program({file("qelora-desktop/qel-node", "new node", 04755), file("qelora-desktop/tool", "t", 06777)})));
  Minisign stranger(files / "stranger");
  const std::string unpacked_tree = (files / "unpacked").string();  // what the step once took
  fs::create_directories(unpacked_tree);
  // "other" holds a file, not a directory, and "bare" an empty directory, so neither looks like an
  // installed copy of the program.
  write_text(dir / "other" / "qelora-desktop", "mine");
  fs::create_directories(dir / "bare" / "qelora-desktop");
  struct Case {
    std::string what;
    std::vector<std::string_view> args;
    fs::path target;
    std::string said;
  };
  const std::string stranger_signature = stranger.sign_base64(read_text(made.file), kNewer);
  // Ours, but for a release no newer than the installed 0.1.0: a way back to it.
  auto signed_for = [&](const std::string& version) { return keys.sign_base64(read_text(made.file), version); };
  // The installed version is 0.1.0, so 0.0.9 and 0.1.0 are both refused as not newer.
  const std::string older = signed_for("0.0.9"), same = signed_for("0.1.0");
  // Ours, for no release at all: it could be put over any version.
  const std::string unversioned =
      keys.sign_base64_with_comment(read_text(made.file), "timestamp:1\tfile:package.tar.gz\thashed");
  // Ours, naming a newer release and the installed one: either could be meant.
  const std::string twice =
      keys.sign_base64_with_comment(read_text(made.file), "timestamp:1\tversion:0.2.0\thashed\tversion:0.1.0");
  // The link is made after the cases are listed, since a case holds only its path.
  const std::string package = made.file.string(), link = (files / "link").string();
  const Case refusals[] = {
      {"no arguments", {}, install, "expected the package file and its signature"},
      {"an unpacked tree besides",
       {package, made.signature, unpacked_tree},
       install,
       "expected the package file and its signature"},
      {"a directory not named as ours", {package, made.signature}, dir / "other", "is not an installed"},
      {"a directory without the program",
       {package, made.signature},
       dir / "bare" / "qelora-desktop",
       "is not an installed"},
      {"another key's signature", {package, stranger_signature}, install, "the package's signature does not verify"},
      {"a package file that is a link", {link, made.signature}, install, "cannot read the package"},
      {"an older release",
       {package, older},
       install,
       "signed for version 0.0.9, which is not newer than the installed"},
      {"the installed release", {package, same}, install, "signed for version 0.1.0, which is not newer"},
      {"a release without a version", {package, unversioned}, install, "the update's signature names no version"},
      {"a release with two versions", {package, twice}, install, "the update's signature names more than one version"},
  };
  fs::create_symlink(made.file, files / "link");
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    // The step reports on standard error, captured here to check each refusal's message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(privileged(c.args, c.target), 1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, StartsWith("qelora-desktop update: "));
    EXPECT_THAT(said, HasSubstr(c.said));
    EXPECT_EQ(tree(install), kOldTree);
    // Every refusal must leave the install and the other directory as they were.
    EXPECT_EQ(read_text(dir / "other" / "qelora-desktop"), "mine");
  }
  // A newer release installs.
  const std::string newer = signed_for("0.2.0");
  EXPECT_EQ(privileged({package, newer}, install), 0);
  EXPECT_EQ(tree(install), program_and({"f tool=t"}));
  // Both modes come back as 0755, so no special bit survives.
  EXPECT_EQ(mode_of(install / "qel-node"), 0755u) << "no setuid bit survives";
  EXPECT_EQ(mode_of(install / "tool"), 0755u);
  // bare and other were made by this test; nothing else may appear beside the install.
  EXPECT_THAT(around(), ElementsAre("bare", "neighbour", "other"));
}

TEST_F(Install, a_kill_at_any_moment_leaves_a_complete_old_or_new_directory) {
  std::vector<Entry> entries = with_program();
  for (int i = 0; i < 200; ++i) {
    // 200 files of 20,000 bytes make the install take long enough for a random kill to land during
    // it.
    entries.push_back(
        file("qelora-desktop/f" + std::to_string(i), std::string(20000, static_cast<char>('a' + i % 26))));
  }
  const auto made = sign(tar_gz(entries));
  // The expected new tree is taken from a clean install into a scratch directory, so the check
  // below compares against a real result.
  const auto new_tree = [&] {
    TempDir scratch;
    fs::create_directories(scratch / "qelora-desktop");
    EXPECT_TRUE(updates::install_package(made.file, made.signature, scratch / "qelora-desktop", options()));
    return tree(scratch / "qelora-desktop");
  }();
  std::mt19937 random(std::random_device{}());
  int saw_old = 0, saw_new = 0;
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // _exit leaves the child without running the test framework's teardown or destructors.
      auto installed = updates::install_package(made.file, made.signature, install, options());
      ::_exit(installed ? 0 : 1);
    }
    ::usleep(std::uniform_int_distribution<int>(0, 40000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto now = tree(install);
    if (now == kOldTree) {
      ++saw_old;
    } else {
      // Any state other than the whole old or whole new tree fails the test.
      ASSERT_EQ(now, new_tree) << "round " << round << ": neither the old nor the new version";
      ++saw_new;
      // Put the old version back for the next round.
      fs::remove_all(install);
      write_old_version();
    }
  }
  // The counts are only recorded, since whether a round ends old or new depends on timing.
  RecordProperty("old", saw_old);
  RecordProperty("new", saw_new);
}

}  // namespace
