// The man pages the build makes (lcdctl(1), lcdsim(1), lcdctl-themes(5)) as man shows them:
// markup that reflows to 80 columns, and FILES and ENVIRONMENT that name what lcdctl reads.
#include <gtest/gtest.h>

#include "sanitized.h"

#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

#ifdef HOST_BUILD_DIR
const std::string kDocs = std::string(HOST_BUILD_DIR) + "/generated/docs/";

int run(const std::string &cmd, std::string *out)
{
    out->clear();
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Columns of a line of UTF-8 as a terminal shows it (each character one column).
size_t columns(const std::string &line)
{
    size_t n = 0;
    for (unsigned char c : line)
        n += (c & 0xc0) != 0x80;
    return n;
}

// The section of a page's source from ".SH NAME" to the next section.
std::string section(const std::string &page, const std::string &name)
{
    size_t a = page.find(".SH " + name + "\n");
    if (a == std::string::npos)
        return "";
    size_t b = page.find("\n.SH ", a + 1);
    return page.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The names of environment variables that a source file under dir reads.
void variables_read(const std::string &dir, std::set<std::string> *names)
{
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    const std::regex getenv_call("getenv\\(\"([A-Za-z_0-9]+)\"\\)");
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name, path = dir + "/" + name;
        struct stat st;
        if (name[0] == '.' || stat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            variables_read(path, names);
        } else if (std::regex_search(name, std::regex("\\.(cpp|h)$"))) {
            std::string text = slurp(path);
            for (std::sregex_iterator m(text.begin(), text.end(), getenv_call), end; m != end; ++m)
                names->insert((*m)[1]);
        }
    }
    closedir(d);
}

TEST(ManPages, EachReflowsTo80ColumnsWithoutAWarning)
{
    std::string out;
    if (run("groff --version", &out) != 0)
        GTEST_SKIP() << "groff missing (scripts/deps.sh installs it)";
    for (const char *page : {"lcdctl.1", "lcdsim.1", "lcdctl-themes.5"}) {
        const std::string path = kDocs + page;
        ASSERT_FALSE(slurp(path).empty()) << path;
        ASSERT_EQ(run("groff -man -ww -z -Tutf8 " + path, &out), 0) << page << ": " << out;
        EXPECT_EQ(out, "") << page;
        // As groff sets it at 80 columns, and as man shows it (its own margins and tables).
        std::vector<std::pair<std::string, std::string>> renders = {
            {"groff", "groff -man -Tutf8 -rLL=80n -P-cbou " + path}};
        if (run("man --version", &out) == 0)
            renders.push_back({"man", "MANWIDTH=80 MAN_KEEP_FORMATTING= man -l " + path + " | col -b"});
        for (const auto &[how, cmd] : renders) {
            ASSERT_EQ(run(cmd, &out), 0) << how << " " << page << ": " << out;
            std::istringstream lines(out);
            std::string line, wide;
            int n = 0, count = 0;
            while (std::getline(lines, line)) {
                count++;
                if (columns(line) > 80 && n++ < 5)
                    wide += line + "\n";
            }
            EXPECT_EQ(n, 0) << how << " " << page << ": " << n << " of " << count << " lines wider than 80:\n" << wide;
            EXPECT_GT(count, 20) << how << " " << page;
        }
    }
    // Literal blocks only for examples: no command's text in a no-fill block.
    std::string lcdctl = slurp(kDocs + "lcdctl.1");
    EXPECT_EQ(lcdctl.find("\n.nf\n"), std::string::npos);
    EXPECT_NE(lcdctl.find("\n.TP\n\\fB\\-\\-fps\\fR \\fIN\\fR\n"), std::string::npos) << "options as a tagged list";
}

TEST(ManPages, FilesAndEnvironmentNameWhatLcdctlReads)
{
    const std::string page = slurp(kDocs + "lcdctl.1");
    const std::string env = section(page, "ENVIRONMENT"), files = section(page, "FILES");
    std::set<std::string> names;
    variables_read(std::string(SOURCE_DIR) + "/host", &names);
    ASSERT_TRUE(names.count("LCDCTL_PORT") && names.count("XDG_RUNTIME_DIR")) << "the sources were not read";
    for (const std::string &n : names) {
        std::string roffed = std::regex_replace(n, std::regex("_"), "_");
        EXPECT_TRUE(std::regex_search(env, std::regex("\n\\.B [A-Z_, ]*\\b" + roffed + "\\b"))) << n << ":\n" << env;
    }
    for (const char *f : {"$XDG_STATE_HOME/lcdctl/", "$XDG_RUNTIME_DIR/lcdctl/", "$XDG_CONFIG_HOME/lcdctl/config",
                          "service\\-folder.HOST"})
        EXPECT_NE(files.find(f), std::string::npos) << f << " not in FILES:\n" << files;
    for (const char *see : {"\\fBlcdsim\\fR(1)", "\\fBlcdctl\\-themes\\fR(5)"})
        EXPECT_NE(section(page, "SEE ALSO").find(see), std::string::npos) << see;
}

// lcdsim(1) carries every option and command of lcdsim's help; lcdctl-themes(5) every section of
// the theme document it is made from.
TEST(ManPages, TheSimulatorsAndTheThemesPagesCoverWhatTheyAreMadeFrom)
{
    std::string help, out;
    ASSERT_EQ(run(std::string("'") + HOST_BUILD_DIR + "/lcdsim' --help", &help), 0) << help;
    const std::string sim = slurp(kDocs + "lcdsim.1");
    ASSERT_EQ(run("groff -man -Tutf8 -rLL=80n -P-cbou " + kDocs + "lcdsim.1", &out), 0) << out;
    const std::regex option("(^|[ \\[])(--[a-z-]+)");
    std::set<std::string> options;
    for (std::sregex_iterator m(help.begin(), help.end(), option), end; m != end; ++m)
        options.insert((*m)[2]);
    ASSERT_TRUE(options.count("--root") && options.count("--serial")) << help;
    for (const std::string &o : options)
        EXPECT_NE(out.find(o), std::string::npos) << o << " not in lcdsim(1)";
    for (const char *c : {"fan BYTE", "usb STATE", "screenshot OUT.png", "status", "stop"})
        EXPECT_NE(out.find("\n       " + std::string(c)), std::string::npos) << c << " not in lcdsim(1)'s COMMANDS";
    for (const char *s : {".SH SYNOPSIS", ".SH DESCRIPTION", ".SH COMMANDS", ".SH OPTIONS", ".SH SEE ALSO"})
        EXPECT_NE(sim.find(s), std::string::npos) << s;

    const std::string themes = slurp(kDocs + "lcdctl-themes.5"), doc = slurp(std::string(SOURCE_DIR) + "/docs/themes.md");
    std::istringstream lines(doc);
    std::string line;
    int headings = 0;
    while (std::getline(lines, line))
        if (line.rfind("## ", 0) == 0) {
            headings++;
            std::string h = line.substr(3);
            for (char &c : h)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            EXPECT_NE(themes.find(".SH " + h + "\n"), std::string::npos) << h;
        } else if (line.rfind("### ", 0) == 0) {
            EXPECT_NE(themes.find(".SS " + line.substr(4) + "\n"), std::string::npos) << line;
        }
    EXPECT_GE(headings, 4);
    EXPECT_NE(themes.find("\n.TP\n\\fBring\\fR\n"), std::string::npos) << "a table's rows as a tagged list";
}

// Whatever a line of the document starts with, the page is made and holds it: a heading of a
// depth the maker does not know, a hash that starts a word, a table without its rule, a block
// left open.
TEST(ManPages, ADocumentOfAnyLinesIsMadeIntoAPage)
{
    const char *const docs[] = {"#### four deep\n", "text\n#### four deep\nmore\n", "#hashtag\n", "|\n",
                                "| a | b |\n", "```\nopen block\n", "    code\n", "## \n### \n"};
    for (const char *doc : docs) {
        std::string out;
#ifdef LCD_SANITIZED
        // The sanitizer's shadow takes more address space than the limit; its own cap holds.
        const std::string limit = "env ASAN_OPTIONS=hard_rss_limit_mb=1000 ";
#else
        const std::string limit = "prlimit --as=1000000000 -- ";
#endif
        const std::string cmd = "printf '%s' '" + std::string(doc) + "' | " + limit + "timeout 10 '" +
                                HOST_BUILD_DIR + "/lcdctl_man' markdown t 5 1 test";
        ASSERT_EQ(run(cmd, &out), 0) << doc << out;
        EXPECT_NE(out.find(".SH SEE ALSO"), std::string::npos) << doc << out;
        const std::string first = std::string(doc).substr(0, std::string(doc).find('\n'));
        if (first.rfind("#", 0) == 0 && first.rfind("## ", 0) != 0) {
            EXPECT_NE(out.find(first.substr(first.find_first_not_of('#'))), std::string::npos) << doc << out;
        }
    }
}
#endif

}  // namespace
