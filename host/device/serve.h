// lcdctl serve: one process owns the device's port, keeps what the user set (rotation,
// backlight, last picture; see device_settings.h) and gives it back to the device whenever the
// device comes back after a restart or a replug. Other lcdctl calls reach the device through
// it over a Unix socket (mode 0600, the caller's uid only), one command at a time, so that
// `lcdctl show x.jpg` during a stream lands between two pictures instead of inside one.
//
// The socket speaks messages of netstrings. A field is "LEN:BYTES," (LEN in decimal, no
// leading zeros); a message is one netstring whose bytes are its fields, the first "lcdctl/1".
// Requests (second field the operation):
//   hello PORT                       ok SERVED-PORT CONNECTED(0|1) GENERATION
//                                    or error port MESSAGE when PORT is another device
//   command CODE ARGS PAYLOAD WAIT TIMEOUT [transient]
//                                    ok STATUS RESULTS GENERATION, or error KIND MESSAGE [RESULT]
//   status                           ok SERVED-PORT CONNECTED GENERATION SETTINGS
//   set (NAME KIND VALUE TTL)...     ok HELD, or error value MESSAGE (nothing taken), or error busy
//                                    MESSAGE past the client's rate of updates (nothing taken)
//   values                           ok (NAME KIND VALUE TTL-LEFT)...
// SERVED-PORT is the port's path from the root (folders resolved, the last link kept);
// CODE, WAIT (ms the request may wait for an absent device; -1 without limit), TIMEOUT (ms for
// the device's reply, after which the device counts as gone) and GENERATION
// (how many times the device has been found, counting the first, or seen restarted behind its port) are decimal text; ARGS,
// PAYLOAD and RESULTS are bytes as on the wire; "transient" marks a picture that is not to be
// kept as the last one (a page). KIND is "gone" (the device is absent or went
// away during the command; RESULT then tells -2, no reply in time, from -3, the port hung up, and
// -1, any other failure), "request" (a malformed request, after which the service hangs up),
// "port" or "busy" (the answer to the first request of a client past kServeClientsMax).
// set and values carry custom values (device/custom_values.h): KIND is "number", "text" or
// "unset", VALUE decimal text or the text, TTL seconds ("0" for none); HELD how many are held. A
// set takes at most kCustomValuesMax of them, a client kCustomUpdatesPerSecond a second after a
// first burst of as many; past that it is answered busy.
// The service waits for no client: one that lets more than kServeReplyBacklog bytes of replies
// pile up unread is dropped, and a message may claim at most kServeMessageMax bytes. A client
// that has sent nothing for kServeIdleMs while no request of it is in progress gives up its place
// when a new client finds every place taken: the quietest goes, those that never sent a command
// (a socket leaked by a script) before those that did (a stream or pages at a slow rate), so
// leaked connections never lock their user out and a working client keeps its connection.
//
// A device restarts behind a port that stays open (its application crashed and was started again,
// the simulator's reboot) without the link saying so. A device that has the application-state
// query (20) tells it at no cost: its reply carries a mark drawn at each start, and with a watcher
// a start count and the running program's digest; mainapp logs nothing for 20. So the service
// asks it every kServeCheckMs (also its heartbeat), and when the mark changed, the count rose or
// another program runs it gives back rotation, backlight and the last picture (or a fresh page)
// and logs one line: when, and what it gave. An older device acknowledges 20 with nothing; it is
// asked after with an acknowledge (254) as often, and given its rotation and backlight again
// every kServeGiveAgainMs (the last picture too when no client sent one for as long): it shows
// again what it showed within kServeGiveAgainMs of a restart it did not tell. Between that work
// the service sleeps: it waits on its descriptors with the next deadline as the time-out.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/link.h"

class CustomValues;

constexpr size_t kServeMessageMax = 1 << 17;     // above the largest request (a payload block)
constexpr size_t kServeClientsMax = 32;          // clients at once; more are answered "busy"
constexpr size_t kServeReplyBacklog = 64 << 10;  // a reply is well under 1 KiB
// Quiet this long, a client's place may go to a new one. LCDCTL_SERVE_IDLE_MS (read once at the
// start, for tests only) sets another time.
constexpr int kServeIdleMs = 10000;
// How often an idle device is asked after (20, or 254 for a device without it): a restart that
// the device tells is mended within this and the time to give the settings back.
constexpr int kServeCheckMs = 3000;
// How often a device that cannot tell its restarts is given its settings again: the bound within
// which it shows again what it showed. LCDCTL_SERVE_GIVE_AGAIN_MS (read once at the start, for
// tests only) sets another time.
constexpr int kServeGiveAgainMs = 30000;

