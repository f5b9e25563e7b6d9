/* The yardstick of lcdctl's start (bench/start_bench.cpp): the least a program can do for
 * `lcdctl version`, written against the wire alone: the version frame enciphered with the
 * link key (DES-CBC, the key doubling as vector, one block of padding), the 511-byte reply read
 * back. No code of the project's is linked in; the link key and markers are the build's.
 * Usage: minimal_client PORT */
#include <fcntl.h>
#include <mbedtls/des.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "link_settings.h"

enum { plain_len = 504, frame_len = 512, reply_len = 511, version_code = 10 };

/* Reads len bytes within 20 s of silence. Returns 0 when they all came. */
static int read_all(int fd, unsigned char *buf, size_t len)
{
    struct pollfd p = {fd, POLLIN, 0};
    while (len > 0) {
        if (poll(&p, 1, 20000) <= 0)
            return -1;
        ssize_t n = read(fd, buf, len);
        if (n <= 0)
            return -1;
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: minimal_client PORT\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        perror("minimal_client");
        return 1;
    }
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        perror("minimal_client");
        return 1;
    }

    unsigned char plain[frame_len] = {version_code, 0, FRAME_MARKER0, FRAME_MARKER1}, frame[frame_len];
    unsigned int tag = (unsigned int)getpid();
    for (int k = 0; k < 4; k++)
        plain[4 + k] = (unsigned char)(tag >> (24 - 8 * k));
    memset(plain + plain_len, frame_len - plain_len, frame_len - plain_len);
    unsigned char key[8], iv[8];
    memcpy(key, LINK_KEY, 8);
    memcpy(iv, LINK_KEY, 8);
    mbedtls_des_context des;
    mbedtls_des_init(&des);
    if (mbedtls_des_setkey_enc(&des, key) != 0 ||
        mbedtls_des_crypt_cbc(&des, MBEDTLS_DES_ENCRYPT, frame_len, iv, plain, frame) != 0) {
        fprintf(stderr, "minimal_client: the cipher refused the frame\n");
        return 1;
    }
    mbedtls_des_free(&des);

    /* What an earlier program left on the line is not this request's reply. */
    tcflush(fd, TCIFLUSH);
    if (write(fd, frame, frame_len) != frame_len) {
        perror("minimal_client");
        return 1;
    }
    unsigned char reply[reply_len + 1];
    do {
        if (read_all(fd, reply, reply_len) != 0) {
            fprintf(stderr, "minimal_client: no reply\n");
            return 1;
        }
    } while (reply[0] != version_code || reply[2] != plain[4] || reply[3] != plain[5] || reply[4] != plain[6] ||
             reply[5] != plain[7]);
    close(fd);
    reply[reply_len] = 0;
    printf("version: %s\n", (const char *)reply + 8);
    return reply[1] == 200 ? 0 : 1;
}
