// lcdctl's completions as a person meets them: each shell (bash, zsh, fish) runs in a tmux
// session with the script lcdctl prints loaded, a line is typed and Tab pressed, and the line is
// read back. File names with blanks complete as one word; themes, rotations, machines and ports
// complete as what they are; zsh and fish describe each command with its first sentence whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sim_process.h"

namespace {

std::string quoted(const std::string &s)
{
    std::string out = "'";
    for (char ch : s)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

int shell_run(const std::string &cmd, std::string *out = nullptr)
{
    std::string all;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        all.append(buf, n);
    int rc = pclose(p);
    if (out != nullptr)
        *out = all;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One shell in a tmux server of its own, wide enough that nothing it shows is cut.
class TmuxShell {
public:
    TmuxShell(const std::string &name, const std::string &dir, const std::string &shell) : dir_(dir)
    {
        socket_ = dir + "/tmux-" + name;
        std::string bin = LCDCTL_PATH;
        bin = bin.substr(0, bin.rfind('/'));
        std::string env = "env -i HOME=" + quoted(dir) + " TERM=xterm-256color PATH=" + quoted(bin + ":/usr/bin:/bin") +
                          " XDG_CONFIG_HOME=" + quoted(dir + "/config") + " XDG_DATA_HOME=" + quoted(dir + "/data") +
                          " XDG_RUNTIME_DIR=" + quoted(dir + "/run") + " XDG_STATE_HOME=" + quoted(dir + "/state");
        started_ = shell_run(tmux() + " -f /dev/null new-session -d -s t -x 400 -y 60 -c " + quoted(dir) + " " +
                             quoted(env + " " + shell)) == 0;
    }
    ~TmuxShell() { shell_run(tmux() + " kill-server"); }
    bool started() const { return started_; }

    void keys(const std::string &literal) { shell_run(tmux() + " send-keys -t t -l " + quoted(literal)); }
    void key(const char *name) { shell_run(tmux() + " send-keys -t t " + name); }
    std::string screen()
    {
        std::string out;
        shell_run(tmux() + " capture-pane -p -J -t t", &out);
        return out;
    }
    // The last line on the screen that is not empty.
    std::string last_line()
    {
        std::string s = screen();
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s.substr(s.rfind('\n') + 1);
    }
    // Runs a command line and waits for the next prompt.
    bool run(const std::string &line)
    {
        const std::string n = std::to_string(++runs_);
        keys(line + "; echo ran-''" + n);
        key("Enter");
        return wait_until([&] { return screen().find("ran-" + n + "\n") != std::string::npos; }, 20000);
    }
    // Types typed, presses Tab, then a marker of this call's own (so that a line left from an
    // earlier call on a slow machine is never taken for this one's); the line as it then stands,
    // marker off.
    std::string complete(const std::string &typed)
    {
        key("C-c");
        wait_until([&] { return last_line() == "$"; }, 20000);
        const std::string marker = "@@" + std::to_string(++completions_) + "@@";
        keys(typed);
        key("Tab");
        keys(marker);
        std::string line;
        wait_until(
            [&] {
                line = last_line();
                return line.size() >= marker.size() &&
                       line.compare(line.size() - marker.size(), marker.size(), marker) == 0;
            },
            20000);
        if (line.size() < marker.size() || line.compare(line.size() - marker.size(), marker.size(), marker) != 0)
            return line;
        line.resize(line.size() - marker.size());
        return line.rfind("$ ", 0) == 0 ? line.substr(2) : line;
    }

private:
    std::string tmux() const { return "tmux -S " + quoted(socket_); }
    std::string dir_, socket_;
    bool started_ = false;
    int runs_ = 0;
    int completions_ = 0;
};

class Completion : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        if (shell_run("tmux -V") != 0)
            GTEST_SKIP() << "tmux missing (scripts/deps.sh installs it)";
        ASSERT_TRUE(sim_start(&s, &err)) << err;
        for (const char *d : {"/config", "/data", "/run", "/state", "/some dir", "/zsh"})
            ASSERT_EQ(mkdir((s.dir + d).c_str(), 0700), 0) << d;
        for (const char *f : {"/my photo.jpg", "/own theme.json", "/5-file", "/x86-file"})
            write_file(s.dir + f, "x");
        for (const char *shell : {"bash", "zsh", "fish"}) {
            std::string script;
            ASSERT_EQ(shell_run(std::string(LCDCTL_PATH " --print-completion ").append(shell), &script), 0) << script;
            write_file(s.dir + "/lcdctl." + shell, script);
        }
        write_file(s.dir + "/zsh/_lcdctl", read_file(s.dir + "/lcdctl.zsh"));
    }
    void TearDown() override { sim_stop(&s, HasFailure()); }

    // The shell with lcdctl's completion loaded and "$ " as its prompt; nullptr when missing.
    std::unique_ptr<TmuxShell> shell(const std::string &name)
    {
        if (shell_run(name + " --version") != 0) {
            std::cout << "[          ] " << name << " missing (scripts/deps.sh installs it): not checked\n";
            return nullptr;
        }
        std::string cmd, setup;
        if (name == "bash") {
            cmd = "bash --norc --noprofile";
            setup = "PS1='$ '; bind 'set bell-style none'; source lcdctl.bash";
        } else if (name == "zsh") {
            cmd = "zsh -f";
            setup = "PS1='$ '; fpath=(" + s.dir + "/zsh $fpath); autoload -Uz compinit; compinit -u -D";
        } else {
            cmd = "fish --no-config --private";
            setup = "function fish_prompt; echo -n '$ '; end; set -g fish_autosuggestion_enabled 0; source lcdctl.fish";
        }
        auto t = std::make_unique<TmuxShell>(name, s.dir, cmd);
        EXPECT_TRUE(t->started()) << name;
        if (!t->started() || !t->run(setup)) {
            ADD_FAILURE() << name << " did not take the completion:\n" << t->screen();
            return nullptr;
        }
        return t;
    }

    Sim s;
};

TEST_F(Completion, EachShellCompletesWhatEachArgumentTakes)
{
    const std::string port = s.port;
    // typed, then the line after Tab (a word completed whole gets its blank after it).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"lcdctl show my", "lcdctl show my\\ photo.jpg "},
        {"lcdctl show some", "lcdctl show some\\ dir/"},
        {"lcdctl --quiet stream some", "lcdctl --quiet stream some\\ dir/"},
        {"lcdctl pages ow", "lcdctl pages own\\ theme.json "},
        {"lcdctl pages cl", "lcdctl pages clock "},
        {"lcdctl pages --fps 2 sh", "lcdctl pages --fps 2 showcase "},
        {"lcdctl serve --pages sy", "lcdctl serve --pages system "},
        {"lcdctl themes sh", "lcdctl themes showcase "},
        {"lcdctl themes own", "lcdctl themes own"},  // themes NAME is a built-in one only
        {"lcdctl rotate 2", "lcdctl rotate 270 "},
        {"lcdctl update my --machine x", "lcdctl update my --machine x86-64 "},
        {"lcdctl brightness 5", "lcdctl brightness 5"},  // a number: no file offered
        // Ports only, never the file "my photo.jpg"; the blank keeps fish's loose matching from
        // finding "m" and "y" in the simulator's port path.
        {"lcdctl --port my\\ p", "lcdctl --port my\\ p"},
        {"lcdctl --port " + port.substr(0, port.size() - 3), "lcdctl --port " + port + " "},
        {"lcdctl screenshot my", "lcdctl screenshot my"},  // a device root is a folder
        {"lcdctl help upd", "lcdctl help update "},
        {"lcdctl --timeout 5 bri", "lcdctl --timeout 5 brightness "},
    };
    for (const char *name : {"bash", "zsh", "fish"}) {
        std::unique_ptr<TmuxShell> t = shell(name);
        if (!t)
            continue;
        for (const auto &[typed, expected] : cases)
            EXPECT_EQ(t->complete(typed), expected) << name << ": " << typed << "\n" << t->screen();
    }
}

