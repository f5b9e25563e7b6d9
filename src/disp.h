// The screen: framebuffer and JPEG decoder start-up, pictures drawn turned by the current
// rotation, the boot logo, and the rotation and frame rate settings.
//
// The display is open after init_disp. A picture the decoder refuses releases the decoder and
// the framebuffer; the next show request opens them again before it draws. Every operation
// may be called from any thread: drawing, opening and releasing are serialised by one lock.
#pragma once

#include <atomic>

// Frame geometry of the decoded picture and of the frame memory alike, whatever size the
// framebuffer reports: 400 x 400 pixels of 4 bytes, rows of 1600 bytes.
constexpr int FRAME_WIDTH = 400;
constexpr int FRAME_HEIGHT = 400;
constexpr int FRAME_ROW_BYTES = FRAME_WIDTH * 4;
constexpr int FRAME_BYTES = FRAME_ROW_BYTES * FRAME_HEIGHT;

// The remembered backlight level, 0 to 100; init_disp sets it to 60.
extern std::atomic<int> bright;

// Opens and enables the framebuffer and logs its size ("open_fb %d %d "). Returns 0, or -1
// after logging which step failed (nothing stays open then). Called by init_disp.
int open_fb();

// Display start-up: framebuffer, bright = 60, frame rate 60, decoder. Returns 0, or -1 after
// logging why, with everything released. Main thread, once, before anything is drawn.
int init_disp();

// Decodes the size bytes of JPEG at buf, copies the picture into the frame memory turned by the
// rotation code of the moment, and presents it. Returns 0, or -1 when the decoder refuses the
// stream ("jpeg decoder acquire failed.", decoder and framebuffer released) or the display
// cannot be opened again. buf stays the caller's; nothing past buf + size is read.
int show_jpg_buffer(const unsigned char *buf, int size);

// Shows the JPEG file at path. Returns -1 when the file cannot be opened ("Failed to open src
// file: <reason>"), otherwise 0, whatever the display made of the contents.
int show_jpg_local(const char *path);

// Shows the user's boot logo if there is one, the default logo otherwise.
void showLogo();

// Stores the rotation code (1: 90 degrees clockwise, 2: 180, 3: 270, anything else upright);
// it applies from the next picture.
void set_rotation(int code);

// Logs the frame period for rate frames per second ("set  frameTime: %ld ms "); a rate of 0
// logs 0. Pictures are never paced by it.
void set_framerate(int rate);

// Releases the decoder and the framebuffer. Harmless when they are not open.
void de_init();

// Copies the 640000-byte picture src into dst turned by code, as show_jpg_buffer does:
// 1: D(i, j) = S(399 - j, i); 2: D(i, j) = S(399 - i, 399 - j); 3: D(i, j) = S(j, 399 - i);
// any other code: an unchanged copy. The buffers must not overlap; any alignment will do.
void rotate_copy(int code, const unsigned char *src, unsigned char *dst);

// Writes level (above 100 counts as 100) to the backlight attribute, logging "set_brightness %d"
// and the text with its length; unless transient, also remembers it in bright. A failure to
// open or write the attribute changes nothing else. Main thread and USB watcher thread.
void set_brightness(int level, int transient);
// Restores the remembered level.
void active_brightness();
// Switches the light off without forgetting the level.
void inactive_brightness();
