/*
 * Exercises base::fs, which covers whole-file atomic replacement, reading, appending, directory
 * creation, size-limited reads, file versions and the cleanup of leftover temporaries. Each test
 * runs in its own TempDir. Most of them end by checking with names_in that only the expected
 * entries remain, because an atomic write goes through a temporary sibling file that must not be
 * left behind on success or failure. Errors are compared as the system's error text, such as
 * "Permission denied". Tests that change state shared by the whole process (resource limits,
 * signal handling, directory permissions) put it back before their checks can abort the test.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

namespace {

namespace stdfs = std::filesystem;

using test_support::TempDir;

// The names in a directory, in the order it lists them.
std::vector<std::string> names_in(const TempDir& dir) {
  // directory_iterator gives no particular order. Checks against a single name are not affected,
  // and the stale-temporaries test sorts before comparing.
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
  return out;
}

// Root ignores directory permissions, so the unwritable-directory test cannot fail as expected
// when run as root.
bool running_as_root() { return ::geteuid() == 0; }

TEST(Fs, atomic_write_replaces_the_whole_content_and_leaves_only_the_file) {
  // Both durability modes run through the same checks, so they must look identical on disk.
  for (auto durability : {base::fs::Durability::Synced, base::fs::Durability::NotSynced}) {
    TempDir dir;
    const auto file = dir.path() / "settings.json";
    ASSERT_TRUE(base::fs::write_file_atomic(file, std::string(10000, 'x'), durability));
    // A 5-byte write after a 10000-byte one would leave 9995 stale bytes if the file were
    // overwritten in place without truncating. The read shows the content was replaced as a whole.
    ASSERT_TRUE(base::fs::write_file_atomic(file, "short", durability));
    EXPECT_EQ(base::fs::read_file(file).value(), "short");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"settings.json"});
  }
}

TEST(Fs, atomic_write_keeps_the_permissions_of_the_file_it_replaces) {
  TempDir dir;
  const auto file = dir.path() / "f";
  ASSERT_TRUE(base::fs::write_file_atomic(file, "a"));
  // Mode 0600. The replacement is a new file, so it keeps this mode only if the mode is carried
  // over from the file it replaces.
  stdfs::permissions(file, stdfs::perms::owner_read | stdfs::perms::owner_write);
  ASSERT_TRUE(base::fs::write_file_atomic(file, "b"));
  EXPECT_EQ(stdfs::status(file).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// Renaming onto the link's path would replace the link itself. The test requires the link to
// survive and the file it points to to get the new content.
TEST(Fs, atomic_write_through_a_symbolic_link_replaces_the_linked_file) {
  TempDir dir;
  const auto real = dir.path() / "real";
  const auto link = dir.path() / "link";
  ASSERT_TRUE(base::fs::write_file_atomic(real, "old"));
  stdfs::create_symlink(real, link);
  ASSERT_TRUE(base::fs::write_file_atomic(link, "new"));
  EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(link)));
  EXPECT_EQ(base::fs::read_file(real).value(), "new");
}

TEST(Fs, atomic_write_into_an_unwritable_directory_fails_with_the_system_text) {
  if (running_as_root()) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  // Read and search but no write permission, so no temporary can be created in the directory.
  stdfs::permissions(dir.path(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  const auto r = base::fs::write_file_atomic(dir.path() / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied");
  // Full owner permission is restored before the directory is listed and torn down.
  stdfs::permissions(dir.path(), stdfs::perms::owner_all);
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(Fs, a_write_that_fails_midway_keeps_the_old_content_and_removes_the_temporary) {
  TempDir dir;
  const auto file = dir.path() / "f";
  ASSERT_TRUE(base::fs::write_file_atomic(file, "old"));
  // A file-size limit makes the write fail part way, like a full disk would.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which kills the process by default. With the signal
  // ignored, the write instead fails with EFBIG, whose text is "File too large".
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // 1024 bytes is below the 8192-byte content, so the temporary file breaks off part way through.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto r = base::fs::write_file_atomic(file, std::string(8192, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large");
  EXPECT_EQ(base::fs::read_file(file).value(), "old");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"f"});
}

TEST(Fs, failed_rename_removes_the_temporary_file_and_keeps_the_target) {
  TempDir dir;
  // A directory in the file's place: the temporary is written, the rename fails.
  stdfs::create_directory(dir.path() / "target");
  // Renaming a file onto an existing directory fails with EISDIR, after the temporary has been
  // written.
  const auto r = base::fs::write_file_atomic(dir.path() / "target", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"target"});
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "target"));
}

TEST(Fs, concurrent_atomic_writes_leave_one_complete_content) {
  TempDir dir;
  const auto file = dir.path() / "f";
  std::vector<std::thread> writers;
  // 8 threads each write 25 times. Thread t writes 4096 + t copies of the letter 'a' + t, so each
  // writer's content is distinct in both length and byte.
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      const std::string content(4096 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(base::fs::write_file_atomic(file, content));
    });
  }
  for (auto& w : writers) w.join();
  const std::string content = base::fs::read_file(file).value();
  ASSERT_GE(content.size(), 4096u);
  // The first byte names the writer. For example, 'c' gives t = 2, so the file must be exactly
  // 4098 'c's. Any mix of two writers fails this.
  const int t = content[0] - 'a';
  EXPECT_EQ(content, std::string(4096 + t, content[0]));
  // Concurrent writers to one target must use distinct temporaries and remove all of them.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"f"});
}

TEST(Fs, read_and_append_report_missing_files) {
  TempDir dir;
  const auto r = base::fs::read_file(dir.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  const auto log = dir.path() / "log";
  ASSERT_TRUE(base::fs::append_file(log, "a\n"));
  ASSERT_TRUE(base::fs::append_file(log, "b\n"));
  EXPECT_EQ(base::fs::read_file(log).value(), "a\nb\n");
  // The parent "no" does not exist, and append_file does not create it.
  EXPECT_FALSE(base::fs::append_file(dir.path() / "no" / "log", "x"));
}

TEST(Fs, create_directories_makes_parents_and_refuses_a_file_in_the_way) {
  TempDir dir;
  EXPECT_TRUE(base::fs::create_directories(dir.path() / "a" / "b" / "c"));
  // A directory that already exists counts as success.
  EXPECT_TRUE(base::fs::create_directories(dir.path() / "a" / "b"));
  ASSERT_TRUE(base::fs::write_file_atomic(dir.path() / "file", ""));
  // A regular file part way along the path gives ENOTDIR.
  const auto below = base::fs::create_directories(dir.path() / "file" / "sub");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error(), "Not a directory");
  // A file at the path itself is also refused.
  EXPECT_FALSE(base::fs::create_directories(dir.path() / "file"));
}

TEST(Fs, small_file_reads_take_only_regular_files_within_the_limit) {
  TempDir dir;
  const auto file = dir.path() / "settings.json";
  ASSERT_TRUE(base::fs::write_file_atomic(file, "0123456789"));
  stdfs::create_symlink(file, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  stdfs::create_directory(dir.path() / "dir");

  // The limit is inclusive: a 10-byte file passes with a limit of 10 and is refused with 9.
  EXPECT_EQ(base::fs::read_small_file(file, 10).value(), "0123456789");
  // A link is followed to its target, which is a regular file, so it is accepted.
  EXPECT_EQ(base::fs::read_small_file(dir.path() / "link", 10).value(), "0123456789");
  EXPECT_EQ(base::fs::read_small_file("/dev/null").error(), "not a regular file");
  // Refused at once: a FIFO without a writer would otherwise block the read for good.
  EXPECT_EQ(base::fs::read_small_file(dir.path() / "fifo").error(), "not a regular file");
  EXPECT_EQ(base::fs::read_small_file(dir.path() / "dir").error(), "not a regular file");
  EXPECT_EQ(base::fs::read_small_file(file, 9).error(), "larger than 9 bytes");
  EXPECT_EQ(base::fs::read_small_file(dir.path() / "missing").error(), "No such file or directory");

  // The default limit is kSmallFileLimit. Exactly that many bytes pass, and one more fails with
  // the limit named in the message.
  ASSERT_TRUE(base::fs::write_file_atomic(file, std::string(base::fs::kSmallFileLimit, 'x')));
  EXPECT_TRUE(base::fs::read_small_file(file));
  ASSERT_TRUE(base::fs::write_file_atomic(file, std::string(base::fs::kSmallFileLimit + 1, 'x')));
  EXPECT_EQ(base::fs::read_small_file(file).error(), "larger than 1048576 bytes");
}

// file_version is nullopt for a missing path and is compared as a whole value.
TEST(Fs, a_file_version_changes_with_every_write_and_only_then) {
  TempDir dir;
  const auto file = dir.path() / "intent.state";
  EXPECT_EQ(base::fs::file_version(file), std::nullopt);
  ASSERT_TRUE(base::fs::write_file_atomic(file, "armed\n"));
  const auto first = base::fs::file_version(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(base::fs::file_version(file), first) << "looking changes nothing";
  stdfs::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(base::fs::file_version(dir.path() / "link"), first) << "a link is followed";

  // The same bytes again, at once: still a new version.
  ASSERT_TRUE(base::fs::write_file_atomic(file, "armed\n", base::fs::Durability::NotSynced));
  const auto second = base::fs::file_version(file);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  ASSERT_TRUE(base::fs::append_file(file, "x"));
  EXPECT_NE(base::fs::file_version(file), second);
  stdfs::remove(file);
  EXPECT_EQ(base::fs::file_version(file), std::nullopt);
}

// The id of a process that has ended (and been reaped).
pid_t ended_process() {
  // The child leaves with _exit, so it runs no exit handlers and no test-framework teardown of its
  // own.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // After waitpid the child is reaped, so no live process has this id.
  return child;
}

// Temporaries are named dot, target name, ".tmp-", pid, "-", decimal counter. Only names of that
// exact shape with a dead pid are removed. The kept ones are, in order, not a temporary, this
// process's own, pid 1, missing counter, non-numeric counter, no leading dot, and a negative pid.
TEST(Fs, stale_temporaries_of_ended_processes_are_removed_and_nothing_else) {
  TempDir dir;
  const std::string dead = std::to_string(ended_process());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> removed = {
      ".desktop-settings.json.tmp-" + dead + "-3",
      "..window-state.json.tmp-" + dead + "-0",
      ".intent-12-ab.state.tmp-" + dead + "-17",
  };
  const std::vector<std::string> kept = {
      "desktop-settings.json",
      ".desktop-settings.json.tmp-" + self + "-1",  // this process may be writing it right now
      ".desktop-settings.json.tmp-1-1",             // a running process
      ".x.tmp-" + dead,
      ".x.tmp-" + dead + "-1a",
      "x.tmp-" + dead + "-1",
      ".x.tmp--1-1",
  };
  // Each name is the target of an atomic write, so the name itself ends up on disk.
  for (const auto& name : removed) ASSERT_TRUE(base::fs::write_file_atomic(dir.path() / name, "x"));
  for (const auto& name : kept) ASSERT_TRUE(base::fs::write_file_atomic(dir.path() / name, "x"));
  const std::string folder = ".d.tmp-" + dead + "-1";
  const std::string link = ".l.tmp-" + dead + "-2";
  // A directory and a link, both with a dead pid in a matching name, must also be left alone: only
  // regular files are removed.
  stdfs::create_directory(dir.path() / folder);
  stdfs::create_symlink(dir.path() / "desktop-settings.json", dir.path() / link);

  base::fs::remove_stale_temporaries(dir.path());
  std::vector<std::string> expected = kept;
  expected.push_back(folder);
  expected.push_back(link);
  std::vector<std::string> names = names_in(dir);
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  base::fs::remove_stale_temporaries(dir.path() / "missing");  // no directory: nothing to do, no failure
}

}  // namespace
