// Screenshots of a device root's screen, for people and tests working without the board.
#pragma once

#include <string>
#include <vector>

// Writes the framebuffer of the device root at root (dev/fb0: 400 x 400 pixels, bytes B G R A)
// to out_png as an RGB PNG, darkened as the panel's backlight would show it: the level in
// sys/class/backlight/backlight_pwm0/brightness scales the light (0 black, 100 or more the
// picture as drawn; an empty, missing or unreadable attribute also counts as drawn).
// Returns 0, or -1 with the reason in *err.
int framebuffer_screenshot(const std::string &root, const std::string &out_png, std::string *err);

// The same screen as 400 x 400 RGB bytes, top row first. Returns 0, or -1 with *err.
int screen_rgb(const std::string &root, std::vector<unsigned char> *rgb, std::string *err);

// Writes width x height RGB bytes to path as a PNG. Returns 0, or -1 with *err.
int write_png_rgb(const std::string &path, const unsigned char *rgb, int width, int height, std::string *err);
