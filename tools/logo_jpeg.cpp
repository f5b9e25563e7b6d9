// logo_jpeg: writes the device's default logo (the test card) to a file; the firmware install
// puts its output at /media/halvik.jpg. With --test-picture it writes the fan controller's test
// picture instead, which the generic Linux install puts at /media/test.jpg.
#include <cstdio>
#include <string>

#include "test_card.h"

int main(int argc, char **argv)
{
    bool test_picture = argc == 3 && std::string(argv[1]) == "--test-picture";
    if (argc != 2 && !test_picture) {
        fprintf(stderr, "usage: logo_jpeg [--test-picture] OUT.jpg\n");
        return 2;
    }
    std::string err;
    const char *out = argv[argc - 1];
    if ((test_picture ? write_test_picture_jpeg(out, &err) : write_test_card_jpeg(out, &err)) != 0) {
        fprintf(stderr, "logo_jpeg: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
