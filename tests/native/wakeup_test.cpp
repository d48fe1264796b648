#include "platform/wakeup.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>

namespace {

std::set<int> openDescriptors() {
    std::set<int> open;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return open;
    for (dirent* entry; (entry = readdir(folder)) != nullptr;) {
        if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
    }
    open.erase(dirfd(folder));
    closedir(folder);
    return open;
}

}  // namespace

// A process at its limit of descriptors still waits and wakes: posts, from
// this thread or another, are kept and end the wait.
TEST(Wakeup, NeedsNoDescriptor) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    platform::Wakeup wakeup;
    wakeup.post();
    bool kept = wakeup.take();
    bool again = wakeup.take();
    std::thread poster([&] { wakeup.post(); });
    wakeup.wait();
    poster.join();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(kept);
    EXPECT_FALSE(again);
    EXPECT_FALSE(wakeup.take());
}

// Ruby code can close any descriptor by its number, and the next file it
// opens takes the number: a post must never write into that file.
TEST(Wakeup, PostsNeverReachAFileThatCodeOpensInItsPlace) {
    std::set<int> before = openDescriptors();
    platform::Wakeup wakeup;
    wakeup.post();
    ASSERT_TRUE(wakeup.take());
    for (int fd : openDescriptors()) {
        if (before.count(fd) == 0) close(fd);
    }
    char path[] = "/tmp/vantrel-wakeup-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    wakeup.post();
    struct stat written {};
    ASSERT_EQ(fstat(file, &written), 0);
    close(file);
    EXPECT_EQ(written.st_size, 0);
    EXPECT_TRUE(wakeup.take());
}
