// The man pages made from texts other than lcdctl's help: lcdsim(1) from `lcdsim --help` and
// lcdctl-themes(5) from docs/themes.md. The build runs it (cmake/lcdctl_docs.cmake).
//   lcdctl_man usage NAME VERSION WHAT < HELP_TEXT
//   lcdctl_man markdown NAME SECTION VERSION WHAT < DOCUMENT
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "cli/command_docs.h"

int main(int argc, char **argv)
{
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::string page;
    if (argc == 5 && std::string(argv[1]) == "usage")
        page = man_from_usage(argv[2], argv[3], argv[4], in);
    else if (argc == 6 && std::string(argv[1]) == "markdown")
        page = man_from_markdown(argv[2], atoi(argv[3]), argv[4], argv[5], in);
    else {
        fprintf(stderr, "usage: lcdctl_man usage NAME VERSION WHAT < TEXT\n"
                        "       lcdctl_man markdown NAME SECTION VERSION WHAT < DOCUMENT\n");
        return 2;
    }
    fwrite(page.data(), 1, page.size(), stdout);
    return 0;
}
