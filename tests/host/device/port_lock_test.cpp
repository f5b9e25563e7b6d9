// One owner of a port: the lock on a pseudo-terminal standing in for the serial port.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include "device/port_lock.h"
#include "pty_pair.h"
#include "scratch_dir.h"

namespace {

TEST(PortLock, ASecondOwnerIsToldWhoHoldsThePortAndWaitsItsTurn)
{
    PtyPair line;
    ASSERT_TRUE(pty_open(&line));
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // Through a link, as the simulator offers its port: the lock is the device's, not the name's.
    ASSERT_EQ(symlink(line.path.c_str(), "port"), 0);

    PortLock first, second;
    std::string err;
    ASSERT_EQ(port_acquire(line.path, 0, &first, &err), 0) << err;
    EXPECT_EQ(port_holder("port").find("pid " + std::to_string(getpid()) + " ("), 0u) << port_holder("port");

    bool busy = false;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port_acquire("port", 0, &second, &err, &busy), -1);
    EXPECT_TRUE(busy);
    EXPECT_EQ(err.find("port: in use by pid " + std::to_string(getpid()) + " ("), 0u) << err;
    EXPECT_NE(err.find("unit_tests"), std::string::npos) << err;
    EXPECT_EQ(second.fd, -1);

    std::thread done([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        port_release(&first);
    });
    EXPECT_EQ(port_acquire("port", 5000, &second, &err, &busy), 0) << err;
    done.join();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_GE(second.fd, 0);
    EXPECT_FALSE(second.exclusive) << "a pseudo-terminal is guarded by the lock alone";
    port_release(&second);
    EXPECT_EQ(port_holder("port"), "");
    pty_close(&line);
}

TEST(PortLock, APortThatAppearsIsWaitedForAndOneThatCannotBeIsNot)
{
    PtyPair line;
    ASSERT_TRUE(pty_open(&line));
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ScratchDir::put("plain", "not a port");
    PortLock lock;
    std::string err;

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port_acquire("plain", 120000, &lock, &err), -1);
    // Waiting would take the whole 120 s; a busy machine may take a while for the refusal.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << "waited for a plain file";
    EXPECT_EQ(err.find("plain: not a serial port"), 0u) << err;

    EXPECT_EQ(port_acquire("later", 0, &lock, &err), -1);
    EXPECT_EQ(err, "later: No such file or directory");
    std::thread plug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(symlink(line.path.c_str(), "later"), 0);
    });
    EXPECT_EQ(port_acquire("later", 5000, &lock, &err), 0) << err;
    plug.join();
    port_release(&lock);
    port_release(&lock);  // twice is harmless
    pty_close(&line);
}

}  // namespace
