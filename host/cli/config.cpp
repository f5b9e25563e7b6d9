// The configuration file, read through the bounded reader and parsed by the JSON library the
// rest of lcdctl uses, comments allowed.
#include "cli/config.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/file_read.h"
#include "base/outside_text.h"

std::string config_path(const char *xdg_config_home, const char *home)
{
    // The XDG rules: a relative XDG_CONFIG_HOME is to be ignored.
    if (xdg_config_home != nullptr && xdg_config_home[0] == '/')
        return std::string(xdg_config_home) + "/lcdctl/config";
    // An empty HOME counts as unset; otherwise the path would become "/.config/lcdctl/config" at
    // the root of the file system.
    if (home != nullptr && home[0] != '\0')
        return std::string(home) + "/.config/lcdctl/config";
    // load_config takes this empty path as no configuration and succeeds.
    return "";
}

namespace {

// The library's message without its "[json.exception.parse_error.101] " prefix. It quotes the
// file's bytes where it stopped.
std::string library_message(const std::exception &e)
{
    std::string what = e.what();
    size_t close = what.find("] ");
    return outside_text(what[0] == '[' && close != std::string::npos ? what.substr(close + 2) : what);
}

}  // namespace

int load_config(const std::string &path, LcdctlConfig *c, std::string *err)
{
    static const FileKind kConfig = {"a configuration file", 64 * 1024};
    if (path.empty())
        return 0;
    std::string text;
    int rc = read_whole_file(path, kConfig, &text, err);
    if (rc == ENOENT)
        return 0;
    if (rc != 0)
        return -1;
    // The library parses without recursion but writes a value out (for its message) and frees it
    // recursively: a file of nested brackets would overflow the stack. Values nested past
    // kDeepest are left out as they are read, and the file refused.
    constexpr int kDeepest = 16;
    bool too_deep = false;
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(
            text,
            [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json &) {
                too_deep = too_deep || depth > kDeepest;
                return !too_deep;
            },
            true, true);
    } catch (const nlohmann::json::exception &e) {
        *err = outside_text(path) + ": not JSON: " + library_message(e);
        return -1;
    }
    if (too_deep) {
        *err = outside_text(path) + ": values nested deeper than " + std::to_string(kDeepest) +
               " levels (it holds a few plain values: {\"port\": ..., \"theme\": ...})";
        return -1;
    }
    if (!j.is_object()) {
        *err = outside_text(path) + ": not a JSON object ({\"port\": ..., \"theme\": ...})";
        return -1;
    }
    LcdctlConfig got;
    for (auto &[key, v] : j.items()) {
        std::string bad;
        if (key == "port" || key == "device" || key == "theme") {
            if (!v.is_string() || v.get<std::string>().empty())
                bad = "a non-empty string";
            else
                (key == "port" ? got.port : key == "device" ? got.device : got.theme) = v.get<std::string>();
        } else if (key == "brightness") {
            if (!v.is_number_integer() || v.get<long>() < 0 || v.get<long>() > 100)
                bad = "a whole number in 0..100";
            else
                got.brightness = v.get<int>();
        } else if (key == "rotation") {
            long r = v.is_number_integer() ? v.get<long>() : -1;
            if (r != 0 && r != 90 && r != 180 && r != 270)
                bad = "one of 0, 90, 180, 270";
            else
                got.rotation = static_cast<int>(r);
        } else {
            *err = outside_text(path) + ": unknown key \"" + outside_text(key, 64) +
                   "\" (known: port, device, theme, brightness, rotation)";
            return -1;
        }
        if (!bad.empty()) {
            // A value of any size and bytes: shown cut, on one line.
            *err = outside_text(path) + ": \"" + outside_text(key, 64) + "\" must be " + bad + ", not " +
                   outside_text(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 80);
            return -1;
        }
    }
    *c = got;
    return 0;
}
