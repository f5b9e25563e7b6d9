/*
 * Keeps rotation, backlight and the last picture of each display in two files named by the
 * display's key, so that a later run can find them. Loading first moves files from an older key,
 * then reads both; settings_note records acknowledged commands in memory only, and nothing reaches
 * the disk until a save. In connection.cpp the load comes on opening, the notes after each
 * successful command, and the save on closing, before the port is released. A negative rotation or
 * brightness means that none is known, and it is neither written nor described.
 */
#include "device/device_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_read.h"
#include "device/devices.h"
#include "device/link.h"

std::string settings_dir()
{
    // Only an absolute path counts; a relative or empty one is passed over and HOME is tried next,
    // so the folder never depends on the working directory.
    const char *state = getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/lcdctl";
    const char *home = getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/lcdctl";
    // With no folder, loading succeeds with nothing kept, while saving fails with a reason.
    return "";
}

std::string settings_key(const std::string &port)
{
    return display_id(port).key;
}

// What is kept is small: two lines of settings and one picture the size of the device's block.
static const FileKind settings_file = {"kept settings", 4096};
// The same limit as in settings_note, so a picture that was noted is not too large to be read
// back.
static const FileKind picture_file = {"a kept picture", kPayloadLen};

// Reads one kept file, none being the same as an empty one. Returns whether it could; a reason
// joins those already in *err.
static bool read_kept(const std::string &path, const FileKind &kind, std::string *out, std::string *err)
{
    std::string why;
    int rc = read_whole_file(path, kind, out, &why);
    if (rc == ENOENT)
        return true;
    if (rc != 0)
        *err += (err->empty() ? "" : "; ") + why;
    return rc == 0;
}

// Settings kept under the port's path, as before they were kept by display, move to the
// display's key the first time it is seen there with nothing kept under its own.
static void migrate_port_keyed(const std::string &dir, const std::string &port, const std::string &key)
{
    const std::string old = port_path_key(port);
    if (old == key)
        return;
    struct stat st;
    const std::string from = dir + "/" + old, to = dir + "/" + key;
    // Either file under the new key stops the move, because rename would replace what was kept
    // there since.
    if (lstat((to + ".settings").c_str(), &st) == 0 || lstat((to + ".jpg").c_str(), &st) == 0)
        return;
    for (const char *ext : {".settings", ".jpg"})
        if (lstat((from + ext).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            rename((from + ext).c_str(), (to + ext).c_str());
}

int settings_load(const std::string &port, DeviceSettings *s, std::string *err)
{
    return settings_load_keyed(settings_key(port), port, s, err);
}

int settings_load_keyed(const std::string &key, const std::string &port, DeviceSettings *s, std::string *err)
{
    *s = DeviceSettings();
    std::string dir = settings_dir();
    if (dir.empty())
        return 0;
    // Has to come before the reads, which look only under the new key.
    migrate_port_keyed(dir, port, key);
    std::string stem = dir + "/" + key, text, jpeg;
    // Cleared here because read_kept appends: if both files fail, the two reasons end up joined by
    // "; ".
    err->clear();
    bool ok = read_kept(stem + ".settings", settings_file, &text, err);
    // An unreadable picture does not stop the settings lines from being parsed, so on -1 *s still
    // holds whatever could be read.
    if (read_kept(stem + ".jpg", picture_file, &jpeg, err))
        s->picture.assign(jpeg.begin(), jpeg.end());
    else
        ok = false;
    std::stringstream ls(text);
    for (std::string name; ls >> name;) {
        long v = -1;
        // A number outside one byte drops just its own pair: after "rotation 300", a line
        // "brightness 80" still counts. A value that is no number leaves the stream failed, which
        // ends the loop at the next name.
        if (!(ls >> v) || v < 0 || v > 255)
            continue;
        if (name == "rotation")
            s->rotation = static_cast<int>(v);
        else if (name == "brightness")
            s->brightness = static_cast<int>(v);
    }
    return ok ? 0 : -1;
}

static int mkdirs(const std::string &dir)
{
    // Makes each parent in turn, "/home", "/home/u" and so on; starting at 1 skips the root's
    // slash. The end is tested before dir[i] is looked at.
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return -1;
        }
    }
    return 0;
}

