// lcdctl's pages, the built-in themes and the sources the pages read: the work of pages, themes and
// sources, built into lcdctl's imaging module; their rows and arguments are in pages_rows.cpp.
#include "cli/imaging_module.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/file_read.h"
#include "base/outside_text.h"
#include "cli/command_support.h"
#include "device/custom_client.h"
#include "device/devices.h"
#include "device/link.h"
#include "device/serve.h"
#include "device/custom_values.h"
#include "device/custom_values_json.h"
#include "pages/pages.h"
#include "pictures/picture.h"
#include "pages/sources.h"
#include "pages/theme.h"

namespace {

// One exchange through the session. Returns true, or false with the reason in *err.
bool send(Session &s, int code, const std::vector<unsigned char> &args, const std::vector<unsigned char> *payload,
          std::string *err)
{
    if (s.connect && s.connect(err) != 0)
        return false;
    Reply r;
    if (s.transact(s, code, args, payload, &r, err) != kTransactOk)
        return false;
    if (r.status != kStatusOk) {
        *err = "status " + std::to_string(r.status);
        return false;
    }
    return true;
}

SourceRoots roots_of(const CommandArgs &a)
{
    SourceRoots roots;
    if (!a.proc_root.empty())
        roots.proc = a.proc_root;
    if (!a.sys_root.empty())
        roots.sys = a.sys_root;
    return roots;
}

// Custom values from a file that its writer replaces whole (a rename): read again when it is
// another file or its size or time changed. One that cannot be read or parsed leaves the last
// good values, said once until it is read again.
class ValuesFile {
public:
    ValuesFile(std::string path, std::function<void(const std::string &)> warn)
        : path_(std::move(path)), warn_(std::move(warn))
    {
    }
    // Once a page: a stat, and a read when the file changed.
    void check(CustomValues *into)
    {
        struct stat st;
        if (stat(path_.c_str(), &st) != 0) {
            if (have_ || !said_)
                say(outside_text(path_) + ": " + strerror(errno) + "; its values are absent until it is there");
            have_ = false;
            into->replace({});
            return;
        }
        if (have_ && st.st_ino == seen_.st_ino && st.st_dev == seen_.st_dev && st.st_size == seen_.st_size &&
            st.st_mtim.tv_sec == seen_.st_mtim.tv_sec && st.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec)
            return;
        have_ = true;
        seen_ = st;
        std::string text, why;
        std::vector<CustomValue> values;
        if (read_whole_file(path_, {"a file of custom values", kCustomValuesFileMax}, &text, &why) != 0) {
            say(why + "; the last good values stay");
            return;
        }
        if (!custom_values_from_json(text, &values, &why)) {
            say(outside_text(path_) + ": " + why + "; the last good values stay");
            return;
        }
        // A time to live counts from the file's writing: the values of a writer that stopped go.
        const double age = std::max(0.0, difftime(time(nullptr), st.st_mtim.tv_sec));
        std::vector<CustomValue> live;
        for (CustomValue &v : values)
            if (!v.unset && (v.ttl == 0 || v.ttl > age)) {
                v.ttl = v.ttl == 0 ? 0 : v.ttl - age;
                live.push_back(std::move(v));
            }
        into->replace(live);
        said_ = false;
    }

private:
    void say(const std::string &line)
    {
        if (!said_ && warn_)
            warn_("pages: --values " + line);
        said_ = true;
    }
    std::string path_;
    std::function<void(const std::string &)> warn_;
    struct stat seen_ {};
    bool have_ = false;
    bool said_ = false;
};

// The custom values of the service that a plain lcdctl pages goes through: the one of its
// display, else any that runs (lcdctl set gives each the same values). Fetched at most once a
// page, looked for again at most every few seconds while none answers.
class ServiceValues {
public:
    explicit ServiceValues(const Session &s)
    {
        if (!s.socket.empty())
            own_ = s.socket;
        else if (!s.port.empty())
            own_ = serve_socket_for(display_id(s.port).key);
    }
    void refresh(CustomValues *into)
    {
        std::string err;
        if (client_ && client_->fetch(into, &err))
            return;
        const auto now = std::chrono::steady_clock::now();
        if (client_ == nullptr && now < next_look_)
            return;
        client_.reset();
        next_look_ = now + std::chrono::seconds(3);
        std::string socket = !own_.empty() && access(own_.c_str(), F_OK) == 0 ? own_ : "";
        if (socket.empty()) {
            const std::vector<std::string> all = serve_sockets();
            if (!all.empty())
                socket = all.front();
        }
        if (socket.empty())
            return;
        client_ = std::make_unique<CustomValuesFromService>(socket);
        if (!client_->fetch(into, &err))
            client_.reset();
    }

private:
    std::string own_;
    std::unique_ptr<CustomValuesFromService> client_;
    std::chrono::steady_clock::time_point next_look_;
};

}  // namespace

