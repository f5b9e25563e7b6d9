/*
 * Reports on the running program to the host and to a watcher. It counts answers into a heartbeat
 * file, fills a fixed-length state block for the host, and writes a confirmation file when the
 * host names this very program by its sha256. app_state_open comes first, because until then
 * answers are counted only in memory. The block joins the program's own digest, the watcher's
 * state file and a mark of this start; the digest and the mark are worked out once and kept in
 * statics without locking.
 */
#include "app_state.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include "device_paths.h"
#include "root_path.h"

static int answers_fd = -1;                // heartbeat file, main thread
static unsigned long answers = 0;          // answers sent since start-up
// -1 means no write yet, which lets the first answer through at once.
static long long answers_written_ms = -1;  // when the count last reached the file
static unsigned char own_digest[32];       // sha256 of the running program, once known
static int own_digest_state = 0;           // 0 not read yet, 1 known, -1 unreadable

// Monotonic, so setting the wall clock neither stalls nor hurries the heartbeat.
static long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static unsigned long start_mark();

void app_state_open()
{
    // Called for its side effect: the mark is fixed at start-up and later calls return the same
    // value.
    start_mark();
    // Truncating drops the count of an earlier run. If the open fails, app_state_answered keeps
    // counting without a file.
    answers_fd = device_open(APP_ANSWERS_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
}

void app_state_answered()
{
    answers++;
    if (answers_fd < 0)
        return;
    long long now = now_ms();
    // At most one write a second: answers at 0, 400 and 1200 ms write the counts 1 and 3. The file
    // can therefore lag behind until a later answer comes.
    if (answers_written_ms >= 0 && now - answers_written_ms < 1000)
        return;
    // Stamped before the write, so a failing file is also tried no more than once a second.
    answers_written_ms = now;
    // Fixed width, written over itself: a reader never sees a shorter number with a stale tail.
    char text[24];
    // 20 digits hold the largest 64-bit count; with newline and terminator that is 22 of the 24
    // bytes.
    int n = snprintf(text, sizeof text, "%020lu\n", answers);
    if (pwrite(answers_fd, text, static_cast<size_t>(n), 0) != n) {
    }
}

// Takes lowercase only, the form hex_of writes; an uppercase digit gives -1.
static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// 64 lowercase hex digits into 32 bytes. Returns 0, or -1 when text is not one.
static int parse_digest(const std::string &text, unsigned char *out)
{
    // The exact length keeps the index 2 * i + 1 within the text. On a bad digit out may already
    // be partly written, so callers must go by the result.
    if (text.size() != 64)
        return -1;
    for (int i = 0; i < 32; i++) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return 0;
}

static std::string hex_of(const unsigned char *d)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Hashes the program file on the first call and remembers the outcome, failure included;
// own_digest may be used only after this returned true.
static bool read_own_digest()
{
    if (own_digest_state != 0)
        return own_digest_state > 0;
    // Set before anything can fail, so the early return below also counts as unreadable and is not
    // retried.
    own_digest_state = -1;
    // This link leads to the file being executed, even if another has since been put at its path.
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    mbedtls_sha256_context ctx;
    mbedtls_sha256_init(&ctx);
    bool ok = true;
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    // The 0 selects SHA-256 rather than SHA-224. Mbed TLS 3 dropped the _ret names, hence the two
    // branches here and below.
    ok = mbedtls_sha256_starts(&ctx, 0) == 0;
#else
    ok = mbedtls_sha256_starts_ret(&ctx, 0) == 0;
#endif
    unsigned char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Only a clean end of file keeps ok; a read error must not pass off the hash of a
            // partial file as the digest.
            ok = ok && n == 0;
            break;
        }
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
        ok = ok && mbedtls_sha256_update(&ctx, buf, static_cast<size_t>(n)) == 0;
#else
        ok = ok && mbedtls_sha256_update_ret(&ctx, buf, static_cast<size_t>(n)) == 0;
#endif
    }
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    ok = ok && mbedtls_sha256_finish(&ctx, own_digest) == 0;
#else
    ok = ok && mbedtls_sha256_finish_ret(&ctx, own_digest) == 0;
#endif
    mbedtls_sha256_free(&ctx);
    close(fd);
    own_digest_state = ok ? 1 : -1;
    return ok;
}

