// logo_jpeg: writes the device's default logo (the test card) to a file; the firmware install
// puts its output at /media/halvik.jpg.
#include <cstdio>
#include <string>

#include "test_card.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: logo_jpeg OUT.jpg\n");
        return 2;
    }
    std::string err;
    if (write_test_card_jpeg(argv[1], &err) != 0) {
        fprintf(stderr, "logo_jpeg: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