void run_pages(Session &s, const CommandArgs &a, Outcome *out)
{
    std::string name = !a.path.empty() ? a.path : !a.config_theme.empty() ? a.config_theme : "system";
    Theme theme;
    std::string err;
    PageRenderer page;
    if (!load_theme(name, &theme, &err) || !page.open(theme, &err)) {
        fail(out, "pages: " + err);
        return;
    }
    out->json["theme"] = theme.name;
    for (const std::string &w : page.warnings()) {
        out->warnings.push_back("pages: " + w);
        if (s.warn)
            s.warn(out->warnings.back());
    }
    Sampler sampler(roots_of(a), page.needs());
    for (const std::string &m : page.mounts())
        sampler.watch_mount(m);
    // Custom values: the service's, then the file's, which win. Both are looked at on this thread
    // after each page went out (the service answers between commands: the painter never waits
    // for it, and a warning comes from the thread that prints), the painter only takes them.
    auto from_service = std::make_shared<CustomValues>();
    auto from_file = std::make_shared<CustomValues>();
    ServiceValues service_values(s);
    std::unique_ptr<ValuesFile> values_file;
    if (!a.values_file.empty())
        values_file = std::make_unique<ValuesFile>(a.values_file, s.warn);
    auto refresh_values = [&] {
        service_values.refresh(from_service.get());
        if (values_file)
            values_file->check(from_file.get());
    };
    refresh_values();
    sampler.add_values([from_service, from_file](Sample *sample) {
        from_service->merge_into(&sample->values, &sample->texts);
        from_file->merge_into(&sample->values, &sample->texts);
    });
    // Rates need two samples: the first only sets the counters.
    sampler.sample();

    std::vector<unsigned char> rgb;
    if (a.once) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        page.draw(sampler.sample(), &rgb);
        if (!page.write_png(a.target, &err)) {
            fail(out, "pages: " + err);
            return;
        }
        out->text = "pages: " + theme.name + " drawn into " + a.target + "\n";
        out->json["file"] = a.target;
        return;
    }

    // A status panel outlives the device's restarts and replugs; a page is not kept to be put
    // back, as it is stale once shown.
    s.reconnect = true;
    s.keep_pictures = false;
    if (!s.timeout_given)
        s.timeout_ms = 5000;
    if (theme.rotation_set &&
        !send(s, kCmdRotation, byte_arg(theme.rotation / 90), nullptr, &err)) {
        fail(out, "pages: rotation " + std::to_string(theme.rotation) + ": " + err);
        return;
    }

    // The first SIGINT or SIGTERM ends the pages after the page on its way; a second one (say
    // while the pages wait for a device that does not come back) ends lcdctl at once.
    LinkSoftStop soft_stop;

    double fps = a.fps > 0 ? a.fps : 2;
    const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 / fps));
    const auto t0 = Clock::now();
    const auto end = a.seconds < 0 ? Clock::time_point::max() : t0 + std::chrono::seconds(a.seconds);
    long sent = 0;
    size_t bytes = 0;

    // The next page is drawn and encoded on its own thread while the page before is on the
    // link. Its sample is taken at its time, or later when the link has not yet taken the page
    // before: never early. Each thread sleeps until it has something to do (a page's time, a page
    // made, the slot emptied): no waking to look.
    struct Drawn {
        std::vector<unsigned char> jpeg;
        std::string err;
    };
    std::mutex m;
    std::condition_variable cv;
    bool full = false, done = false, quit = false;
    bool waits_for_slot = false;  // the painter made a page before the last one was taken
    Drawn slot;
    std::exception_ptr painter_failed;  // what the painter threw, thrown again once it was joined
    // A byte for each page made and one when the painter ends: this thread waits for them in
    // ppoll, which a SIGINT or SIGTERM ends, so that a stop is seen at once at any rate.
    int made[2] = {-1, -1};
    if (pipe2(made, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail(out, std::string("pages: ") + strerror(errno));
        return;
    }
    auto tell = [&] {
        if (write(made[1], "", 1) < 0) {
            // full: there is a byte to wake for already
        }
    };
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    std::thread painter([&] {
        // The stops go to the thread that sends, which passes them on.
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        auto next = t0;
        std::vector<unsigned char> pixels;
        try {
            for (;;) {
                std::unique_lock<std::mutex> l(m);
                cv.wait_until(l, std::min(next, end), [&] { return quit; });
                waits_for_slot = full;
                cv.wait(l, [&] { return quit || !full; });
                waits_for_slot = false;
                if (quit || link_stop_signal() != 0 || Clock::now() >= end)
                    break;
                l.unlock();
                Drawn d;
                page.draw(sampler.sample(), &pixels);
                if (encode_fitting_jpeg(pixels, kPayloadLen, &d.jpeg, &d.err) >= 0)
                    d.err.clear();
                l.lock();
                slot = std::move(d);
                full = true;
                l.unlock();
                tell();
                // A page later than its time is not made up for: the next one follows at once.
                next = std::max(next + period, Clock::now());
            }
        } catch (...) {
            painter_failed = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> l(m);
            done = true;
        }
        tell();
    });
    auto stop_painter = [&] {
        {
            std::lock_guard<std::mutex> l(m);
            quit = true;
            cv.notify_all();
        }
        painter.join();
        close(made[0]);
        close(made[1]);
    };
    // Waits for a byte from the painter, a stop, or ms; the stops are let in only inside ppoll,
    // so that one arriving just before it is not missed.
    auto wait_made = [&](int ms) {
        sigset_t was;
        pthread_sigmask(SIG_BLOCK, &stops, &was);
        sigset_t unblocked = was;
        sigdelset(&unblocked, SIGINT);
        sigdelset(&unblocked, SIGTERM);
        if (link_stop_signal() == 0) {
            pollfd p{made[0], POLLIN, 0};
            timespec t{ms / 1000, (ms % 1000) * 1000000L};
            ppoll(&p, 1, &t, &unblocked);
        }
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
        char drain[16];
        while (read(made[0], drain, sizeof drain) > 0) {
        }
    };
    try {
        for (;;) {
            Drawn d;
            bool have = false;
            while (!have) {
                {
                    std::lock_guard<std::mutex> l(m);
                    if (full) {
                        d = std::move(slot);
                        full = false;
                        have = true;
                        // Only a painter waiting for the slot is woken: one sleeping until its
                        // page's time would only look and sleep again, once a page.
                        if (waits_for_slot)
                            cv.notify_all();
                        break;
                    }
                    if (done)
                        break;
                }
                if (link_stop_signal() != 0) {
                    std::lock_guard<std::mutex> l(m);
                    quit = true;
                    cv.notify_all();
                }
                if (s.keep)
                    s.keep();  // a slow rate of pages: what the device was given is given again
                // The keeping needs a look every second or so; a page wakes this sooner.
                wait_made(1000);
            }
            if (!have)
                break;
            if (!d.err.empty() ||
                !send(s, kCmdShowImage, image_args(static_cast<int32_t>(d.jpeg.size())), &d.jpeg, &err)) {
                fail(out, "pages: page " + std::to_string(sent + 1) + ": " + (d.err.empty() ? err : d.err));
                break;
            }
            sent++;
            bytes += d.jpeg.size();
            refresh_values();
            double el = seconds_since(t0);
            if (s.json_lines && s.event)
                s.event({{"page", sent}, {"bytes", d.jpeg.size()}, {"seconds", el}});
            if (s.progress) {
                char line[96];
                snprintf(line, sizeof line, "pages %ld  %.1f pages/s  %.1f s elapsed ", sent, el > 0 ? sent / el : 0.0,
                         el);
                s.progress(line);
            }
        }
    } catch (...) {
        stop_painter();
        throw;
    }
    stop_painter();
    if (painter_failed)
        std::rethrow_exception(painter_failed);
    double el = seconds_since(t0);
    int back = s.comebacks ? s.comebacks() : 0;
    std::string again = back == 0 ? "" : ", the device came back " + std::to_string(back) + (back == 1 ? " time" : " times");
    char line[320];
    snprintf(line, sizeof line, "pages: %ld pages of %s in %.2f s (%.2f pages/s, %.0f KiB of JPEG each%s)\n", sent,
             theme.name.c_str(), el, el > 0 ? sent / el : 0.0, sent > 0 ? bytes / 1024.0 / sent : 0.0, again.c_str());
    if (out->status == kExitOk)
        out->text = line;
    out->json["pages"] = sent;
    out->json["seconds"] = el;
    out->json["came_back"] = back;
    if (int sig = link_stop_signal())
        out->json["stopped_by"] = sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// The built-in themes by name; one of them as its file, to read or to start a theme of one's
// own from; or that file and the pictures it names, written into a folder.
void run_themes(Session &s, const CommandArgs &a, Outcome *out)
{
    if (a.path.empty()) {
        if (!a.target.empty()) {
            fail(out, "themes: --out needs the theme to write (lcdctl themes NAME --out DIR)");
            return;
        }
        for (const std::string &n : builtin_theme_names())
            out->text += n + "\n";
        out->json["themes"] = builtin_theme_names();
        return;
    }
    Theme theme;
    std::string err;
    const std::vector<std::string> names = builtin_theme_names();
    if (std::find(names.begin(), names.end(), a.path) == names.end() || !load_theme(a.path, &theme, &err)) {
        std::string list;
        for (const std::string &n : names)
            list += (list.empty() ? "" : ", ") + n;
        fail(out, "themes: " + a.path + ": no such built-in theme (" + list + ")");
        return;
    }
    std::vector<std::string> files = {a.path + ".json"};
    if (!theme.background_image.empty())
        files.push_back(theme.background_image);
    for (const Widget &w : theme.widgets)
        if (w.type == WidgetType::image && std::find(files.begin(), files.end(), w.file) == files.end())
            files.push_back(w.file);
    out->json["theme"] = a.path;
    if (a.target.empty()) {
        size_t len = 0;
        const unsigned char *data = builtin_file(files[0], &len);
        out->text.assign(reinterpret_cast<const char *>(data), len);
        out->json["file"] = nlohmann::json::parse(out->text);
        if (files.size() > 1)
            out->warnings.push_back("themes: " + a.path + " draws pictures too; lcdctl themes " + a.path +
                                    " --out DIR writes them beside the theme");
        if (!out->warnings.empty() && s.warn)
            s.warn(out->warnings.back());
        return;
    }
    struct stat st;
    if (stat(a.target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail(out, "themes: " + a.target + ": not a folder (make it first)");
        return;
    }
    std::vector<std::string> written;
    for (const std::string &f : files) {
        const std::string path = a.target + "/" + f;
        if (access(path.c_str(), F_OK) == 0) {
            fail(out, "themes: " + path + " is there already; lcdctl does not write over it");
            return;
        }
    }
    for (const std::string &f : files) {
        const std::string path = a.target + "/" + f;
        size_t len = 0;
        const unsigned char *data = builtin_file(f, &len);
        FILE *fp = fopen(path.c_str(), "wbx");
        bool ok = fp != nullptr && fwrite(data, 1, len, fp) == len;
        if (fp != nullptr && fclose(fp) != 0)
            ok = false;
        if (!ok) {
            fail(out, "themes: " + path + ": " + strerror(errno));
            return;
        }
        written.push_back(path);
    }
    out->text = "themes: " + a.path + " written into " + a.target + " (" + std::to_string(written.size()) +
                (written.size() == 1 ? " file" : " files") + "): lcdctl pages " + written[0] + "\n";
    out->json["files"] = written;
}

void run_sources(Session &, const CommandArgs &a, Outcome *out)
{
    SourceRoots roots = roots_of(a);
    std::vector<std::string> mounts = machine_mounts(roots.proc);
    Sampler sampler(roots);
    for (const std::string &m : mounts)
        sampler.watch_mount(m);
    sampler.sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Sample now = sampler.sample();
    out->text = sources_text(now, mounts);
    nlohmann::json values = nlohmann::json::object();
    for (const auto &[k, v] : now.values)
        if (k != "page.count")
            values[k] = v;
    out->json["sources"] = values;
    // The sources that are words (a card's name, a battery's state, a process's name), and why
    // a kind of source is absent.
    nlohmann::json texts = nlohmann::json::object(), notes = nlohmann::json::array();
    for (const auto &[k, v] : now.texts)
        texts[k] = outside_json(v);
    for (const std::string &n : now.notes)
        notes.push_back(outside_json(n));
    out->json["texts"] = texts;
    out->json["notes"] = notes;
    out->json["mounts"] = mounts;
    // The custom values that running services keep (lcdctl set), with the time they have left.
    nlohmann::json custom = nlohmann::json::array();
    for (const std::string &socket : serve_sockets()) {
        std::vector<CustomValue> held;
        std::string err;
        if (custom_fetch(socket, &held, &err) != 0)
            continue;
        out->text += "\ncustom values kept by lcdctl serve on " + outside_text(socket) + ":" +
                     (held.empty() ? " none\n" : "\n");
        for (const CustomValue &v : held) {
            char left[48] = "";
            if (v.ttl > 0)
                snprintf(left, sizeof left, "  (%.0f s left)", v.ttl);
            out->text += "  " + outside_text(v.name) + "  " + outside_text(custom_value_text(v), 160) + left + "\n";
            nlohmann::json j = {{"name", outside_json(v.name)}, {"service", outside_json(socket)}};
            if (v.is_text)
                j["value"] = outside_json(v.text);
            else
                j["value"] = v.number;
            j["ttl_left"] = v.ttl > 0 ? nlohmann::json(v.ttl) : nlohmann::json(nullptr);
            custom.push_back(j);
        }
    }
    out->json["custom"] = custom;
}

namespace {

// The pages of a service: drawn at their times on their own thread, the newest kept for the
// service to take; the thread ends with the last copy of the service's function.
struct ServedPages {
    PageRenderer page;
    Sampler sampler;
    std::chrono::nanoseconds period{0};
    std::mutex m;
    std::condition_variable cv;
    bool quit = false;
    std::vector<unsigned char> newest;
    bool taken = true;
    std::thread painter;
    int ready[2] = {-1, -1};  // a byte for each page made: the service waits on ready[0]

    ~ServedPages()
    {
        {
            std::lock_guard<std::mutex> l(m);
            quit = true;
            cv.notify_all();
        }
        if (painter.joinable())
            painter.join();
        for (int fd : ready)
            if (fd >= 0)
                close(fd);
    }
    void paint()
    {
        std::vector<unsigned char> pixels;
        auto next = Clock::now();
        for (;;) {
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait_until(l, next, [this] { return quit; });
                if (quit)
                    return;
            }
            std::vector<unsigned char> jpeg;
            std::string err;
            try {
                page.draw(sampler.sample(), &pixels);
                if (encode_fitting_jpeg(pixels, kPayloadLen, &jpeg, &err) < 0)
                    jpeg.clear();
            } catch (const std::exception &) {
                jpeg.clear();  // a page that cannot be drawn is skipped; the next one is tried
            }
            if (!jpeg.empty()) {
                std::lock_guard<std::mutex> l(m);
                newest = std::move(jpeg);
                taken = false;
                if (ready[1] >= 0 && write(ready[1], "", 1) < 0) {
                    // full: the service has a byte to wake for already
                }
            }
            next = std::max(next + period, Clock::now());
        }
    }
};

}  // namespace

bool serve_pages(const std::string &theme_name, double fps, ServePictures *out, std::string *err)
{
    Theme theme;
    auto sp = std::make_shared<ServedPages>();
    if (!load_theme(theme_name, &theme, err) || !sp->page.open(theme, err))
        return false;
    sp->sampler = Sampler(SourceRoots(), sp->page.needs());
    if (std::shared_ptr<CustomValues> values = out->values)
        sp->sampler.add_values([values](Sample *s) { values->merge_into(&s->values, &s->texts); });
    for (const std::string &m : sp->page.mounts())
        sp->sampler.watch_mount(m);
    sp->sampler.sample();  // rates need two samples: the first only sets the counters
    sp->period = std::chrono::nanoseconds(static_cast<long long>(1e9 / (fps > 0 ? fps : 2)));
    if (pipe2(sp->ready, O_CLOEXEC | O_NONBLOCK) != 0)
        sp->ready[0] = sp->ready[1] = -1;  // the service then takes pages when it wakes for other work
    out->ready_fd = sp->ready[0];
    sp->painter = std::thread([p = sp.get()] { p->paint(); });
    out->name = "the pages of " + theme.name;
    out->rotation = theme.rotation_set ? theme.rotation / 90 : -1;
    out->take = [sp](bool again, std::vector<unsigned char> *jpeg) {
        std::lock_guard<std::mutex> l(sp->m);
        if (sp->newest.empty() || (sp->taken && !again))
            return false;
        *jpeg = sp->newest;
        sp->taken = true;
        return true;
    };
    return true;
}
