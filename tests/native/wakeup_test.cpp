#include "platform/wakeup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

// A process at its limit of descriptors gets no wait that never ends: the
// caller is told, and waits elsewhere.
TEST(Wakeup, WithoutADescriptorItSaysSoAndAPostStillEndsTheNextWait) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    platform::Wakeup starved;
    bool ready = starved.ready();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(ready);

    platform::Wakeup wakeup;
    ASSERT_TRUE(wakeup.ready());
    std::thread poster([&] { wakeup.post(); });
    wakeup.wait();
    poster.join();
    EXPECT_FALSE(wakeup.take());
}