// Writes a temporary file beside the target and renames it over the old one, so a reader finds
// either the old content or the new, not a half-written file. The fsync comes before the rename so
// that the new name does not point at data still unwritten after a crash.
static int replace_file(const std::string &path, const std::string &data, std::string *err)
{
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = tmp + ": " + strerror(errno);
        return -1;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == data.size();
    int e = ok ? 0 : (errno != 0 ? errno : EIO);
    if (ok && fsync(fd) != 0)
        ok = false, e = errno;
    // The file is closed even after a failure, but the first error is the one reported.
    if (close(fd) != 0 && ok)
        ok = false, e = errno;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0)
        ok = false, e = errno;
    if (!ok) {
        unlink(tmp.c_str());
        *err = path + ": " + strerror(e);
        return -1;
    }
    return 0;
}

int settings_save(const std::string &port, const DeviceSettings &s, bool with_picture, std::string *err)
{
    return settings_save_keyed(settings_key(port), s, with_picture, err);
}

int settings_save_keyed(const std::string &key, const DeviceSettings &s, bool with_picture, std::string *err)
{
    std::string dir = settings_dir();
    if (dir.empty()) {
        *err = "no place for the settings: neither XDG_STATE_HOME nor HOME is set";
        return -1;
    }
    if (mkdirs(dir) != 0) {
        *err = dir + ": " + strerror(errno);
        return -1;
    }
    std::string stem = dir + "/" + key, text;
    if (s.rotation >= 0)
        text += "rotation " + std::to_string(s.rotation) + "\n";
    if (s.brightness >= 0)
        text += "brightness " + std::to_string(s.brightness) + "\n";
    if (replace_file(stem + ".settings", text, err) != 0)
        return -1;
    // Without with_picture the .jpg on disk stays as it is; an empty picture does not delete it
    // either.
    if (with_picture && !s.picture.empty())
        return replace_file(stem + ".jpg", std::string(s.picture.begin(), s.picture.end()), err);
    return 0;
}

// Returns whether there is something new to keep. A setting counts only if its value differs, but
// a picture counts even when its bytes are the same; connection_command sets picture_changed from
// this.
bool settings_note(DeviceSettings *s, int code, const std::vector<unsigned char> &args,
                   const std::vector<unsigned char> &payload)
{
    if ((code == kCmdRotation || code == kCmdBrightness) && !args.empty()) {
        int *v = code == kCmdRotation ? &s->rotation : &s->brightness;
        bool changed = *v != args[0];
        *v = args[0];
        return changed;
    }
    if (code == kCmdShowImage && !payload.empty() && payload.size() <= static_cast<size_t>(kPayloadLen)) {
        s->picture = payload;
        return true;
    }
    return false;
}

std::string settings_describe(const DeviceSettings &s)
{
    std::string d;
    auto add = [&](const std::string &part) { d += (d.empty() ? "" : ", ") + part; };
    if (s.rotation >= 0) {
        static const char *const degrees[] = {"0°", "90°", "180°", "270°"};
        // Codes 0 to 3 index the table, so 1 reads "90°"; a larger one, which a kept file may hold
        // up to 255, is shown as "code 7" rather than read past the table's end.
        add("rotation " + (s.rotation < 4 ? std::string(degrees[s.rotation]) : "code " + std::to_string(s.rotation)));
    }
    if (s.brightness >= 0)
        add("brightness " + std::to_string(s.brightness));
    if (!s.picture.empty())
        add("the last picture (" + std::to_string(s.picture.size()) + " bytes)");
    return d.empty() ? "nothing" : d;
}
