// What lcdctl update reports after the restart, from what a device played in the session says
// of its application (command 20): the table of digests, trial states and outcomes with their
// exit statuses, the checks and the confirmation of an application on trial, and a check that
// fails.
#include "cli/update.h"

#include <gtest/gtest.h>

#include <map>

#include "pictures/screen_jpeg.h"
#include "scratch_dir.h"

namespace {

// The state a device reports, as reply results from offset 8.
std::vector<unsigned char> state(const std::vector<unsigned char> &running, int trial, int outcome,
                                 uint32_t starts = 1, const std::string &line = "")
{
    // The results start at byte 8 of the reply, hence the length. The running digest is at 0, the
    // trial state at 32, the outcome at 33, the starts at 34 to 37 with the highest byte first,
    // and the line from 72. Bytes not set are zero, so a line shorter than its room ends in a NUL.
    std::vector<unsigned char> r(kReplyLen - 8, 0);
    std::copy(running.begin(), running.end(), r.begin());
    r[32] = static_cast<unsigned char>(trial);
    r[33] = static_cast<unsigned char>(outcome);
    for (int i = 0; i < 4; i++)
        r[34 + i] = static_cast<unsigned char>(starts >> (24 - 8 * i));
    std::copy(line.begin(), line.end(), r.begin() + 72);
    return r;
}

// A device in the session: takes the uploads and the reboot, answers 20 with the states given in
// turn (the last one again and again) and, once 21 names the digest it runs, with confirmed.
struct FakeDevice {
    // Must hold at least one state before 20 or 21 is answered: the index is capped at size() - 1,
    // which wraps round for an empty list.
    std::vector<std::vector<unsigned char>> states;
    std::vector<unsigned char> confirmed;        // what 20 says once confirmed; empty: 21 changes nothing
    // Counted from 0, so {kCmdVersion, 0} silences the first version query and no other.
    std::map<int, int> silent_once;              // code -> the how-manieth exchange of it gets no reply
    std::map<int, int> silent_from;              // code -> from the how-manieth on, none does
    bool comes_back = true;                      // wait_restart finds it answering after a failed check
                                                 // (after the reboot it always does)
    std::vector<int> codes;                      // every exchange's code, in order
    std::vector<unsigned char> confirm_args;     // what 21 carried
    std::vector<unsigned char> picture;          // the last picture, cut at its length

    size_t asked = 0;
    int restarts = 0;
    std::map<int, int> seen;

