// The host side of the command protocol: frame layout, encryption with the link key, reply
// parsing and a serial port opened the way a host PC opens the device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kFrameLen = 512;       // command frame on the wire, enciphered
constexpr int kPlainLen = 504;       // plain frame the host sends: one pad block makes it 512
constexpr int kPayloadLen = 101888;  // payload block after commands 40, 101 and 255
constexpr int kReplyLen = 511;       // reply frame, in the clear
constexpr int kStatusOk = 200;

enum Command : int {
    kCmdVersion = 10,
    kCmdReboot = 11,
    kCmdHalt = 12,
    kCmdRotation = 13,
    kCmdBrightness = 14,
    kCmdFrameRate = 15,
    kCmdAppState = 20,
    kCmdConfirmApp = 21,
    kCmdUpload = 40,
    kCmdShowImage = 101,
    kCmdFanState = 201,
    kCmdVideoTest = 253,
    kCmdAck = 254,
    kCmdDiscard = 255,
};

struct LinkSettings {
    unsigned char key[8];     // link key, also the CBC vector
    unsigned char marker[2];  // bytes 2 and 3 of every plain frame
};

// The settings this build was made with.
LinkSettings default_link_settings();
// Parses an 8-character key. Returns false when it is not 8 characters.
bool parse_link_key(const std::string &text, LinkSettings *s);
// Parses a marker given as two bytes "0x5A,0xA5" or "5aa5". Returns false on bad text.
bool parse_link_marker(const std::string &text, LinkSettings *s);

// Whether the command is followed by a payload block on the wire.
bool command_has_payload(int code);

// The plain frame: code, 0, marker, tag (big-endian), then args from offset 8 (at most
// kPlainLen - 8 bytes; longer args are cut).
std::vector<unsigned char> make_plain_frame(const LinkSettings &s, int code, uint32_t tag,
                                            const std::vector<unsigned char> &args);
// Enciphers a plain frame. Returns the ciphertext (kFrameLen bytes for a kPlainLen plain
// frame), or an empty vector when the cipher refuses.
std::vector<unsigned char> encrypt_frame(const LinkSettings &s, const std::vector<unsigned char> &plain);
// make_plain_frame followed by encrypt_frame.
std::vector<unsigned char> make_frame(const LinkSettings &s, int code, uint32_t tag,
                                      const std::vector<unsigned char> &args = {});

// Argument builders.
void put_be32(std::vector<unsigned char> *out, int32_t v);
int32_t get_be32(const unsigned char *p);
std::vector<unsigned char> upload_args(const std::string &name, int32_t file_len);
std::vector<unsigned char> image_args(int32_t size);
std::vector<unsigned char> byte_arg(int value);

struct Reply {
    int code = -1;
    int status = -1;
    uint32_t tag = 0;
    std::vector<unsigned char> results;  // the 503 bytes from offset 8
};
// Parses a reply frame of kReplyLen bytes. Returns false for another length.
bool parse_reply(const unsigned char *buf, size_t len, Reply *r);
// The identity string of a version reply: the characters from offset 8 up to the first zero, as
// the device sent them (any bytes: print them through outside_text or outside_json).
std::string reply_text(const Reply &r);

