// A fresh folder under the current directory that a test works in as its device root:
// the constructor enters it, the destructor leaves and removes it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class ScratchDir {
public:
    ScratchDir()
    {
        char *cwd = getcwd(nullptr, 0);
        old_ = cwd;
        free(cwd);
        char tmpl[] = "scratch-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            path_ = old_ + "/" + tmpl;
            if (chdir(path_.c_str()) != 0)
                path_.clear();
        }
    }
    ~ScratchDir()
    {
        if (chdir(old_.c_str()) == 0 && !path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

    // Writes a file at rel, making its folders.
    static void put(const std::string &rel, const std::string &data)
    {
        for (size_t p = rel.find('/'); p != std::string::npos; p = rel.find('/', p + 1))
            mkdir(rel.substr(0, p).c_str(), 0755);
        std::ofstream(rel, std::ios::binary | std::ios::trunc) << data;
    }
    static std::string get(const std::string &rel)
    {
        std::ifstream in(rel, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static bool exists(const std::string &rel) { return access(rel.c_str(), F_OK) == 0; }

private:
    std::string old_;
    std::string path_;
};
