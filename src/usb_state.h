// The USB device controller's state, and the watcher's rule for acting on it.
#pragma once

// Reads the controller's state attribute. Returns 1 when its text up to the first line end is
// exactly "configured", 0 for any other text, -1 when it cannot be opened or waited on (logged).
// Waits at most about 100 ms for the attribute to flag a change, then reads it either way.
int get_usb_state();

// What the watcher does with one observation.
enum usb_action { usb_none = 0, usb_light = 1, usb_darken = 2 };

// The watcher's memory between observations: the state last acted on and how many counted
// observations have differed from it since.
struct usb_watch {
    int last = -1;
    int count = 0;
};

// Feeds one observation s (1, 0 or -1) to the rule: a 1 that differs from the last state
// lights the panel at once; the tenth counted observation that differs from it and is not 1
// darkens it. Observations equal to the last state neither count nor reset the count.
usb_action usb_watch_step(usb_watch *w, int s);
