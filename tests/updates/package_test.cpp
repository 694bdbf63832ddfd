// Installing packages built at test time over a temporary install directory.
#include "updates/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <random>

#include "helpers.h"

namespace {

using namespace update_test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

class Install : public testing::Test {
 protected:
  Install() {
    write_text(install / "qelora-desktop", "old program");
    write_text(install / "qel-node", "old node");
    write_text(install / "lib" / "old-only", "stale");
    write_text(dir / "neighbour", "untouched");
  }
  // Everything in the temporary directory except the install directory.
  std::vector<std::string> around() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path() != install) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  fs::path install = dir / "qelora-desktop";
};

const std::vector<std::string> kOldTree = {"d lib", "f lib/old-only=stale", "f qel-node=old node",
                                           "f qelora-desktop=old program"};

TEST_F(Install, the_new_version_replaces_the_old_one_and_nothing_else_changes) {
  auto package = tar_gz({folder("qelora-desktop/"), file("qelora-desktop/qelora-desktop", "new program", 0755),
                         file("qelora-desktop/qel-node", "new node", 0755), folder("qelora-desktop/share"),
                         file("qelora-desktop/share/page.js", "js"), symlink_entry("qelora-desktop/node", "qel-node"),
                         hardlink_entry("qelora-desktop/share/copy.js", "qelora-desktop/share/page.js")});
  auto installed = updates::install_package(package, install);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_THAT(tree(install), ElementsAre("d share", "f qel-node=new node", "f qelora-desktop=new program",
                                         "f share/copy.js=js", "f share/page.js=js", "l node->qel-node"));
  EXPECT_TRUE(fs::status(install / "qelora-desktop").permissions() == fs::perms(0755));
  struct stat a {
  }, b{};
  ::stat((install / "share/page.js").c_str(), &a);
  ::stat((install / "share/copy.js").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_THAT(around(), ElementsAre("neighbour")) << "no leftovers beside the install directory";
}

TEST_F(Install, hostile_entries_refuse_the_whole_package_and_leave_everything_as_it_was) {
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string entry;  // the name the refusal gives
  };
  const fs::path outside = dir / "outside";
  const Case cases[] = {
      {"parent first component", {file("../x", "x")}, "../x"},
      {"absolute path", {file("/abs/x", "x")}, "/abs/x"},
      {"dot-dot inside",
       {file("qelora-desktop/ok", "ok"), file("qelora-desktop/a/../../x", "x")},
       "qelora-desktop/a/../../x"},
      {"symlink out, then a file under it",
       {symlink_entry("qelora-desktop/tmp", outside.string()), file("qelora-desktop/tmp/evil", "x")},
       "qelora-desktop/tmp"},
      {"relative symlink climbing out", {symlink_entry("qelora-desktop/up", "../../outside")}, "qelora-desktop/up"},
      {"hard link to a file outside",
       {hardlink_entry("qelora-desktop/passwd", "/etc/passwd")},
       "qelora-desktop/passwd"},
      {"hard link climbing out",
       {hardlink_entry("qelora-desktop/n", "qelora-desktop/../neighbour")},
       "qelora-desktop/n"},
      {"device node", {{"qelora-desktop/null", Entry::Kind::CharDevice, {}, 0666}}, "qelora-desktop/null"},
      {"fifo", {{"qelora-desktop/pipe", Entry::Kind::Fifo, {}, 0644}}, "qelora-desktop/pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto installed = updates::install_package(tar_gz(c.entries), install);
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), StartsWith("the package entry \"" + c.entry + "\""));
    EXPECT_EQ(tree(install), kOldTree);
    EXPECT_THAT(around(), ElementsAre("neighbour"));
    EXPECT_FALSE(fs::exists(fs::path("/abs/x")));
  }
}

TEST_F(Install, a_damaged_archive_or_missing_install_directory_fails_without_change) {
  auto package = tar_gz({file("qelora-desktop/qelora-desktop", std::string(100000, 'p'))});
  auto cut = package.substr(0, package.size() - 10);
  auto failed = updates::install_package(cut, install);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("damaged"));
  EXPECT_FALSE(updates::install_package("not an archive", install));
  EXPECT_EQ(tree(install), kOldTree);
  EXPECT_THAT(around(), ElementsAre("neighbour"));
  auto missing = updates::install_package(package, dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("does not exist"));
}

TEST_F(Install, without_permission_beside_the_install_directory_the_privileged_step_gets_the_unpacked_tree) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  auto package = tar_gz({file("qelora-desktop/qelora-desktop", "new")});
  fs::permissions(dir.path(), fs::perms(0555));
  std::vector<std::string> seen;
  auto installed = updates::install_package(package, install, [&](const fs::path& unpacked, const fs::path& target) {
    seen = tree(unpacked);
    EXPECT_EQ(target, install);
    return base::Status(base::fail("refused by the administrator"));
  });
  fs::permissions(dir.path(), fs::perms(0755));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "refused by the administrator");
  EXPECT_THAT(seen, ElementsAre("f qelora-desktop=new"));
  EXPECT_EQ(tree(install), kOldTree);
}

TEST_F(Install, the_privileged_helper_swaps_only_an_installed_application_directory) {
  TempDir staged;
  write_text(staged / "qelora-desktop", "new");
  EXPECT_EQ(updates::run_privileged_swap({staged.path().string(), install.string()}), 0);
  EXPECT_THAT(tree(install), ElementsAre("f qelora-desktop=new"));
  EXPECT_THAT(around(), ElementsAre("neighbour"));
  // Anything else is refused, whatever the caller says.
  write_text(dir / "other" / "file", "mine");
  EXPECT_EQ(updates::run_privileged_swap({staged.path().string(), (dir / "other").string()}), 1);
  EXPECT_EQ(read_text(dir / "other" / "file"), "mine");
  EXPECT_EQ(updates::run_privileged_swap({staged.path().string()}), 1);
}

TEST_F(Install, a_kill_at_any_moment_leaves_a_complete_old_or_new_directory) {
  std::vector<Entry> entries = {folder("qelora-desktop/")};
  std::vector<std::string> expected_new;
  for (int i = 0; i < 200; ++i) {
    entries.push_back(
        file("qelora-desktop/f" + std::to_string(i), std::string(20000, static_cast<char>('a' + i % 26))));
  }
  const auto package = tar_gz(entries);
  const auto new_tree = [&] {
    TempDir scratch;
    fs::create_directories(scratch / "qelora-desktop");
    EXPECT_TRUE(updates::install_package(package, scratch / "qelora-desktop"));
    return tree(scratch / "qelora-desktop");
  }();
  std::mt19937 random(std::random_device{}());
  int saw_old = 0, saw_new = 0;
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto installed = updates::install_package(package, install);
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
      ASSERT_EQ(now, new_tree) << "round " << round << ": neither the old nor the new version";
      ++saw_new;
      // Put the old version back for the next round.
      fs::remove_all(install);
      write_text(install / "qelora-desktop", "old program");
      write_text(install / "qel-node", "old node");
      write_text(install / "lib" / "old-only", "stale");
    }
  }
  RecordProperty("old", saw_old);
  RecordProperty("new", saw_new);
}

}  // namespace
