// The yardstick of lcdctl's start (bench/start_bench.cpp): the least a program can do for
// `lcdctl version`, one version exchange over the same link code, with nothing else linked in.
// Usage: minimal_client PORT
#include <cstdio>
#include <string>
#include <unistd.h>

#include "device/link.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: minimal_client PORT\n");
        return 2;
    }
    std::string err;
    int fd = host_port_open(argv[1], &err);
    if (fd < 0) {
        fprintf(stderr, "minimal_client: %s\n", err.c_str());
        return 1;
    }
    Reply r;
    int rc = host_transact(fd, default_link_settings(), kCmdVersion, static_cast<uint32_t>(getpid()), {}, nullptr,
                           20000, &r, &err);
    close(fd);
    if (rc != kTransactOk) {
        fprintf(stderr, "minimal_client: %s\n", err.c_str());
        return 1;
    }
    printf("version: %s\n", reply_text(r).c_str());
    return 0;
}