// What a device says of its application (the reply to 20, and to 21 as it stood when asked).
// A device older than these commands acknowledges them with zero results: known is false.
constexpr int kDigestLen = 32;
enum AppTrial : int { kTrialUnknown = 0, kTrialConfirmed = 1, kTrialOnTrial = 2 };
enum AppOutcome : int { kOutcomeNone = 0, kOutcomeInstalled = 1, kOutcomeRefused = 2, kOutcomeRolledBack = 3 };
struct AppState {
    bool known = false;                    // any result byte was not zero
    unsigned char running[kDigestLen]{};   // SHA-256 of the running program, zero if unknown
    int trial = kTrialUnknown;             // offset 40, as sent (other values are possible)
    int outcome = kOutcomeNone;            // offset 41, as sent
    uint32_t starts = 0;                   // starts of the running application since installed
    int failed_starts = 0;                 // in its trial
    int trial_boots = 0;
    unsigned char good[kDigestLen]{};      // SHA-256 of the good copy, zero if none
    std::string line;                      // the watcher's last line, printable (see below)
};
// Reads the results of a reply to 20 or 21 into *st. The watcher's line is read up to its first
// zero and never past offset 239; bytes other than printable ASCII come out as \xNN, so that it
// prints as one harmless line. Returns false, with *st cleared, when results is shorter than the
// state (a reply cut short).
bool parse_app_state(const std::vector<unsigned char> &results, AppState *st);
// 64 lowercase hex digits of a digest.
std::string digest_hex(const unsigned char *digest);
// Whether a digest is all zero (not known).
bool digest_zero(const unsigned char *digest);
// The arguments of 21: the digest the host confirms, from 64 hex digits. Empty for bad hex.
std::vector<unsigned char> confirm_app_args(const std::string &sha256_hex);

// Opens a serial port path for the link: raw, 115200 8N1, close-on-exec. Returns the
// descriptor, or -1 with the reason in *err.
int host_port_open(const std::string &path, std::string *err);
// Writes all of data within timeout_ms. Returns true when everything went out.
bool host_write_all(int fd, const unsigned char *data, size_t len, int timeout_ms);
// Reads exactly len bytes within timeout_ms. Returns the number of bytes read.
size_t host_read_exact(int fd, unsigned char *buf, size_t len, int timeout_ms);

enum TransactResult : int {
    kTransactOk = 0,
    kTransactFailed = -1,   // could not send, a short reply, a reply for another request
    kTransactNoReply = -2,  // sent, and no reply came in time
    kTransactHungUp = -3,   // the port hung up before a reply came
};
// Sends one command: the frame, then (for 40, 101, 255) the payload block, zero-filled to
// kPayloadLen; then waits for the reply (none for 255). What came in before the frame went out is
// dropped, and a reply whose code or tag is not this request's (one that an earlier program,
// stopped before it read it, left on its way) is skipped while the time-out lasts. A silence of
// 2.5 s after such a reply (this frame was read as the end of a block that program left unfinished)
// sends the command once more, unless it is a reboot or a halt. Returns kTransactOk with *r
// filled, or another TransactResult with the reason in *err.
int host_transact(int fd, const LinkSettings &s, int code, uint32_t tag,
                  const std::vector<unsigned char> &args, const std::vector<unsigned char> *payload,
                  int timeout_ms, Reply *r, std::string *err);

// SIGINT and SIGTERM against an exchange cut halfway: a frame without its block, or a request
// whose reply nobody reads, leaves the device out of step with the next program on the port.
// link_hold_signals() installs a handler for both. A signal that comes while no exchange is on
// the wire ends the program at once, as without the handler; one that comes during an exchange
// ends it when host_transact returns (the exchange is bounded by its time-out). Inside a
// LinkSoftStop the signal is only noted, for a command that ends itself cleanly (the exchange
// in flight finished, its summary given): it asks link_stop_signal() between exchanges. A second
// signal ends the program at once in any case.
void link_hold_signals();
// The signal noted since link_hold_signals(), or 0.
int link_stop_signal();
// What the handler and the exchanges share. A module loaded into the program, with a copy of
// this code of its own, is given the program's with link_share_signals, so that its commands
// see the signals the program's handler notes.
struct LinkSignals {
    std::atomic<int> stop_noted{0};  // the signal the handler took, or 0
    std::atomic<int> in_flight{0};   // exchanges on the wire
    std::atomic<int> soft_stops{0};  // LinkSoftStop scopes alive
};
LinkSignals *link_signals();
void link_share_signals(LinkSignals *of_program);
// While one lives, a noted signal is left to the command.
struct LinkSoftStop {
    LinkSoftStop();
    ~LinkSoftStop();
    LinkSoftStop(const LinkSoftStop &) = delete;
    LinkSoftStop &operator=(const LinkSoftStop &) = delete;
};
