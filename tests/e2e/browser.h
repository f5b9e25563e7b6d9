// A headless Chromium for the tests, driven over its DevTools pipe (messages of JSON, each
// ended by a zero byte, on descriptors 3 and 4 of the browser): open a page, evaluate script,
// click at a point, capture part of the page as RGB pixels, read the cookies it keeps. It
// keeps cookies as a person's browser does: a page opened at an address with a secret in it
// and answered with a cookie sends that cookie with its later requests. Nothing listens on a
// port; the profile folder is the test's own.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct Browser {
    pid_t pid = -1;          // the browser, leader of its own process group
    int to = -1;             // commands to the browser
    int from = -1;           // its answers and events
    std::string log;         // its standard error
    std::string session;     // the page's DevTools session
    std::string pending;     // bytes read past the last message
    int next_id = 1;
};

// The browser to run: $LCD_CHROMIUM, else chromium or chromium-browser on PATH; "" when none.
std::string find_chromium();

// Starts the browser with a fresh profile under dir (which must exist). Returns false with *err.
bool browser_start(Browser *b, const std::string &chromium, const std::string &dir, std::string *err);
// Opens url in a new page of width x height and attaches to it. Returns false with *err.
bool browser_open(Browser *b, const std::string &url, int width, int height, std::string *err);
// Goes to url in the page open, as typing it into the address bar does.
bool browser_navigate(Browser *b, const std::string &url, std::string *err);

struct BrowserCookie {
    std::string name, value, path, same_site;  // same_site as the browser says it: "Strict", "Lax", ""
    bool http_only = false;                    // hidden from the page's script
};
// The cookies the browser would send to url; empty with *err set when it does not answer.
std::vector<BrowserCookie> browser_cookies(Browser *b, const std::string &url, std::string *err);
// Evaluates expr in the page, awaiting a promise, and returns String() of its value; "" with *err
// set when the browser refused or the script threw.
std::string browser_eval(Browser *b, const std::string &expr, std::string *err);
// Presses and releases the left mouse button at (x, y) in page pixels.
bool browser_click(Browser *b, double x, double y, std::string *err);
// The page's pixels in the rectangle, as w x h RGB bytes, top row first.
bool browser_capture(Browser *b, int x, int y, int w, int h, std::vector<unsigned char> *rgb, std::string *err);
// Closes the browser and everything it started, and removes nothing (the profile stays in dir).
void browser_stop(Browser *b);