// zsh and fish show each command's first sentence whole, never one cut at a fixed length.
TEST_F(Completion, CommandsAreDescribedByTheirWholeFirstSentence)
{
    const std::string pages = "Draws pages from a theme and shows them at a steady rate: THEME is a built-in theme "
                              "(clock, system, showcase, gaming; default: the configuration file's theme, else system; "
                              "lcdctl themes NAME writes one out) or a theme file";
    const std::string update = "Sends the program FILE for the device to install as its application at its next "
                               "start, restarts the device and reports which application then runs";
    if (std::unique_ptr<TmuxShell> t = shell("zsh")) {
        t->key("C-c");
        t->keys("lcdctl ");
        t->key("Tab");
        ASSERT_TRUE(wait_until([&] { return t->screen().find(update) != std::string::npos; }, 10000)) << t->screen();
        EXPECT_NE(t->screen().find(pages), std::string::npos) << t->screen();
    }
    if (std::unique_ptr<TmuxShell> t = shell("fish")) {
        ASSERT_TRUE(t->run("complete -C 'lcdctl ' > described.txt"));
        std::string listed = read_file(s.dir + "/described.txt");
        EXPECT_NE(listed.find("update\t" + update + "\n"), std::string::npos) << listed;
        EXPECT_NE(listed.find("pages\t" + pages), std::string::npos) << listed;
    }
}

}  // namespace