static void put_be32(unsigned char *p, unsigned long v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Anything but 1 to 9 digits counts as 0, and larger values are capped: with max 255, "300" gives
// 255 and "12a" gives 0. Nine digits cannot overflow even a 32-bit unsigned long.
static unsigned long small_count(const std::string &v, unsigned long max)
{
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    unsigned long n = strtoul(v.c_str(), nullptr, 10);
    return n > max ? max : n;
}

// Differs from one start to the next (the clocks and the pid mixed), never zero; no file, so
// that it costs the device nothing and needs no watcher.
static unsigned long start_mark()
{
    static unsigned long mark = 0;
    if (mark != 0)
        return mark;
    timespec real, mono;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the three
    const uint64_t parts[] = {static_cast<uint64_t>(real.tv_sec), static_cast<uint64_t>(real.tv_nsec),
                              static_cast<uint64_t>(mono.tv_sec) << 32 ^ static_cast<uint64_t>(mono.tv_nsec),
                              static_cast<uint64_t>(getpid())};
    for (uint64_t v : parts)
        for (int i = 0; i < 8; i++)
            h = (h ^ ((v >> (8 * i)) & 0xff)) * 1099511628211ull;
    // Folds both halves into 32 bits, the size of the block's field. Zero is moved to 1 because 0
    // means "not made yet" above.
    mark = static_cast<unsigned long>((h ^ (h >> 32)) & 0xffffffffu);
    if (mark == 0)
        mark = 1;
    return mark;
}

static void fill_start_mark(unsigned char *out);

// Layout of out: own digest at 0, trial state at 32, update result at 33, starts at 34
// (big-endian), fails at 38, boots at 39, good digest at 40, note from 72, and the start mark in
// the last four bytes. The caller provides app_state_len bytes.
void app_state_fill(unsigned char *out)
{
    // Whatever is not filled in later reads as zero, and the digest and mark are placed before the
    // early return, so both go out even without a watcher's file.
    memset(out, 0, app_state_len);
    fill_start_mark(out);
    bool known = read_own_digest();
    if (known)
        memcpy(out, own_digest, 32);

    // The watcher's state: "key value" lines, read bounded.
    char text[1024];
    ssize_t len = -1;
    // O_NONBLOCK keeps the open from hanging should a fifo stand at this path.
    int fd = device_open(APP_STATE_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
        len = read(fd, text, sizeof text - 1);
        close(fd);
    }
    if (len <= 0)
        return;
    text[len] = '\0';
    std::string about, trial, update, note;
    unsigned long starts = 0, fails = 0, boots = 0;
    unsigned char good[32];
    bool has_good = false;
    // Cuts the text in place, line by line; a last line without a newline still counts. Unknown
    // keys are passed over, and a repeated key overrides the earlier one.
    for (char *line = text; line != nullptr && *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end != nullptr)
            *end = '\0';
        // Splits at the first space only, so "note disk full" keeps "disk full" whole; a line
        // without a space has an empty value.
        std::string l(line), key = l.substr(0, l.find(' ')), value = l.find(' ') == std::string::npos ? "" : l.substr(l.find(' ') + 1);
        if (key == "sha256")
            about = value;
        else if (key == "trial")
            trial = value;
        else if (key == "update")
            update = value;
        else if (key == "starts")
            starts = small_count(value, 0xffffffffUL);
        else if (key == "fails")
            fails = small_count(value, 255);
        else if (key == "boots")
            boots = small_count(value, 255);
        else if (key == "good")
            has_good = parse_digest(value, good) == 0;
        else if (key == "note")
            note = value;
        line = end != nullptr ? end + 1 : nullptr;
    }
    unsigned char *p = out + 32;
    // The trial state and counts are the watcher's word on the program that runs, not another.
    if (known && about == hex_of(own_digest)) {
        p[0] = trial == "confirmed" ? 1 : trial == "trial" ? 2 : 0;
        put_be32(p + 2, starts);
        p[6] = static_cast<unsigned char>(fails);
        p[7] = static_cast<unsigned char>(boots);
    }
    // Set whether or not the digest matched, unlike the fields above; an unknown word gives 0.
    p[1] = update == "installed" ? 1 : update == "refused" ? 2 : update == "rolled-back" ? 3 : 0;
    if (has_good)
        memcpy(p + 8, good, 32);
    // Printable text only: the host shows it.
    unsigned char *q = p + 40;
    for (size_t i = 0, n = 0; i < note.size() && n < app_state_note_len - 1; i++) {
        unsigned char c = static_cast<unsigned char>(note[i]);
        q[n++] = c >= 0x20 && c < 0x7f ? c : '?';
    }
}

static void fill_start_mark(unsigned char *out)
{
    put_be32(out + app_state_len - 4, start_mark());
}

// Takes the 32 raw bytes of the digest the host means. Only an exact match with the running
// program is passed on, so a confirmation meant for another one has no effect.
void app_state_confirm(const unsigned char *digest)
{
    if (!read_own_digest()) {
        fprintf(stderr, "confirm refused: the running program cannot be read\n");
        return;
    }
    std::string mine = hex_of(own_digest);
    if (memcmp(digest, own_digest, 32) != 0) {
        fprintf(stderr, "confirm refused: the host confirms sha256 %.16s, this is %.16s\n", hex_of(digest).c_str(),
                mine.c_str());
        return;
    }
    std::string line = mine + " host\n";
    // Written and renamed inside the folder as it was opened; the temporary name is made anew,
    // so nothing already standing there (a link, a second name of another file) is written.
    std::string name;
    int dir = device_open_folder(APP_CONFIRM_PATH, &name);
    const std::string tmp = name + ".tmp";
    // A temporary file left from an interrupted attempt would make the O_EXCL open fail.
    if (dir >= 0)
        unlinkat(dir, tmp.c_str(), 0);
    int fd = dir < 0 ? -1 : openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // A short write counts as failure, and so does a failing close, which can report a late write
    // error.
    bool ok = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    // The rename replaces the old file in one step, so a reader finds either the old line or the
    // whole new one.
    if (ok && renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
        ok = false;
    if (!ok) {
        // Copied first, since fprintf and unlinkat may change errno.
        int e = errno;
        fprintf(stderr, "confirm not passed on: errno:%d  %s\n", e, strerror(e));
        if (dir >= 0)
            unlinkat(dir, tmp.c_str(), 0);
    }
    if (dir >= 0)
        close(dir);
    if (!ok)
        return;
    printf("the host confirms this application, sha256 %.16s\n", mine.c_str());
}
