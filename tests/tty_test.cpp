#include "tty.h"

#include "pty_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A pseudo-terminal keeps every setting a serial port has except two: its driver forces CS8 and
// clears PARENB whatever it is asked, and the C library then reports the request as invalid.
// The wrappers below record the settings the code hands to the watched descriptor, pass them on
// with those two fields as the driver will hold them anyway, and give the recorded fields back
// from tcgetattr, so the line behaves like a board UART. They can also make one tcsetattr call
// fail, to reach the code's handling of that.
namespace {

int watched_fd = -1;                   // descriptor whose settings are recorded; -1 for none
std::vector<termios> applied;          // settings handed to tcsetattr on watched_fd, in order
size_t fail_call = 0;                  // 1-based tcsetattr call on watched_fd that fails; 0 none

using tcsetattr_fn = int (*)(int, int, const termios *);
using tcgetattr_fn = int (*)(int, termios *);

template <typename Fn>
Fn next_symbol(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int tcsetattr(int fd, int optional_actions, const termios *t) noexcept
{
    static tcsetattr_fn real = next_symbol<tcsetattr_fn>("tcsetattr");
    if (fd < 0 || fd != watched_fd)
        return real(fd, optional_actions, t);
    applied.push_back(*t);
    if (applied.size() == fail_call) {
        errno = EIO;
        return -1;
    }
    termios as_pty = *t;
    as_pty.c_cflag = (as_pty.c_cflag & ~(CSIZE | PARENB)) | CS8;
    return real(fd, optional_actions, &as_pty);
}

extern "C" int tcgetattr(int fd, termios *t) noexcept
{
    static tcgetattr_fn real = next_symbol<tcgetattr_fn>("tcgetattr");
    int r = real(fd, t);
    if (r == 0 && fd >= 0 && fd == watched_fd && !applied.empty()) {
        const tcflag_t kept = CSIZE | PARENB;
        t->c_cflag = (t->c_cflag & ~kept) | (applied.back().c_cflag & kept);
    }
    return r;
}

namespace {

bool same_settings(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// Whether the terminal below holds speed s at all. qemu's user-mode termios translation, for one,
// carries no rate above 460800.
bool port_holds(int fd, speed_t s)
{
    termios t;
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    return tcsetattr(fd, TCSANOW, &t) == 0 && tcgetattr(fd, &t) == 0 && cfgetospeed(&t) == s;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A port opened through uart_open on the device side of a pty; master is the far end.
class TtyPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty_open(&pty_));
        fd_ = uart_open(pty_.path.c_str());
        ASSERT_GE(fd_, 0);
        applied.clear();
        fail_call = 0;
        watched_fd = fd_;
    }

    void TearDown() override
    {
        watched_fd = -1;
        applied.clear();
        fail_call = 0;
        if (fd_ >= 0)
            close(fd_);
        pty_close(&pty_);
    }

    termios port_settings()
    {
        termios t;
        memset(&t, 0, sizeof t);
        EXPECT_EQ(tcgetattr(fd_, &t), 0);
        return t;
    }

    // Cooked, slow and with the flags uart_config must clear, so that a change shows.
    void prime_port()
    {
        termios t = port_settings();
        t.c_iflag |= BRKINT | ICRNL | IXON | INPCK | ISTRIP | INLCR | PARMRK;
        t.c_oflag |= OPOST;
        t.c_lflag |= ISIG | ICANON | ECHO | ECHOE;
        t.c_cflag &= ~(CLOCAL | CRTSCTS | CSIZE);
        t.c_cflag |= CS7 | PARENB | PARODD | CSTOPB;
        t.c_cc[VTIME] = 0;
        t.c_cc[VMIN] = 1;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        applied.clear();
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
    }

    PtyPair pty_;
    int fd_ = -1;
};

struct RateRow {
    int rate;
    speed_t constant;
};

const RateRow rate_rows[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

TEST_F(TtyPort, EveryRateInTheTableReachesThePort)
{
    for (const RateRow &row : rate_rows) {
        SCOPED_TRACE(row.rate);
        // A rate the terminal cannot hold is checked in the request uart_config makes.
        bool held = port_holds(fd_, row.constant);
        // Start from a different speed each time, so a rate that is not applied shows.
        speed_t other = row.constant == B9600 ? B19200 : B9600;
        termios t = port_settings();
        cfsetispeed(&t, other);
        cfsetospeed(&t, other);
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);

        ASSERT_EQ(uart_config(fd_, row.rate, 'N', 8, 'N', 1), 0);
        termios now = held ? port_settings() : applied.back();
        EXPECT_EQ(cfgetospeed(&now), row.constant);
        EXPECT_EQ(cfgetispeed(&now), row.constant);
    }
}

struct FramingCase {
    int flow;
    int bits;
    int parity;
    int stop;
    tcflag_t cflag_set;
    tcflag_t cflag_clear;
    tcflag_t iflag_set;
    tcflag_t iflag_clear;
};

class TtyFraming : public TtyPort, public ::testing::WithParamInterface<FramingCase> {};

// Readable test names: flow, bits, parity and stop bits as given, e.g. "N8N1".
void PrintTo(const FramingCase &c, std::ostream *os)
{
    *os << char(c.flow) << c.bits << char(c.parity) << c.stop;
}

TEST_P(TtyFraming, SettingsReachThePortInRawMode)
{
    const FramingCase &c = GetParam();
    prime_port();

    ASSERT_EQ(uart_config(fd_, 115200, c.flow, c.bits, c.parity, c.stop), 0);

    ASSERT_EQ(applied.size(), 3u) << "priming, then the settings, then again with the timer";
    const termios &asked = applied.back();
    EXPECT_EQ(asked.c_cflag & c.cflag_set, c.cflag_set);
    EXPECT_EQ(asked.c_cflag & c.cflag_clear, 0u);
    EXPECT_EQ(asked.c_iflag & c.iflag_set, c.iflag_set);
    EXPECT_EQ(asked.c_iflag & c.iflag_clear, 0u);

    // What the driver now holds: the same, with the raw-mode flags cleared and the 2 s timer.
    termios now = port_settings();
    EXPECT_TRUE(same_settings(now, asked));
    EXPECT_EQ(now.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(now.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u);
    EXPECT_EQ(now.c_lflag & (ISIG | ICANON | ECHO | ECHOE), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_EQ(now.c_cc[VTIME], 20);
    EXPECT_EQ(now.c_cc[VMIN], 0);
    EXPECT_EQ(cfgetospeed(&now), speed_t(B115200));
}

INSTANTIATE_TEST_SUITE_P(
    Framings, TtyFraming,
    ::testing::Values(
        // The links' own framing.
        FramingCase{'N', 8, 'N', 1, CS8, CRTSCTS | PARENB | CSTOPB, 0, INPCK},
        FramingCase{'h', 8, 'n', 1, CRTSCTS | CS8, PARENB, 0, INPCK},
        FramingCase{'H', 5, 'N', 2, CRTSCTS | CS5 | CSTOPB, PARENB, 0, INPCK},
        // Odd and even check parity on input, but raw mode keeps the eighth bit.
        FramingCase{'n', 7, 'O', 1, CS7 | PARENB | PARODD, CSTOPB, INPCK, ISTRIP},
        FramingCase{'N', 6, 'o', 2, CS6 | PARENB | PARODD | CSTOPB, 0, INPCK, ISTRIP},
        FramingCase{'N', 7, 'E', 1, CS7 | PARENB, PARODD | CSTOPB, INPCK, ISTRIP},
        FramingCase{'N', 8, 'e', 2, CS8 | PARENB | CSTOPB, PARODD, INPCK, ISTRIP},
        // Space parity drops parity and the second stop bit; two stop bits put it back.
        FramingCase{'N', 7, 'S', 2, CS7 | CSTOPB, PARENB, 0, ISTRIP},
        FramingCase{'N', 8, 's', 1, CS8, PARENB | CSTOPB, 0, ISTRIP}));

struct RefusalCase {
    int speed;
    int flow;
    int bits;
    int parity;
    int stop;
    const char *line;
};

class TtyRefusal : public TtyPort, public ::testing::WithParamInterface<RefusalCase> {};

void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.speed << ' ' << char(c.flow) << c.bits << char(c.parity) << c.stop;
}

// Each case is valid up to its one bad argument, so the earlier steps have changed the copy.
TEST_P(TtyRefusal, LeavesThePortUntouched)
{
    const RefusalCase &c = GetParam();
    prime_port();
    const termios before = port_settings();

    testing::internal::CaptureStderr();
    int r = uart_config(fd_, c.speed, c.flow, c.bits, c.parity, c.stop);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(applied.size(), 1u) << "no setting may reach the port";
    EXPECT_TRUE(same_settings(port_settings(), before));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, TtyRefusal,
    ::testing::Values(RefusalCase{115201, 'N', 8, 'N', 1, "Unknown baudrate: 115201.\n"},
                      RefusalCase{14400, 'N', 8, 'N', 1, "Unknown baudrate: 14400.\n"},
                      RefusalCase{0, 'N', 8, 'N', 1, "Unknown baudrate: 0.\n"},
                      RefusalCase{-9600, 'N', 8, 'N', 1, "Unknown baudrate: -9600.\n"},
                      RefusalCase{115200, 'x', 8, 'N', 1, "Unknown c_cflag!\n"},
                      RefusalCase{115200, 'H', 9, 'N', 1, "Unknown bits!\n"},
                      RefusalCase{115200, 'H', 4, 'N', 1, "Unknown bits!\n"},
                      RefusalCase{115200, 'H', 8, 'q', 1, "Unknown parity!\n"},
                      RefusalCase{115200, 'H', 8, 'O', 3, "Unknown stop!\n"},
                      RefusalCase{115200, 'H', 8, 'E', 0, "Unknown stop!\n"}));

TEST_F(TtyPort, ApplyFailuresAreReported)
{
    for (size_t call : {1u, 2u}) {
        SCOPED_TRACE(call);
        applied.clear();
        fail_call = call;
        testing::internal::CaptureStderr();
        int r = uart_config(fd_, 115200, 'N', 8, 'N', 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err, "tcsetattr fail.\n");
        EXPECT_EQ(applied.size(), call) << "nothing is tried after the failing call";
    }
}

TEST_F(TtyPort, ConfigDiscardsWhatWasWaiting)
{
    const unsigned char stale[] = "stale bytes";
    ASSERT_EQ(fd_write_all(pty_.master, stale, sizeof stale, 1000), sizeof stale);
    pollfd pfd{fd_, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 2000), 1) << "the bytes must be waiting before the configuration";

    ASSERT_EQ(uart_config(fd_, 115200, 'N', 8, 'N', 1), 0);

    pfd = {fd_, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 200), 0);
}

TEST(TtyConfig, NonTerminalIsRefused)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    testing::internal::CaptureStderr();
    int r = uart_config(p[0], 115200, 'N', 8, 'N', 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "tcgetattr failed!\n");
    close(p[0]);
    close(p[1]);
}