    // Both functions keep a pointer to this device, so it must stay in place for as long as the
    // session may call them. UpdateReport::run() sees to that: its session is a local that ends
    // before the caller's device.
    void attach(Session *s)
    {
        s->transact = [this](const Session &, int code, const std::vector<unsigned char> &args,
                             const std::vector<unsigned char> *payload, Reply *r, std::string *err) {
            // Noted before the silence is decided, so count() includes exchanges that got no
            // reply.
            codes.push_back(code);
            int nth = seen[code]++;
            auto once = silent_once.find(code), from = silent_from.find(code);
            if ((once != silent_once.end() && once->second == nth) ||
                (from != silent_from.end() && from->second <= nth)) {
                *err = "no reply within 20000 ms";
                // Returns before the states are touched: a state query that is silenced uses up
                // none of them.
                return int(kTransactNoReply);
            }
            r->code = code;
            r->status = kStatusOk;
            r->results.assign(kReplyLen - 8, 0);
            if (code == kCmdVersion) {
                const std::string id = "tavo_2024091003_01";
                std::copy(id.begin(), id.end(), r->results.begin());
            } else if (code == kCmdShowImage && payload) {
                picture.assign(payload->begin(), payload->begin() + get_be32(args.data()));
            } else if (code == kCmdAppState || code == kCmdConfirmApp) {
                // A confirmation is answered with the current state as well, but only a state
                // query moves on to the next. The last state stays, so a list of one is repeated
                // for ever.
                r->results = states[std::min(asked, states.size() - 1)];
                if (code == kCmdAppState && asked + 1 < states.size())
                    asked++;
                if (code == kCmdConfirmApp) {
                    confirm_args.assign(args.begin(), args.begin() + kDigestLen);
                    // A digest other than the running one changes nothing. When it matches, this
                    // reply still carries the state from before; the confirmed one shows from the
                    // next state query on, so the caller has to ask again to see it.
                    if (!confirmed.empty() &&
                        std::equal(confirm_args.begin(), confirm_args.end(), r->results.begin())) {
                        states = {confirmed};
                        asked = 0;
                    }
                }
            }
            return int(kTransactOk);
        };
        // The first call stands for the reboot and succeeds; later ones follow comes_back. The
        // number it is given is ignored, so nothing waits here.
        s->wait_restart = [this](int, std::string *err) {
            if (restarts++ == 0 || comes_back)
                return 0;
            *err = "the device did not answer again";
            return -1;
        };
    }
    int count(int code) const { return static_cast<int>(std::count(codes.begin(), codes.end(), code)); }
};

// The smallest program --force still sends: an x86-64 ELF header and one executable segment over
// the whole file, the entry point in it.
std::string tiny_program()
{
    // 64 bytes of ELF header and 56 of one program header, with no code after them: it only has to
    // pass the checks, as the fake device never runs it.
    std::string f(120, '\0');
    auto put = [&](size_t off, int n, uint64_t v) {
        for (int i = 0; i < n; i++)
            f[off + i] = static_cast<char>(v >> (8 * i));
    };
    // The literal is split because E is a hexadecimal digit: written as one, the escape would
    // swallow it.
    f.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
    // An ET_EXEC for machine 62 (x86-64) whose entry point, 0x400040, is 64 bytes into the
    // segment. Its program headers start at byte 64 too.
    put(16, 2, 2), put(18, 2, 62), put(20, 4, 1), put(24, 8, 0x400040), put(32, 8, 64);
    put(52, 2, 64), put(54, 2, 56), put(56, 2, 1);
    // A PT_LOAD with flags 5, read and execute, from offset 0 (left zero), with 120 bytes in the
    // file and in memory at 0x400000.
    put(64, 4, 1), put(68, 4, 5), put(80, 8, 0x400000), put(88, 8, 0x400000), put(96, 8, 120), put(104, 8, 120);
    return f;
}

// Gives each test the tiny program on disk, its digest as text and as bytes, and a second digest
// for a device that runs something else.
class UpdateReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        ScratchDir::put("program", tiny_program());
        const std::string p = ScratchDir::get("program");
        sent_hex = sha256_hex(reinterpret_cast<const unsigned char *>(p.data()), p.size());
        // The arguments of a confirmation begin with the digest as bytes, so sent serves both as
        // what a device says it runs and as what 21 should carry.
        sent = confirm_app_args(sent_hex);
        other = std::vector<unsigned char>(kDigestLen, 0x5c);
    }
    // Runs a whole update against d with a session of its own. The caller keeps d and can look
    // afterwards at what was exchanged.
    Outcome run(FakeDevice *d, long check = 0, long wait = 2)
    {
        Session s;
        d->attach(&s);
        CommandArgs a;
        a.path = dir.path() + "/program";
        a.force = true;
        a.check_seconds = check;
        a.wait_seconds = wait;
        Outcome out;
        run_update(s, a, &out);
        return out;
    }
    ScratchDir dir;
    std::string sent_hex;
    std::vector<unsigned char> sent, other;
};

