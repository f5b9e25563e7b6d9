// host_write_all on a pseudo-terminal, which takes a block a few KB at a time: the whole block
// arrives in order however the far end reads it, and a far end that stops reading fails the
// write at its deadline, not before.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include "device/link.h"
#include "pty_pair.h"

namespace {

struct LinkWrite : ::testing::Test {
    PtyPair line;
    int fd = -1;
    void SetUp() override
    {
        ASSERT_TRUE(pty_open(&line));
        std::string err;
        fd = host_port_open(line.path, &err);
        ASSERT_GE(fd, 0) << err;
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        pty_close(&line);
    }
};

std::vector<unsigned char> numbered(size_t n)
{
    std::vector<unsigned char> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return b;
}

TEST_F(LinkWrite, ABlockManyTimesThePortsRoomArrivesWholeAndInOrder)
{
    // A reader that takes the bytes as they come, and one that takes small bites with pauses, so
    // that the writer finds the port full over and over.
    struct Case {
        size_t bite;
        int pause_us;
    };
    for (const Case c : {Case{65536, 0}, Case{700, 300}}) {
        const std::vector<unsigned char> block = numbered(kFrameLen + kPayloadLen);
        std::vector<unsigned char> got;
        std::thread reader([&] {
            std::vector<unsigned char> buf(c.bite);
            while (got.size() < block.size()) {
                size_t n = fd_read_exact(line.master, buf.data(), std::min(c.bite, block.size() - got.size()), 20000);
                if (n == 0)
                    return;
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
                if (c.pause_us > 0)
                    usleep(static_cast<useconds_t>(c.pause_us));
            }
        });
        EXPECT_TRUE(host_write_all(fd, block.data(), block.size(), 60000)) << "bite " << c.bite;
        reader.join();
        EXPECT_TRUE(got == block) << "bite " << c.bite << ": " << got.size() << " of " << block.size() << " bytes";
    }
}

TEST_F(LinkWrite, AFarEndThatDoesNotReadFailsTheWriteAtItsDeadline)
{
    const std::vector<unsigned char> block = numbered(kFrameLen + kPayloadLen);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(host_write_all(fd, block.data(), block.size(), 300));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(waited.count(), 290);
    EXPECT_LT(waited.count(), 30000) << "the deadline was not kept";
}

}  // namespace