TEST(UartOpen, OpensReadWriteAndCloseOnExec)
{
    PtyPair pty;
    ASSERT_TRUE(pty_open(&pty));
    int fd = uart_open(pty.path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    pty_close(&pty);
}

TEST(UartOpen, MissingDeviceFails)
{
    testing::internal::CaptureStderr();
    int fd = uart_open("./no-such-dir/ttyGS0");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, "uart open failed!\n");
}

TEST_F(TtyPort, UartReadGathersALinkBlockAcrossManyWrites)
{
    ASSERT_EQ(uart_config(fd_, 115200, 'N', 8, 'N', 1), 0);
    std::vector<unsigned char> sent(102400);
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = static_cast<unsigned char>(i * 7 + i / 251);

    // Pieces of uneven size with pauses well under the 2 s gap.
    std::thread far_end([&] {
        size_t off = 0, piece = 1;
        while (off < sent.size()) {
            size_t n = std::min(piece, sent.size() - off);
            fd_write_all(pty_.master, sent.data() + off, n, 10000);
            off += n;
            piece = piece * 3 + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(off < 2000 ? 100 : 5));
        }
    });
    std::vector<unsigned char> got(sent.size());
    int arrived = -1;
    testing::internal::CaptureStderr();
    int r = uart_read(fd_, got.data(), static_cast<int>(got.size()), &arrived);
    std::string err = testing::internal::GetCapturedStderr();
    far_end.join();

    EXPECT_EQ(r, static_cast<int>(sent.size()));
    EXPECT_EQ(arrived, r);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(got == sent);
}