TEST_F(UpdateReport, WhatTheDeviceRunsDecidesTheLineAndTheExitStatus)
{
    const std::string refused = "mainapp update refused: cannot write /usr/data/mainapp.new";
    const std::string back = "update: sent 1 part; the device restarted and answers";
    struct Case {
        const char *name;
        std::vector<unsigned char> said;
        int status;
        std::string line;  // the text's last line, or the error
        // Null means not known, which is different from false: a device that does not report its
        // application gives null for all three.
        nlohmann::json installed, confirmed, rolled_back;
    } cases[] = {
        {"a device that does not know the command", std::vector<unsigned char>(kReplyLen - 8, 0), kExitOk,
         back + "; the device does not report which application runs", nullptr, nullptr, nullptr},
        {"it runs the program sent, confirmed", state(sent, 1, 1), kExitOk,
         "update: installed and confirmed (sha256 " + sent_hex.substr(0, 16) + ")", true, true, false},
        {"it runs the program sent, no watcher", state(sent, 0, 0), kExitOk,
         "update: the device runs the program sent (sha256 " + sent_hex.substr(0, 16) +
             ") and reports no trial of it: nothing to confirm",
         true, nullptr, false},
        {"refused", state(other, 1, 2, 4, refused), kExitFailure,
         "update: sent 1 part; refused: " + refused + "; the previous application runs (sha256 5c5c5c5c5c5c5c5c)",
         false, false, false},
        {"rolled back", state(other, 1, 3, 1, "mainapp failed its trial; put back the good copy"), kExitFailure,
         "update: sent 1 part; rolled back: mainapp failed its trial; put back the good copy; the previous "
         "application runs",
         false, false, true},
        {"rolled back without a line", state(other, 1, 3), kExitFailure,
         "update: sent 1 part; rolled back: the device gives no reason; the previous application runs", false, false,
         true},
        {"another program, confirmed", state(other, 1, 1), kExitFailure,
         "update: sent 1 part; not installed: the device runs sha256 5c5c5c5c5c5c5c5c", false, false, false},
        {"another program and no watcher (the simulator)", state(other, 0, 0), kExitFailure,
         "update: sent 1 part; not installed: the device runs sha256 5c5c5c5c5c5c5c5c and reports no trial and no "
         "outcome (no watcher runs there: the simulator, for one, keeps the parts and never runs them)",
         false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice d;
        d.states = {c.said};
        Outcome out = run(&d);
        EXPECT_EQ(out.status, c.status) << out.error;
        if (c.status == kExitOk) {
            // Guards the subtraction in the next line, which would wrap round if the text were
            // shorter than the expected line and its newline.
            ASSERT_GE(out.text.size(), c.line.size() + 1);
            EXPECT_EQ(out.text.substr(out.text.size() - c.line.size() - 1), c.line + "\n") << out.text;
            EXPECT_NE(out.text.find(back), std::string::npos) << out.text;
        } else {
            EXPECT_EQ(out.error, c.line);
        }
        // On a json that is not const, [] adds a missing key as null, so a null expectation is met
        // by an absent key too.
        EXPECT_EQ(out.json["installed"], c.installed);
        EXPECT_EQ(out.json["confirmed"], c.confirmed);
        EXPECT_EQ(out.json["rolled_back"], c.rolled_back);
        // Byte 33 is the outcome, 2 for refused: the key must be there in that case and absent in
        // the others.
        EXPECT_EQ(out.json.contains("refused"), c.said[33] == 2);
        // Nothing is checked or confirmed but an application on trial.
        EXPECT_EQ(d.count(kCmdConfirmApp), 0);
        EXPECT_EQ(d.count(kCmdShowImage), 0);
        EXPECT_EQ(d.count(kCmdReboot), 1);
    }
    FakeDevice d;
    d.states = {state(other, 1, 2, 4, refused)};
    Outcome out = run(&d);
    EXPECT_EQ(out.json["refused"], refused);
    EXPECT_EQ(out.json["app_state"]["running_sha256"], "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c");
    EXPECT_EQ(out.json["app_state"]["outcome"], "refused");
    EXPECT_EQ(out.json["app_state"]["line"], refused);
    EXPECT_EQ(out.json["sha256"], sent_hex);
}

TEST_F(UpdateReport, AnApplicationOnTrialIsCheckedThenConfirmed)
{
    FakeDevice d;
    // One state on trial, repeated until 21 names its digest; from then on the device says
    // confirmed.
    d.states = {state(sent, 2, 1)};
    d.confirmed = state(sent, 1, 1);
    Outcome out = run(&d, 2);
    ASSERT_EQ(out.status, kExitOk) << out.error;
    // The reported seconds may exceed the 2 asked for, so the expected line is built from the
    // reported number.
    const long checked = out.json.value("checked_seconds", 0L);
    EXPECT_GE(checked, 2);
    EXPECT_NE(out.text.find("update: installed and confirmed after " + std::to_string(checked) +
                            " s of checks (sha256 " + sent_hex.substr(0, 16) + ")\n"),
              std::string::npos)
        << out.text;
    // A round at the start and one every 2 s to the window's end: version, picture, state each;
    // then 21 with the digest sent.
    EXPECT_GE(d.count(kCmdVersion), 2);
    EXPECT_EQ(d.count(kCmdShowImage), d.count(kCmdVersion));
    EXPECT_EQ(out.json["check_rounds"], d.count(kCmdVersion));
    EXPECT_EQ(d.count(kCmdConfirmApp), 1);
    EXPECT_EQ(d.confirm_args, sent);
    EXPECT_EQ(d.codes.back(), kCmdAppState) << "the confirmation was not waited for";
    std::string why;
    EXPECT_TRUE(jpeg_as_it_stands(std::string(d.picture.begin(), d.picture.end()), 1, &why)) << why;
    EXPECT_EQ(out.json["installed"], true);
    EXPECT_EQ(out.json["confirmed"], true);
    EXPECT_EQ(out.json["app_state"]["trial"], "confirmed");
}

TEST_F(UpdateReport, AFailedCheckIsNeverConfirmedAndWhatFollowsIsReported)
{
    const std::string rolled = "mainapp failed its trial; put back the good copy";
    struct Case {
        const char *name;
        std::map<int, int> silent_once, silent_from;
        // Handed out in turn to the state queries that are answered. In the row where the
        // application started again, the query after the restart says start 1 and the one in the
        // checks says start 2, which fails the round.
        std::vector<std::vector<unsigned char>> states;
        bool comes_back;
        std::string error;
    } cases[] = {
        {"no answer to the version query, then the good copy back", {{kCmdVersion, 0}}, {},
         {state(sent, 2, 1), state(other, 1, 3, 1, rolled)}, true,
         "update: sent 1 part; a check failed (after 0 s: the version query: no reply within 20000 ms); rolled back: " +
             rolled + "; the previous application runs"},
        {"no answer to the picture, and none again", {{kCmdShowImage, 0}}, {{kCmdAppState, 1}},
         {state(sent, 2, 1)}, false,
         "update: sent 1 part; a check failed (after 0 s: the picture: no reply within 20000 ms); the device did not "
         "answer again within 1 s"},
        {"it started again during the checks", {}, {}, {state(sent, 2, 1, 1), state(sent, 2, 1, 2)}, true,
         "update: sent 1 part; a check failed (after 0 s: the application started again (start 2, was 1)); the "
         "device still runs it on trial, not confirmed (start 2, 0 failed); its watcher puts the previous "
         "application back when it fails its trial"},
        {"the state query after the restart unanswered", {{kCmdAppState, 0}}, {},
         {state(other, 1, 3, 1, rolled)}, true,
         "update: sent 1 part; a check failed (the state query after the restart: no reply within 20000 ms); rolled "
         "back: " + rolled + "; the previous application runs"},
        {"another application answers the checks", {}, {}, {state(sent, 2, 1), state(other, 1, 3, 1, rolled)}, true,
         "update: sent 1 part; rolled back: " + rolled + "; the previous application runs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice d;
        d.states = c.states;
        // A confirmation would succeed if it were sent, so the count of 0 below shows that none
        // was tried.
        d.confirmed = state(sent, 1, 1);
        d.silent_once = c.silent_once;
        d.silent_from = c.silent_from;
        d.comes_back = c.comes_back;
        Outcome out = run(&d, 0, 1);
        EXPECT_EQ(out.status, kExitFailure);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(d.count(kCmdConfirmApp), 0);
        // Accepts false, null or no key at all: it only rules out that a confirmation is reported.
        EXPECT_NE(out.json["confirmed"], true);
    }
}

}  // namespace