// Encodes fields as one message.
std::string serve_encode(const std::vector<std::string> &fields);

enum class ParseResult { complete, incomplete, invalid };
// Parses the message at the start of buf. complete: *fields and *used (bytes taken) are set;
// incomplete: every byte so far is a valid start, more are needed; invalid: *why says what is
// wrong, and no number of further bytes can mend it.
ParseResult serve_parse(const char *buf, size_t len, std::vector<std::string> *fields, size_t *used,
                        std::string *why);

// A client's side. The service on path when it is this user's (or root's), whoever made the
// folder: its connected socket, else -1 with errno set (EPERM for another user's).
int serve_connect(const std::string &path);
// Sends request and reads its reply; timeout_ms < 0 waits as long as the service keeps the
// connection. Returns 0, or -1 with the reason in *err and, for a refusal, its kind in *kind
// ("" when no answer came, never "" for a refusal).
int serve_exchange(int fd, const std::vector<std::string> &request, std::vector<std::string> *reply, int timeout_ms,
                   std::string *err, std::string *kind = nullptr);

// One service per display, each on its own socket in one folder: $XDG_RUNTIME_DIR/lcdctl, else
// a folder that the first service made with mkdtemp, $TMPDIR/lcdctl-UID-XXXXXX (/tmp when TMPDIR
// is unset or too long for a socket path), and named in STATE/service-folder.HOST (STATE the
// settings' folder, settings_dir(); HOST this machine's name, since a home may be shared by
// machines that do not share /tmp). Nobody else can take that name first, and it is used only
// while it is a folder (not a link) of this user's, mode 0700. "" when there is none such.
std::string serve_socket_dir();
// Makes or finds the services' folder as serve_socket_dir names it, under a lock, so that two
// services of one user agree on it. Returns it, or "" with the reason in *err; a folder named
// before that can no longer be used is noted in *note (one line) and replaced by a fresh one.
std::string serve_socket_dir_make(std::string *err, std::string *note);
// The socket of the service for the display whose key is key (display_id): FOLDER/KEY.sock, or
// for a key too long for a socket path its start and a hash of the whole; "" without a folder.
std::string serve_socket_for(const std::string &key);
// Every socket in the folder (FOLDER/*.sock), sorted.
std::vector<std::string> serve_sockets();

// Pictures the service shows by itself (lcdctl serve --pages): made elsewhere, at their own
// rate, taken by the service between its clients' commands. They are not kept: after a restart
// the device is given a page made now, never one from before.
struct ServePictures {
    std::string name;  // for the log, e.g. "the pages of clock"
    // Puts the newest picture into *jpeg and returns true when there is one not yet taken, or
    // (again set) when there is one at all. Called on the service's thread; must not block.
    std::function<bool(bool again, std::vector<unsigned char> *jpeg)> take;
    int rotation = -1;  // raw rotation code given with them in place of the kept one; -1 none
    // Readable when a picture may be waiting (the maker writes a byte to it): the service waits on
    // it, so that it takes each picture as it is made instead of looking at a rate of its own.
    // -1 for none: take is then tried only when the service wakes for other work.
    int ready_fd = -1;
    // The service's custom values (ServeOptions::values), given to the pages before they start.
    std::shared_ptr<CustomValues> values;
};

struct ServeOptions {
    std::string port;
    std::string socket;        // "" for serve_socket_for the display on port
    LinkSettings link = default_link_settings();
    int timeout_ms = 20000;    // reply wait for the service's own commands (giving back settings)
    int check_ms = kServeCheckMs;  // an idle device is asked this often whether it is still there
    // Optional: checks each opened port before anything is written to it (a simulator's port
    // that lcdctl chose must still be this user's pseudo-terminal). Returns 0, or -1 with the
    // reason in *err.
    std::function<int(int fd, std::string *err)> check_port;
    ServePictures pictures;    // optional: take unset for none
    // The custom values clients set (lcdctl set), for the pages drawn through the service: the
    // same store as pictures.values when the service draws pages itself. serve_run makes one
    // when none is given.
    std::shared_ptr<CustomValues> values;
    // What a display gets for which nothing is kept (the configuration file's defaults): the
    // device's rotation code and backlight level, -1 for none.
    int default_rotation = -1;
    int default_brightness = -1;
};

// Runs the service until SIGINT or SIGTERM. Logs one line per event on standard output.
// Returns 0 after a clean stop, or -1 with the reason in *err when it cannot start (the socket
// in use by another service, a folder it cannot make).
int serve_run(const ServeOptions &o, std::string *err);