TEST_F(TtyPort, UartReadTimesOutAfterFifteenSecondsOfSilence)
{
    ASSERT_EQ(uart_config(fd_, 115200, 'N', 8, 'N', 1), 0);
    unsigned char buf[16];
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    int r = uart_read(fd_, buf, sizeof buf);
    std::string err = testing::internal::GetCapturedStderr();
    double waited = seconds_since(start);

    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "time over!\n");
    EXPECT_GE(waited, 14.0);
    EXPECT_LT(waited, 60.0);
}

TEST_F(TtyPort, UartReadFailsOnATwoSecondGapAndSaysHowMuchArrived)
{
    ASSERT_EQ(uart_config(fd_, 115200, 'N', 8, 'N', 1), 0);
    unsigned char first[10];
    for (int i = 0; i < 10; i++)
        first[i] = static_cast<unsigned char>(0xA0 + i);
    ASSERT_EQ(fd_write_all(pty_.master, first, sizeof first, 1000), sizeof first);

    unsigned char buf[20] = {};
    int arrived = -1;
    testing::internal::CaptureStderr();
    int r = uart_read(fd_, buf, sizeof buf, &arrived);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(r, -1);
    EXPECT_EQ(arrived, 10);
    const std::string head = "read fail, error:";
    const std::string tail = ".\nhave read 10 bytes data.\nsafe read failed!\n";
    ASSERT_GE(err.size(), head.size() + tail.size()) << err;
    EXPECT_EQ(err.substr(0, head.size()), head) << err;
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
    EXPECT_EQ(memcmp(buf, first, sizeof first), 0);
}

