// What the user last set on a device through lcdctl: rotation, backlight level and the last
// picture shown, kept on disk per display (see display_id) so that a device that restarted (or was unplugged)
// can be given them again, by `lcdctl serve` or by `stream --reconnect`.
//
// Files: $XDG_STATE_HOME/lcdctl (default ~/.local/state/lcdctl), KEY.settings ("rotation N",
// "brightness N", one a line) and KEY.jpg, KEY naming the display (display_id: its USB ids
// and serial, a simulator's folder), so that a display back under another port number finds
// them again. Files kept under the port's path by earlier versions move to the display's key
// when it is first loaded with nothing of its own. Each is replaced whole (written beside, then renamed), never left half-written.
#pragma once

#include <string>
#include <vector>

// A device can restart behind a port that stays open (its application crashed and was started
// again, the simulator's reboot) without the host being told: the link has no session marker.
// So whoever keeps a device's settings through a long run without asking the device of its
// starts (stream --reconnect, pages; the service asks, see serve.h) gives them again at this
// steady rate, and the last picture too when none went out for as long: within this time of
// such a restart the device shows again what it showed.
constexpr int kGiveAgainMs = 3000;

struct DeviceSettings {
    int rotation = -1;                  // raw rotation code last sent, -1 when never set
    int brightness = -1;                // backlight level last sent, -1 when never set
    std::vector<unsigned char> picture; // the last JPEG shown, empty when none
};

// The folder the settings live in; "" when neither XDG_STATE_HOME nor HOME is set.
std::string settings_dir();
// The file name stem for the display on a port: display_id(port).key.
std::string settings_key(const std::string &port);

// Loads what is kept for port; a port with nothing kept gives the defaults above. Returns 0,
// or -1 with the reasons in *err for a file that exists and cannot be read or is refused (not a
// regular file, or larger than what is kept: 4096 bytes of settings, a picture of one payload
// block); what the other file holds is in *s all the same.
int settings_load(const std::string &port, DeviceSettings *s, std::string *err);
// The same under a key found before (display_id(port).key while the display was there), so that
// a display that is away keeps its key; port is for the files of earlier versions.
int settings_load_keyed(const std::string &key, const std::string &port, DeviceSettings *s, std::string *err);
// Stores rotation and brightness, and the picture when with_picture is set. Returns 0, or -1
// with the reason in *err.
int settings_save(const std::string &port, const DeviceSettings &s, bool with_picture, std::string *err);
int settings_save_keyed(const std::string &key, const DeviceSettings &s, bool with_picture, std::string *err);

// Records the effect of a command that the device acknowledged (13 rotation, 14 backlight,
// 101 picture) in s. Returns whether anything changed.
bool settings_note(DeviceSettings *s, int code, const std::vector<unsigned char> &args,
                   const std::vector<unsigned char> &payload);
// One line for a person: "rotation 90°, brightness 40, the last picture (12345 bytes)", or
// "nothing" when nothing is kept.
std::string settings_describe(const DeviceSettings &s);
