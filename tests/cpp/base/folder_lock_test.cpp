#include "base/folder_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace nyvalo::base {
namespace {

namespace fs = std::filesystem;

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nyvalo_lock_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string refusal() const {
    return "database " + dir_.string() + " is already open (its lock file " + (dir_ / "db.lock").string() +
           " is held by another Database object or process)";
  }

  fs::path dir_;
};

// A second lock of one folder fails at once, within one process as across processes; the lock
// goes with its holder (dropped, or its process killed).
TEST_F(FolderLockTest, OneHolderAtATime) {
  {
    auto first = lock_folder(dir_, "db.lock");
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().message);
    auto second = lock_folder(dir_, "db.lock");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, refusal());
    FolderLock moved = std::move(**first);  // moving keeps the lock
    EXPECT_FALSE(lock_folder(dir_, "db.lock"));
  }
  auto again = lock_folder(dir_, "db.lock");
  ASSERT_TRUE(again && *again);
  again->reset();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = lock_folder(dir_, "db.lock");
    const char byte = held && *held ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  auto refused = lock_folder(dir_, "db.lock");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, refusal());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  auto after = lock_folder(dir_, "db.lock");
  EXPECT_TRUE(after && *after);
}

// The lock file removed while held (or removed and made again) frees nothing: the folder itself
// is locked too, so a second holder is refused, in this process as in another.
TEST_F(FolderLockTest, ARemovedLockFileAdmitsNoSecondHolder) {
  auto first = lock_folder(dir_, "db.lock");
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().message);
  fs::remove(dir_ / "db.lock");
  auto second = lock_folder(dir_, "db.lock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, refusal());
  EXPECT_TRUE(fs::exists(dir_ / "db.lock"));  // the refused attempt made a new one
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    first->reset();  // the child's copies of the descriptors must not count as its own lock
    auto other = lock_folder(dir_, "db.lock");
    ::_exit(other ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  first->reset();
  auto after = lock_folder(dir_, "db.lock");
  EXPECT_TRUE(after && *after);
}

// A folder that cannot be written and holds no lock file opens without a lock; other failures
// name the lock file.
TEST_F(FolderLockTest, UnwritableFolderWithoutLockFileOpensUnlocked) {
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(dir_.c_str(), W_OK) == 0) {
    fs::permissions(dir_, fs::perms::owner_all);
    GTEST_SKIP() << "permissions do not bind this user (root); the read-only mount is tested from Python";
  }
  auto lock = lock_folder(dir_, "db.lock");
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_FALSE(*lock);
}

TEST_F(FolderLockTest, AMissingFolderIsAnErrorNamingTheLockFile) {
  auto lock = lock_folder(dir_ / "absent", "db.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message.rfind((dir_ / "absent" / "db.lock").string() + ": ", 0), 0u) << lock.error().message;
}

}  // namespace
}  // namespace nyvalo::base