TEST(UartRead, WaitErrorIsReported)
{
    // A closed number inside the descriptor table; select ignores numbers beyond its end.
    const int unused = 200;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[0], unused), unused);
    close(unused);
    close(p[0]);
    close(p[1]);
    unsigned char buf[4];
    testing::internal::CaptureStderr();
    int r = uart_read(unused, buf, sizeof buf);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "select error!\n");
}

TEST(SafeRead, ZeroLengthReturnsAtOnce)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    unsigned char buf[1];
    testing::internal::CaptureStderr();
    int r = safe_read(p[0], buf, 0);  // nothing will ever arrive: a read here would block
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(err, "");
    close(p[0]);
    close(p[1]);
}

TEST(SafeRead, ReadErrorGivesTheSystemText)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    unsigned char buf[8];
    testing::internal::CaptureStderr();
    int r = safe_read(p[1], buf, sizeof buf);  // the write end cannot be read
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, std::string("read fail, error:") + strerror(EBADF) + ".\nhave read 0 bytes data.\n");
    close(p[0]);
    close(p[1]);
}

TEST_F(TtyPort, SafeWriteDeliversEverything)
{
    ASSERT_EQ(uart_config(fd_, 115200, 'N', 8, 'N', 1), 0);
    std::vector<unsigned char> reply(511);
    for (size_t i = 0; i < reply.size(); i++)
        reply[i] = static_cast<unsigned char>(255 - i % 256);

    testing::internal::CaptureStderr();
    int r = safe_write(fd_, reply.data(), static_cast<int>(reply.size()));
    int r0 = safe_write(fd_, reply.data(), 0);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(r, static_cast<int>(reply.size()));
    EXPECT_EQ(r0, 0);
    EXPECT_EQ(err, "");
    std::vector<unsigned char> got(reply.size() + 1);
    EXPECT_EQ(fd_read_exact(pty_.master, got.data(), got.size(), 500), reply.size());
    got.resize(reply.size());
    EXPECT_TRUE(got == reply);
}

TEST(SafeWrite, FailsAtOnceWhenNotWritable)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    unsigned char fill[4096] = {};
    while (write(p[1], fill, sizeof fill) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);

    const unsigned char data[4] = {1, 2, 3, 4};
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    int r = safe_write(p[1], data, sizeof data);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, "select fail.\n");
    EXPECT_LT(seconds_since(start), 10.0) << "a zero time-out poll must not wait";
    close(p[0]);
    close(p[1]);
}

TEST(SafeWrite, WriteErrorGivesTheSystemText)
{
    PtyPair pty;
    ASSERT_TRUE(pty_open(&pty));
    close(pty.master);  // the far end hangs up: writes on the device side fail
    pty.master = -1;
    const unsigned char data[3] = {1, 2, 3};
    testing::internal::CaptureStderr();
    int r = safe_write(pty.slave, data, sizeof data);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, std::string("safe_write fail, errno:") + strerror(EIO) + ".\n");
    pty_close(&pty);
}

TEST(SafeWrite, DrainErrorGivesTheSystemText)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const unsigned char data[3] = {1, 2, 3};
    testing::internal::CaptureStderr();
    int r = safe_write(p[1], data, sizeof data);  // written, but a pipe cannot be drained
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, std::string("tcdrain fail. errno:") + strerror(ENOTTY) + ".\n");
    unsigned char back[3] = {};
    EXPECT_EQ(read(p[0], back, sizeof back), 3);
    close(p[0]);
    close(p[1]);
}

TEST(UartClose, ClosesDescriptorZero)
{
    // Started with standard input closed, the process gets its first port as descriptor 0.
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[0], 0), 0);

    EXPECT_EQ(uart_close(0), 0);
    int r = fcntl(0, F_GETFD);
    int e = errno;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(e, EBADF);

    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    }
    close(p[0]);
    close(p[1]);
}

TEST(UartClose, ClosesAPort)
{
    PtyPair pty;
    ASSERT_TRUE(pty_open(&pty));
    int fd = uart_open(pty.path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(uart_close(fd), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    pty_close(&pty);
}

TEST(UartDeathTest, PreconditionsAreAsserted)
{
#ifdef TESTS_UNDER_EMULATOR
    // The threadsafe style runs this binary again, which a user-mode emulator's kernel cannot.
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    EXPECT_DEATH(uart_close(-1), "fd >= 0");
    EXPECT_DEATH(uart_open(nullptr), "pathname != nullptr");
}

} // namespace
