#include "version.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "device_paths.h"
#include "root_path.h"
#include "util.h"

static const char version_prefix[] = "tavo_2024091003_";
static char version_info[version_info_len];  // the identity string, written once at start-up

static void run_update_copy()
{
    int rc = system(CMD_UPDATE_COPY);
    (void)rc;
}

const char *check_dev_version()
{
    std::string why;
    int fd = device_open(DEV_CODE_PATH, O_RDONLY, 0, &why);
    if (fd < 0) {
        if (!why.empty() && errno != ENOENT)
            printf("dev refused: %s\n", printable_text(why.c_str()).c_str());
        printf("dev read failed\n");
        snprintf(version_info, sizeof version_info, "%s00", version_prefix);
        run_update_copy();
        return version_info;
    }
    char code[3] = {0, 0, 0};
    ssize_t got = 0;
    while (got < 2) {
        ssize_t n = read(fd, code + got, static_cast<size_t>(2 - got));
        if (n <= 0)
            break;
        got += n;
    }
    close(fd);
    int value = atoi(code);
    snprintf(version_info, sizeof version_info, "%s%s", version_prefix, code);
    // The code file is one a host may upload: its bytes reach the log escaped.
    printf("dev version:%d  info:%s \n", value, printable_text(version_info).c_str());
    if (value != 0)
        return version_info;
    run_update_copy();
    return version_info;
}
