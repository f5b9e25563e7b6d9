// Screenshots of a device root's screen, for people and tests working without the board.
#pragma once

#include <string>

// Writes the framebuffer of the device root at root (dev/fb0: 400 x 400 pixels, bytes B G R A)
// to out_png as an RGB PNG, darkened as the panel's backlight would show it: the level in
// sys/class/backlight/backlight_pwm0/brightness scales the light (0 black, 100 or more the
// picture as drawn; an empty, missing or unreadable attribute also counts as drawn).
// Returns 0, or -1 with the reason in *err.
int framebuffer_screenshot(const std::string &root, const std::string &out_png, std::string *err);
