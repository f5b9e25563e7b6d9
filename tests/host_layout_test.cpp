// host/ is laid out by concern, each standing only on those below it: base ← device ← pictures
// ← pages ← cli. An include that reaches up (a picture module needing the command line, say)
// is a layering fault this test names.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::map<std::string, int> kRank = {{"base", 0}, {"device", 1}, {"pictures", 2}, {"pages", 3}, {"cli", 4}};

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(HostLayout, NoModuleIncludesAConcernAboveItsOwn)
{
    const std::string host = SOURCE_DIR "/host";
    std::vector<std::string> folders = entries(host);
    for (const std::string &f : folders)
        EXPECT_EQ(kRank.count(f), 1u) << "host/" << f << " is not one of the concerns this test knows";
    const std::regex include("^#include \"([a-z_]+)/[^\"]+\"");
    size_t files = 0;
    for (const auto &[folder, rank] : kRank) {
        for (const std::string &name : entries(host + "/" + folder)) {
            std::ifstream in(host + "/" + folder + "/" + name);
            files++;
            std::string line;
            for (int n = 1; std::getline(in, line); n++) {
                std::smatch m;
                if (!std::regex_search(line, m, include) || kRank.count(m[1]) == 0)
                    continue;
                EXPECT_LE(kRank.at(m[1]), rank) << "host/" << folder << "/" << name << ":" << n << " reaches up: " << line;
            }
        }
    }
    EXPECT_GT(files, 20u) << "no sources found under " << host;
}

}  // namespace
