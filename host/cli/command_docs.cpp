// The man page and completions: every command, its synopsis and help from the table; the global
// options from help's own options section; each command's options from what its row declares.
#include "cli/command_docs.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

#include "cli/commands.h"
#include "cli/update.h"
#include "device/devices.h"

namespace {

// The global options help lists ("  --port PATH   ..."), in its order.
std::vector<std::string> global_options()
{
    // The names are cut out of the help text itself, so an option shows up in the completions when
    // help gives it a line with two blanks before its dashes.
    std::vector<std::string> names;
    std::string t = usage_text();
    // The search pattern includes the line break before the entry, so dashes in the middle of a
    // description do not count as an option.
    for (size_t at = 0; (at = t.find("\n  --", at)) != std::string::npos;) {
        // Adding 3 steps over the line break and the two blanks. For "\n  --port PATH" found at 0,
        // from is 3, to is 9 and the name is "--port", dashes included.
        size_t from = at + 3, to = t.find_first_of(" \n", from);
        names.push_back(t.substr(from, to - from));
        // The search goes on at the character that ended the name, not after it: when that is a
        // line break, it may be the very one that opens the next option's entry.
        at = to;
    }
    return names;
}

// The options a command's row declares ("--fps"), as CLI11 holds them.
std::vector<std::string> command_options(const Subcommand &c)
{
    // A throwaway parser that parses nothing: it exists so that the row's own declare can fill it
    // and the options can be read back. That keeps the completions in step with what the command
    // accepts.
    CLI::App app{"lcdctl"};
    CLI::App *sub = app.add_subcommand(c.name, "");
    // Called without a name, this takes away the help flag CLI11 adds by itself; left in, it would
    // be listed among the options of each command.
    sub->set_help_flag();
    // The options are declared against this object's address, so it has to live as long as sub is
    // used here; its values are not looked at.
    CommandArgs args;
    c.declare(sub, &args);
    std::vector<std::string> names;
    // CLI11 holds long names without their dashes, so they are put back here. An option with
    // several long names gives one entry for each, and one without a long name gives none.
    for (const CLI::Option *o : sub->get_options())
        for (const std::string &l : o->get_lnames())
            names.push_back("--" + l);
    return names;
}

// Text for roff: a backslash doubled, a leading dot or quote kept from being a request, and
// dashes as roff's minus so that they copy and search as typed.
// Letters beyond ASCII as roff's \[uXXXX], so that the page needs no input encoding.
std::string utf8_escaped(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The number of continuation bytes the lead byte promises. A byte from 0x80 to 0xbf is a
        // continuation byte itself and gives 0.
        const int more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        // ASCII is copied as it is. A stray continuation byte, or a sequence the end of the text
        // cuts short, is dropped, which also keeps the reads of text[i + k] below inside the
        // string.
        if (c < 0x80 || more == 0 || i + more >= text.size()) {
            if (c < 0x80)
                out += text[i];
            continue;
        }
        // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for one, two or three more
        // bytes. The arrow e2 86 92 starts as 2, becomes 0x86 after the second byte and 0x2192
        // after the third.
        unsigned long cp = c & (0x3f >> more);
        for (int k = 1; k <= more; k++)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        // The signs the texts use by the names that have a plain fallback.
        if (cp == 0x2192)
            out += "\\(->";
        else if (cp == 0x2212)
            out += "\\(mi";
        else if (cp == 0x00B0)
            out += "\\(de";
        else if (cp == 0x2026)
            out += "\\&...";
        else {
            // Three continuation bytes give at most six hex digits, so the longest result is ten
            // characters and its end mark, which fits.
            char buf[16];
            // At least four digits in capitals, as roff's names for code points are written:
            // U+00E9 becomes \[u00E9].
            snprintf(buf, sizeof buf, "\\[u%04lX]", cp);
            out += buf;
        }
        // Steps over the continuation bytes; the loop's own increment steps over the lead byte.
        i += more;
    }
    return out;
}

// Works in two passes whose order matters: ASCII is escaped first with the higher bytes left
// alone, then utf8_escaped turns those into roff names. The other way round, the backslashes of
// those names would be escaped again and print as text.
std::string roff(const std::string &text)
{
    std::string out;
    // The start of the argument counts as the start of a line, since the callers often put the
    // result right after a line break.
    bool line_start = true;
    for (char ch : text) {
        // A dot or a quote in the first column makes roff take the line as a request and print
        // nothing of it. The zero-width \& in front moves it out of that column without showing.
        if (line_start && (ch == '.' || ch == '\''))
            out += "\\&";
        // Bytes beyond ASCII pass through untouched for utf8_escaped, which needs whole sequences
        // to work on.
        if (static_cast<unsigned char>(ch) >= 0x80) {
            out += ch;
            continue;
        }
        // \e prints as one backslash, and \- as the ASCII minus, so "--port" becomes "\-\-port"
        // and can be pasted back into a shell.
        if (ch == '\\')
            out += "\\e";
        else if (ch == '-')
            out += "\\-";
        else
            out += ch;
        line_start = ch == '\n';
    }
    return utf8_escaped(out);
}

// The part of text from where from starts (or past its line, if !keep) to where to starts (or
// the end, for an empty to).
std::string between(const std::string &text, const std::string &from, const std::string &to, bool keep)
{
    size_t a = text.find(from);
    // A marker that is not in the text gives an empty part, so a heading reworded in the help
    // leaves its section of the page empty instead of stopping the build of the page.
    if (a == std::string::npos)
        return "";
    // Without keep the line that holds from is left out as a whole, for headings that the page
    // replaces with its own.
    if (!keep)
        a = text.find('\n', a) + 1;
    // The end marker is looked for from a onwards, so the same words earlier in the text do not
    // matter. One that is not found lets the part run to the end of the text.
    size_t b = to.empty() ? std::string::npos : text.find(to, a);
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The words go into shell lists unquoted with one blank between them, so a word with a blank in it
// would come out as two.
std::string words(const std::vector<std::string> &list)
{
    std::string t;
    for (const std::string &w : list)
        t += (t.empty() ? "" : " ") + w;
    return t;
}

// What a word of the command line takes, for the completions: each kind is completed alike in
// the three shells ("files", "dirs", "themes" (built-in ones and files), "builtin-themes",
// "ports", "commands", "words:A B C" (those values), "" (nothing to offer: a number, a key).
struct ArgumentValues {
    std::string key;   // "--port" (global), "pages:--out" (a command's option), "pages:0" (positional)
    // An empty kind is written to the scripts as "none" by value_words.
    std::string kind;
};

// Tells the kind from the name alone, with cmd for the names that mean different things in
// different commands; cmd is empty for a global option. Options come with their dashes and
// positional arguments without, so "out" and "--out" are tested apart. The first test that fits
// wins, so the ones that look at cmd have to stand before the general ones for the same name.
std::string kind_of_value(const std::string &cmd, const std::string &name)
{
    if (name == "--port")
        return "ports";
    if (name == "--device")
        return "devices";
    if (name == "--socket" || name == "file" || name == "local" || name == "dir" || name == "--values")
        return "files";
    // The pages command also takes a theme from a file, so its theme has to be caught here, before
    // the next test gives built-in names for a theme of any other command.
    if (name == "--pages" || (name == "theme" && cmd == "pages"))
        return "themes";
    if (name == "theme")
        return "builtin-themes";
    if (name == "degrees")
        return "words:0 90 180 270";
    // The values are taken from the update code's own table, so a machine added there is offered
    // without a change here.
    if (name == "--machine") {
        std::string names;
        for (const UpdateMachine &m : update_machines())
            names += (names.empty() ? "" : " ") + std::string(m.name);
        return "words:" + names;
    }
    if (name == "--background")
        return "words:black white";
    // The themes command's --out is a folder. This stands before the general test for --out below,
    // which would offer files.
    if (name == "root" || name == "--proc" || name == "--sys" || (name == "--out" && cmd == "themes"))
        return "dirs";
    if (name == "out" || name == "--out")
        return "files";
    // An unknown name is no error: the option still counts as one that takes a value, and the
    // shells offer nothing for it.
    return "";
}

// The global options that take a value ("--port PATH" in help), with what they take.
std::vector<ArgumentValues> global_values()
{
    std::vector<ArgumentValues> values;
    std::string t = usage_text();
    // The same walk through the help text as in global_options, here with a look at what follows
    // each name.
    for (size_t at = 0; (at = t.find("\n  --", at)) != std::string::npos;) {
        size_t from = at + 3, to = t.find_first_of(" \n", from);
        std::string name = t.substr(from, to - from);
        // One blank and then a capital letter mark an argument: "--port PATH" takes a value. An
        // option whose description follows after two or more blanks does not, because the
        // character after the first blank is a blank too.
        if (t[to] == ' ' && to + 1 < t.size() && isupper(static_cast<unsigned char>(t[to + 1])))
            values.push_back({name, kind_of_value("", name)});
        at = to;
    }
    return values;
}

// A command's options that take a value and its positional arguments in order, as its row
// declares them.
std::vector<ArgumentValues> command_values(const Subcommand &c)
{
    CLI::App app{"lcdctl"};
    CLI::App *sub = app.add_subcommand(c.name, "");
    // As in command_options, CLI11's own help flag is taken out so that the list holds what the
    // row declares.
    sub->set_help_flag();
    CommandArgs args;
    c.declare(sub, &args);
    std::vector<ArgumentValues> values;
    // Counts the positional arguments alone, from 0. The shell scripts count the plain words after
    // the command in the same way, and the two numbers have to agree for a key such as "pages:0"
    // to be found.
    int n = 0;
    for (const CLI::Option *o : sub->get_options()) {
        // An argument that also has a long name is handled as an option below, so it takes no
        // number here.
        if (o->get_positional() && o->get_lnames().empty()) {
            values.push_back({std::string(c.name) + ":" + std::to_string(n++), kind_of_value(c.name, o->get_name())});
            continue;
        }
        // Flags take no value and must stay out of the table: the scripts skip the word after each
        // option they find in it, so a flag listed here would swallow the next argument and shift
        // the count of the positional ones.
        if (o->get_type_size() == 0 || o->get_expected_max() == 0)
            continue;
        // The command's name in front of the key lets two commands use the same option for
        // different kinds of value.
        for (const std::string &l : o->get_lnames())
            values.push_back({std::string(c.name) + ":--" + l, kind_of_value(c.name, "--" + l)});
    }
    return values;
}

// Puts together the one table that the three scripts embed. The global options come first, and the
// scripts' search for an option takes the first match in bash and zsh, so a global option wins
// over a command's option of the same name.
std::vector<ArgumentValues> all_values()
{
    std::vector<ArgumentValues> all = global_values();
    for (const Subcommand &c : command_table())
        for (const ArgumentValues &s : command_values(c))
            all.push_back(s);
    // help has no row of its own in what the loop above walks, so its argument, the name of a
    // command, is added by hand.
    all.push_back({"help:0", "commands"});
    return all;
}

// text in single quotes for a POSIX shell (bash, zsh).
std::string sh_quoted(const std::string &text)
{
    // Nothing can be escaped inside single quotes in these shells, so a quote closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char ch : text)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// text in single quotes for fish, where a backslash escapes too.
std::string fish_quoted(const std::string &text)
{
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + "'";
}

// The first sentence of a command's help, whole, on one line: what the shells that describe a
// command show (cutting it to their width is theirs to do). A sentence ends at a full stop
// before a capital letter, a blank line or the end; "e.g." and "0.5" do not end one.
std::string summary(const Subcommand &c)
{
    std::string h = c.help;
    // Without a sentence end, the whole help text is the summary.
    size_t end = h.size();
    for (size_t i = 0; i < h.size(); i++) {
        if (h[i] != '.')
            continue;
        // j goes to the first character after the stop that is neither a blank nor a line break;
        // what stands there decides whether the sentence is over.
        size_t j = i + 1;
        while (j < h.size() && (h[j] == ' ' || h[j] == '\n'))
            j++;
        // Nothing lies between the stop and the next character, as in "0.5" or after the e of
        // "e.g.", so it is a stop inside a word.
        if (j == i + 1 && j < h.size())
            continue;
        // In "Sends e.g. a file. Then" the stop before " a" is passed over, as a small letter
        // follows, and the one before " Then" ends the sentence. A dash at the start of the next
        // line ends it as well, since a list of options begins there.
        if (j == h.size() || isupper(static_cast<unsigned char>(h[j])) || h.compare(i + 1, 2, "\n\n") == 0 ||
            (h[j] == '-' && h[i + 1] == '\n')) {
            end = i + 1;
            break;
        }
    }
    std::string out;
    // Line breaks become blanks and a run of blanks becomes one, because the scripts write the
    // description on a single line.
    for (char ch : h.substr(0, end)) {
        if (ch == '\n')
            ch = ' ';
        if (!(ch == ' ' && !out.empty() && out.back() == ' '))
            out += ch;
    }
    // Drops the closing stop, so that the descriptions read as labels in the shell's list.
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

// The kinds as a table of the shell's own: 'KEY=KIND' words.
std::string value_words(const std::vector<ArgumentValues> &values)
{
    // Each entry is quoted as one shell word, since a kind such as "words:0 90 180 270" holds
    // blanks. The scripts cut an entry at its first equals sign, so a key must not contain one.
    std::string t;
    for (const ArgumentValues &s : values)
        t += (t.empty() ? "" : " ") + sh_quoted(s.key + "=" + (s.kind.empty() ? "none" : s.kind));
    // "none" stands for an empty kind because the scripts have to tell "this option takes
    // something we cannot offer" from "no kind found". With an empty kind, the zsh script would go
    // on and offer completions for a positional argument in place of the option's value.
    return t;
}

// Writes the whole script as text, with the command names, options and kinds put in when it is
// made. Completing a command or an option therefore runs nothing, while themes, ports and devices
// are asked from the program as typed on the command line, so that those lists are current.
std::string bash_script()
{
    std::string names, cases;
    for (const Subcommand &c : command_table()) {
        names += (names.empty() ? "" : " ") + std::string(c.name);
        std::vector<std::string> opts = command_options(c);
        // A command without options gets no case line; the script sets opts to an empty string
        // first, so the global options are still offered for it.
        if (!opts.empty())
            cases += std::string("        ") + c.name + ") opts=\"" + words(opts) + "\" ;;\n";
    }
    // _lcdctl_kind walks the words before the cursor. An option from the table answers with its
    // kind when it stands right before the cursor, else its value is skipped. The first plain word
    // is the command and later ones are counted. For "lcdctl --port P pages a" and a new word, P
    // is skipped, cmd is pages and n is 1, so the key looked up is "pages:1". The dash test comes
    // after the walk, so a value that starts with a dash is still completed as a value.
    return "# bash completion for lcdctl, made from its command table\n"
           "# The word as the command will get it: quotes and backslashes taken off, nothing expanded.\n"
           "_lcdctl_dequote()\n"
           "{\n"
           "    local w=$1 out='' q='' c i\n"
           "    for ((i = 0; i < ${#w}; i++)); do\n"
           "        c=${w:i:1}\n"
           "        if [[ $q == \"'\" ]]; then\n"
           "            if [[ $c == \"'\" ]]; then q=''; else out+=$c; fi\n"
           "        elif [[ $c == '\\' ]]; then\n"
           "            ((i++)); out+=${w:i:1}\n"
           "        elif [[ $q == '\"' && $c == '\"' ]]; then\n"
           "            q=''\n"
           "        elif [[ -z $q && ( $c == \"'\" || $c == '\"' ) ]]; then\n"
           "            q=$c\n"
           "        else\n"
           "            out+=$c\n"
           "        fi\n"
           "    done\n"
           "    printf '%s' \"$out\"\n"
           "}\n"
           "# What the word at the cursor takes: a kind of _lcdctl_values, or 'options', or 'commands'.\n"
           "_lcdctl_kind()\n"
           "{\n"
           "    local values=(" + value_words(all_values()) + ")\n"
           "    local i w v cmd='' n=0 found matched\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        w=$(_lcdctl_dequote \"${COMP_WORDS[i]}\")\n"
           "        matched=''\n"
           "        if [[ $w == -* ]]; then\n"
           "            for v in \"${values[@]}\"; do\n"
           "                if [[ ${v%%=*} == \"$w\" || ( -n $cmd && ${v%%=*} == \"$cmd:$w\" ) ]]; then\n"
           "                    matched=y; found=${v#*=}; break\n"
           "                fi\n"
           "            done\n"
           "        fi\n"
           "        if [[ -n $matched ]]; then\n"
           "            if ((i + 1 == COMP_CWORD)); then echo \"$found\"; return; fi\n"
           "            ((i++))\n"
           "        elif [[ $w == -* ]]; then\n"
           "            :\n"
           "        elif [[ -z $cmd ]]; then\n"
           "            cmd=$w\n"
           "        else\n"
           "            ((n++))\n"
           "        fi\n"
           "    done\n"
           "    if [[ ${COMP_WORDS[COMP_CWORD]} == -* ]]; then echo \"options $cmd\"; return; fi\n"
           "    if [[ -z $cmd ]]; then echo commands; return; fi\n"
           "    for v in \"${values[@]}\"; do\n"
           "        if [[ ${v%%=*} == \"$cmd:$n\" ]]; then echo \"${v#*=}\"; return; fi\n"
           "    done\n"
           "}\n"
           "_lcdctl()\n"
           "{\n"
           "    local cur kind cmd opts prog\n"
           "    cur=$(_lcdctl_dequote \"${COMP_WORDS[COMP_CWORD]}\")\n"
           "    prog=$(_lcdctl_dequote \"${COMP_WORDS[0]}\")\n"
           "    local commands=\"" + names + "\"\n"
           "    local globals=\"" + words(global_options()) + "\"\n"
           "    kind=$(_lcdctl_kind)\n"
           "    COMPREPLY=()\n"
           "    case $kind in\n"
           "        commands) mapfile -t COMPREPLY < <(compgen -W \"$commands help\" -- \"$cur\") ;;\n"
           "        options*)\n"
           "            cmd=${kind#options}; cmd=${cmd# }\n"
           "            opts=\"\"\n"
           "            case $cmd in\n" + cases +
           "            esac\n"
           "            mapfile -t COMPREPLY < <(compgen -W \"$opts $globals\" -- \"$cur\") ;;\n"
           "        files) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -f -- \"$cur\") ;;\n"
           "        dirs) compopt -o filenames 2>/dev/null; mapfile -t COMPREPLY < <(compgen -d -- \"$cur\") ;;\n"
           "        themes)\n"
           "            compopt -o filenames 2>/dev/null\n"
           "            mapfile -t COMPREPLY < <(compgen -W \"$(\"$prog\" themes 2>/dev/null)\" -- \"$cur\"; compgen -f -- \"$cur\") ;;\n"
           "        builtin-themes) mapfile -t COMPREPLY < <(compgen -W \"$(\"$prog\" themes 2>/dev/null)\" -- \"$cur\") ;;\n"
           "        ports)\n"
           "            compopt -o filenames 2>/dev/null\n"
           "            local p\n"
           "            while IFS= read -r p; do\n"
           "                [[ $p == \"$cur\"* ]] && COMPREPLY+=(\"$p\")\n"
           "            done < <(\"$prog\" --print-completion ports 2>/dev/null) ;;\n"
           "        devices)\n"
           "            local d\n"
           "            while IFS= read -r d; do\n"
           "                [[ $d == \"$cur\"* ]] && COMPREPLY+=(\"$(printf '%q' \"$d\")\")\n"
           "            done < <(\"$prog\" --print-completion devices 2>/dev/null) ;;\n"
           "        words:*) mapfile -t COMPREPLY < <(compgen -W \"${kind#words:}\" -- \"$cur\") ;;\n"
           "    esac\n"
           "}\n"
           "complete -F _lcdctl lcdctl\n";
}

// Makes the same walk over the words as the bash script, in zsh's terms. The rules for options,
// values and the count of positional arguments are written out once per shell, so a change to one
// of them has to be made in all three.
std::string zsh_script()
{
    std::string t = "#compdef lcdctl\n"
                    "# zsh completion for lcdctl, made from its command table\n"
                    "_lcdctl() {\n"
                    "    local -a commands\n"
                    "    commands=(\n";
    // _describe splits each entry at the first colon into the word and its description, hence
    // NAME:SUMMARY. The quoting covers both, so an apostrophe in a help text cannot end the
    // string.
    for (const Subcommand &c : command_table())
        t += "        " + sh_quoted(std::string(c.name) + ":" + summary(c)) + "\n";
    // zsh counts words from 1 and the program is the first, so the walk starts at 2 and compares
    // with CURRENT. The (Q) flag takes the quotes off a word before it is compared. Inside the
    // script, words is zsh's own array and has nothing to do with the function used here to fill
    // in the lists.
    t += "        'help:help on lcdctl or one command'\n"
         "    )\n"
         "    local -a globals values\n"
         "    globals=(" + words(global_options()) + ")\n"
         "    values=(" + value_words(all_values()) + ")\n"
         "    local i w v cmd='' n=0 kind='' found matched prog=${(Q)words[1]}\n"
         "    for ((i = 2; i < CURRENT; i++)); do\n"
         "        w=${(Q)words[i]}\n"
         "        matched=''\n"
         "        if [[ $w == -* ]]; then\n"
         "            for v in $values; do\n"
         "                if [[ ${v%%=*} == \"$w\" || ( -n $cmd && ${v%%=*} == \"$cmd:$w\" ) ]]; then\n"
         "                    matched=y; found=${v#*=}; break\n"
         "                fi\n"
         "            done\n"
         "        fi\n"
         "        if [[ -n $matched ]]; then\n"
         "            if ((i + 1 == CURRENT)); then kind=$found; break; fi\n"
         "            ((i++))\n"
         "        elif [[ $w == -* ]]; then\n"
         "            :\n"
         "        elif [[ -z $cmd ]]; then\n"
         "            cmd=$w\n"
         "        else\n"
         "            ((n++))\n"
         "        fi\n"
         "    done\n"
         "    if [[ -z $kind ]]; then\n"
         "        if [[ $PREFIX == -* ]]; then\n"
         "            kind=options\n"
         "        elif [[ -z $cmd ]]; then\n"
         "            kind=commands\n"
         "        else\n"
         "            for v in $values; do\n"
         "                if [[ ${v%%=*} == \"$cmd:$n\" ]]; then kind=${v#*=}; break; fi\n"
         "            done\n"
         "        fi\n"
         "    fi\n"
         "    local -a opts\n"
         "    case $kind in\n"
         "        commands) _describe command commands ;;\n"
         "        options)\n"
         "            case $cmd in\n";
    // One case line per command that has options. opts is a fresh local array in the script, so a
    // command without a line here adds nothing to the global options.
    for (const Subcommand &c : command_table()) {
        std::vector<std::string> opts = command_options(c);
        if (!opts.empty())
            t += std::string("                ") + c.name + ") opts=(" + words(opts) + ") ;;\n";
    }
    // The (f) flag splits the program's output at line breaks alone, so a name with a blank in it
    // stays one candidate. ${=...} splits the fixed values at blanks instead, which is how
    // kind_of_value joins them.
    t += "            esac\n"
         "            compadd -- $opts $globals ;;\n"
         "        files) _files ;;\n"
         "        dirs) _path_files -/ ;;\n"
         "        themes) compadd -- ${(f)\"$($prog themes 2>/dev/null)\"}; _files ;;\n"
         "        builtin-themes) compadd -- ${(f)\"$($prog themes 2>/dev/null)\"} ;;\n"
         "        ports) compadd -- ${(f)\"$($prog --print-completion ports 2>/dev/null)\"} ;;\n"
         "        devices) compadd -- ${(f)\"$($prog --print-completion devices 2>/dev/null)\"} ;;\n"
         "        words:*) compadd -- ${=kind#words:} ;;\n"
         "    esac\n"
         "}\n"
         "_lcdctl \"$@\"\n";
    return t;
}

// fish has no single function that fills the list: it takes many complete rules, each with a
// condition. __lcdctl_kind does the walk that the other two scripts do, and __lcdctl_wants makes
// its answer the condition of a rule.
std::string fish_script()
{
    std::string names;
    for (const Subcommand &c : command_table())
        names += (names.empty() ? "" : " ") + std::string(c.name);
    // commandline -opc gives the words before the cursor, and the program's name is dropped from
    // them, so i counts from the first argument. When the option at i is the last of these words,
    // the cursor stands on its value and the kind is printed; otherwise i moves one further to
    // skip the value. The closing complete -f turns file names off, and the rules for files and
    // themes turn them on again with -F.
    std::string t = "# fish completion for lcdctl, made from its command table\n"
                    "set -l lcdctl_commands " + names + " help\n"
                    "# What the token at the cursor takes: a kind (files, themes, ports, words:...), or\n"
                    "# 'commands', or 'options CMD'.\n"
                    "function __lcdctl_kind\n"
                    "    set -l values " + value_words(all_values()) + "\n"
                    "    set -l words (commandline -opc)\n"
                    "    set -e words[1]\n"
                    "    set -l cmd ''\n"
                    "    set -l n 0\n"
                    "    set -l i 1\n"
                    "    while test $i -le (count $words)\n"
                    "        set -l w $words[$i]\n"
                    "        set -l v\n"
                    "        if string match -q -- '-*' $w\n"
                    "            set v (string match -- \"$w=*\" $values)\n"
                    "            if test -z \"$v\" -a -n \"$cmd\"\n"
                    "                set v (string match -- \"$cmd:$w=*\" $values)\n"
                    "            end\n"
                    "        end\n"
                    "        if test -n \"$v\"\n"
                    "            if test $i -eq (count $words)\n"
                    "                string replace -r -- '^[^=]*=' '' $v[1]\n"
                    "                return\n"
                    "            end\n"
                    "            set i (math $i + 1)\n"
                    "        else if string match -q -- '-*' $w\n"
                    "        else if test -z \"$cmd\"\n"
                    "            set cmd $w\n"
                    "        else\n"
                    "            set n (math $n + 1)\n"
                    "        end\n"
                    "        set i (math $i + 1)\n"
                    "    end\n"
                    "    if string match -q -- '-*' (commandline -ct)\n"
                    "        echo \"options $cmd\"\n"
                    "    else if test -z \"$cmd\"\n"
                    "        echo commands\n"
                    "    else\n"
                    "        set -l v (string match -- \"$cmd:$n=*\" $values)\n"
                    "        and string replace -r -- '^[^=]*=' '' $v[1]\n"
                    "    end\n"
                    "end\n"
                    "function __lcdctl_run\n"
                    "    set -l prog (commandline -opc)[1]\n"
                    "    command -q $prog; and command $prog $argv 2>/dev/null\n"
                    "end\n"
                    "function __lcdctl_wants\n"
                    "    set -l k (__lcdctl_kind)\n"
                    "    string match -q -- \"$argv[1]\" \"$k\"\n"
                    "end\n"
                    "complete -c lcdctl -f\n";
    // -l wants the long name without its dashes, so the first two characters are cut off.
    for (const std::string &g : global_options())
        t += "complete -c lcdctl -l " + g.substr(2) + "\n";
    for (const Subcommand &c : command_table()) {
        // A command's name is offered while no command has been typed yet. The summary goes
        // through fish_quoted and not sh_quoted, as the escape for a quote differs in fish.
        t += std::string("complete -c lcdctl -f -n '__lcdctl_wants commands' -a ") + c.name + " -d " +
             fish_quoted(summary(c)) + "\n";
        // These rules depend on the command having been typed already, so one command's options
        // are not offered for another.
        for (const std::string &o : command_options(c))
            t += std::string("complete -c lcdctl -n \"__fish_seen_subcommand_from ") + c.name + "\" -l " +
                 o.substr(2) + "\n";
    }
    // One rule per kind, with the names kind_of_value returns. A new kind needs a rule here and a
    // case in both other scripts, or it completes to nothing.
    t += "complete -c lcdctl -f -n '__lcdctl_wants commands' -a help -d 'help on lcdctl or one command'\n"
         "complete -c lcdctl -F -n '__lcdctl_wants files'\n"
         "complete -c lcdctl -f -n '__lcdctl_wants dirs' -a '(__fish_complete_directories (commandline -ct) \"\")'\n"
         "complete -c lcdctl -F -n '__lcdctl_wants themes' -a '(__lcdctl_run themes)'\n"
         "complete -c lcdctl -f -n '__lcdctl_wants builtin-themes' -a '(__lcdctl_run themes)'\n"
         "complete -c lcdctl -f -n '__lcdctl_wants ports' -a '(__lcdctl_run --print-completion ports)'\n"
         "complete -c lcdctl -f -n '__lcdctl_wants devices' -a '(__lcdctl_run --print-completion devices)'\n"
         "complete -c lcdctl -f -n '__lcdctl_wants \"words:*\"' -a '(string split \" \" (string replace words: \"\" (__lcdctl_kind)))'\n";
    return t;
}

}  // namespace

namespace {

// Every variable lcdctl reads, for ENVIRONMENT.
std::vector<std::pair<std::string, std::string>> environment()
{
    // The descriptions are roff already and go into the page as they stand, so dashes and fonts
    // are written out by hand in them. The names are plain text, which man_page escapes.
    return {
        {"LCDCTL_PORT", "the serial port when \\-\\-port is not given; it wins over the configuration's port."},
        {"LCDCTL_DEVICE", "the display when \\-\\-device is not given: its serial, its identity or its index as "
                          "\\fBlcdctl list\\fR shows them."},
        {"LCDCTL_SERVE_PAGES", "the theme whose pages \\fBlcdctl serve\\fR draws and shows when \\-\\-pages is "
                               "not given, as a systemd unit's Environment= line sets it."},
        {"XDG_CONFIG_HOME", "where the configuration is, in \\fIlcdctl/config\\fR (default \\fI~/.config\\fR)."},
        {"XDG_STATE_HOME", "where the settings kept per display and the note of the services' folder are, in "
                           "\\fIlcdctl/\\fR (default \\fI~/.local/state\\fR)."},
        {"XDG_RUNTIME_DIR", "where the services' sockets are, in \\fIlcdctl/\\fR; unset (or too long for a "
                            "socket's path), a folder of their own is made and named in the note of FILES."},
        {"TMPDIR", "where that folder is made (default \\fI/tmp\\fR)."},
        {"HOME", "the base of the default folders above."},
        {"LCDCTL_SYSFS_ROOT, LCDCTL_PROC_ROOT, LCDCTL_DEV_ROOT",
         "for tests: folders read in place of \\fI/sys\\fR, \\fI/proc\\fR and \\fI/dev\\fR when lcdctl "
         "looks for displays, so that a test never meets the machine's own."},
        {"LCDCTL_SERVE_IDLE_MS, LCDCTL_SERVE_GIVE_AGAIN_MS",
         "for tests: the service's idle wait and its period of giving a device its settings again, in "
         "milliseconds, in place of its own."},
    };
}

// A line of nothing but blanks counts as indented by its whole length, and an empty one by 0.
size_t indent_of(const std::string &line)
{
    size_t n = line.find_first_not_of(' ');
    return n == std::string::npos ? line.size() : n;
}

// Where the tag of "  TAG   text" ends (two blanks or more after it), or npos for a line that
// is no such entry.
size_t tag_end(const std::string &line)
{
    // Exactly two blanks: deeper lines continue an entry or belong to an example, and lines
    // further left are prose.
    if (indent_of(line) != 2)
        return std::string::npos;
    // For "  --port PATH   the port" the search from 2 passes the single blank inside the tag and
    // stops at 13, right after PATH.
    size_t gap = line.find("  ", 2);
    // Blanks at the end of a line with nothing after them do not make it an entry.
    if (gap == std::string::npos || line.find_first_not_of(' ', gap) == std::string::npos)
        return std::string::npos;
    return gap;
}

// Takes off blanks alone, not tabs or line breaks. A string of blanks becomes empty, which is how
// the callers test for a blank line.
std::string trimmed(const std::string &s)
{
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// A tag as man pages set options: the option names bold, their arguments italic.
std::string man_tag(const std::string &tag)
{
    // A tag that is no option, such as a command's name, comes back without the .TP line. Callers
    // look at the first four characters and add it when it is missing.
    if (tag.empty() || tag[0] != '-')
        return roff(tag) + "\n";
    std::string out;
    size_t at = 0;
    while (at < tag.size()) {
        // The separators stay in the normal font and each word between them gets its own: "--port
        // PATH" becomes bold --port, a blank and italic PATH.
        size_t end = tag.find_first_of(" ,|[]", at);
        if (end == std::string::npos)
            end = tag.size();
        std::string w = tag.substr(at, end - at);
        // Two separators in a row leave an empty word, which gets no font marks.
        if (!w.empty())
            out += (w[0] == '-' ? "\\fB" : "\\fI") + roff(w) + "\\fR";
        if (end < tag.size())
            out += roff(std::string(1, tag[end]));
        at = end + 1;
    }
    return ".TP\n" + out + "\n";
}

}  // namespace

// Reads the layout of help text from its indentation and writes the roff for it: lines like "  TAG
// text" become a tagged list, other lines indented by two or more an example, and the rest
// paragraphs. nested is for text under a .TP entry, where .IP keeps the indent that .PP would end.
// room is the longest line an example may have and still be printed as it stands.
std::string man_text(const std::string &text, bool nested, int room)
{
    const std::string para = nested ? ".IP\n" : ".PP\n";
    std::vector<std::string> lines;
    // The test is <= so that an empty text still gives one empty line. A text that ends in a line
    // break gives an empty last line, which the loop below skips.
    for (size_t at = 0; at <= text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    std::string out;
    std::string last;  // the kind of what came before: "", "prose", "list", "example"
    for (size_t i = 0; i < lines.size();) {
        const std::string &line = lines[i];
        if (trimmed(line).empty()) {
            // A gap after prose makes the next prose line open a new paragraph. After a list or an
            // example nothing needs noting, as prose that follows those opens one anyway.
            if (last == "prose")
                last = "gap";
            i++;
            continue;
        }
        if (tag_end(line) != std::string::npos) {
            // A tagged list: tag, text, and the deeper lines under it joined to that text.
            if (last != "list")
                out += nested ? ".RS\n" : "";
            // Takes entries as long as they follow each other directly; a blank line or a line of
            // another kind ends the run.
            while (i < lines.size() && tag_end(lines[i]) != std::string::npos) {
                const size_t gap = tag_end(lines[i]);
                std::string tag = trimmed(lines[i].substr(0, gap));
                std::string body = trimmed(lines[i].substr(gap));
                // The first i++ leaves the entry's own line, then the deeper lines are joined with
                // single blanks, so roff can wrap the text to the terminal's width.
                for (i++; i < lines.size() && indent_of(lines[i]) > 2 && !trimmed(lines[i]).empty(); i++)
                    body += " " + trimmed(lines[i]);
                std::string t = man_tag(tag);
                // Gives each entry exactly one .TP, whether man_tag wrote it or not.
                out += t.compare(0, 4, ".TP\n") == 0 ? t : ".TP\n" + t;
                out += roff(body) + "\n";
            }
            if (nested)
                out += ".RE\n";
            last = "list";
            continue;
        }
        if (indent_of(line) >= 2) {
            // Lines of an example: as they stand when they all fit, else each on a line of its
            // own that wraps like prose.
            std::vector<std::string> block;
            // The line that led here passes both tests, so the block has at least one line and i
            // moves on. Only the two blanks of the example's indent are cut off; deeper
            // indentation inside it stays.
            for (; i < lines.size() && indent_of(lines[i]) >= 2 && tag_end(lines[i]) == std::string::npos; i++)
                block.push_back(lines[i].substr(2));
            // One line that is too long decides for the whole block, since mixing both forms would
            // break up an example that belongs together. With a room of 62, a line of 63 bytes
            // makes all of them wrap.
            bool fits = true;
            for (const std::string &b : block)
                fits = fits && static_cast<int>(b.size()) <= room;
            out += para;
            if (fits) {
                out += ".EX\n";
                for (const std::string &b : block)
                    out += roff(b) + "\n";
                out += ".EE\n";
            } else {
                // .br ends the line after each one, so the lines do not run together even though
                // each may wrap.
                for (const std::string &b : block)
                    out += roff(trimmed(b)) + "\n.br\n";
            }
            last = "example";
            continue;
        }
        // Prose lines that follow each other get no mark and are filled into one paragraph.
        // Nothing is written at the very start either, as the heading or tag that the caller puts
        // in front has already opened one.
        if (last != "prose" && !out.empty())
            out += para;
        out += roff(line) + "\n";
        last = "prose";
        i++;
    }
    return out;
}

// Builds lcdctl's own page out of the help texts, with hand-written parts where help has none. The
// help is cut at its own words ("Speaks", "options (", "What an answer", "Configuration:", "Exit
// status"), so rewording one of those in usage_text changes or empties a section here.
std::string man_page()
{
    std::string usage = usage_text();
    // .nh and .ad l switch off hyphenation and justified lines, so that option names and paths are
    // not split and no extra blanks are spread between words.
    std::string t = ".TH LCDCTL 1 \"\" \"lcdctl " + lcdctl_version() + "\" \"User Commands\"\n"
                    ".nh\n"
                    ".ad l\n"
                    ".SH NAME\n"
                    "lcdctl \\- speak to the display device over its serial port\n"
                    ".SH SYNOPSIS\n"
                    ".B lcdctl\n"
                    "[\\fIoptions\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n"
                    ".br\n"
                    ".B lcdctl help\n"
                    "[\\fICOMMAND\\fR]\n"
                    ".SH DESCRIPTION\n" +
                    man_text(between(usage, "Speaks", "\n\ncommands", true), false, 70) +
                    ".SH COMMANDS\n";
    for (const Subcommand &c : command_table()) {
        // Drops everything up to and including the usage line, because the row's usage is printed
        // as the tag of the entry.
        std::string help = between(command_help_text(c), "usage:", "", false);
        // Blank lines between the usage line and the help are removed, so the text begins directly
        // under its tag.
        help.erase(0, help.find_first_not_of('\n'));
        // Examples get 62 columns here and 70 in the sections at the margin, as the text under a
        // tag is indented.
        t += ".TP\n.B " + roff(c.usage) + "\n" + man_text(help, true, 62);
    }
    // The options' heading line is cut off because .SH OPTIONS takes its place. The other two
    // parts keep their first line, which is already text of the section.
    t += ".SH OPTIONS\n" + man_text(between(usage, "options (", "\nWhat an answer", false), false, 70) +
         ".SH NOTES\n" + man_text(between(usage, "What an answer", "\nConfiguration:", true), false, 70) +
         ".SH EXIT STATUS\n" + man_text(between(usage, "Exit status", "", true), false, 70) +
         ".SH ENVIRONMENT\n";
    // The name is escaped and the text is not, as the texts of environment() hold roff marks that
    // would otherwise print as characters.
    for (const auto &[name, text] : environment())
        t += ".TP\n.B " + roff(name) + "\n" + text + "\n";
    // The text of this section is roff by hand, with dashes in names written as \-. The
    // description of the configuration is the exception: it is cut from the help and escaped here.
    t += ".SH FILES\n"
         ".TP\n"
         ".I $XDG_CONFIG_HOME/lcdctl/config\n"
         "(default \\fI~/.config/lcdctl/config\\fR): the configuration, " +
         roff(between(usage, "a JSON", "\n\nExit status", true)) + "\n" +
         ".TP\n"
         ".I $XDG_STATE_HOME/lcdctl/\n"
         "(default \\fI~/.local/state/lcdctl/\\fR): what was last set on each display through lcdctl\n"
         "(\\fIKEY\\fB.settings\\fR: rotation and backlight; \\fIKEY\\fB.jpg\\fR: the last picture), given\n"
         "back to a display that restarted by \\fBlcdctl serve\\fR and \\fBstream \\-\\-reconnect\\fR;\n"
         "\\fIKEY\\fR names the display (its USB identity and serial, a simulator's folder).\n"
         ".TP\n"
         ".I $XDG_STATE_HOME/lcdctl/service\\-folder.HOST\n"
         "the note that names the services' folder on this machine (\\fIHOST\\fR) when\n"
         "\\fBXDG_RUNTIME_DIR\\fR is unset or too long for a socket's path: a fresh folder\n"
         "\\fI$TMPDIR/lcdctl\\-UID\\-*\\fR (else under \\fI/tmp\\fR) that only this user can enter.\n"
         ".TP\n"
         ".I $XDG_RUNTIME_DIR/lcdctl/\n"
         "the sockets of the running services (\\fBlcdctl serve\\fR), one per display, that other\n"
         "lcdctl commands go through while the service runs.\n"
         ".TP\n"
         ".I /usr/share/lcdctl/themes/\n"
         "the built-in themes as files, to copy and edit (see \\fBlcdctl\\-themes\\fR(5)).\n"
         ".TP\n"
         ".I /dev/lcd\\-display\\fR, \\fI/dev/lcd\\-displays/by\\-serial/SERIAL\n"
         "the names the package's udev rule gives a display's serial port.\n"
         ".SH SEE ALSO\n"
         "\\fBlcdsim\\fR(1), \\fBlcdctl\\-themes\\fR(5), \\fBsystemctl\\fR(1) for the user unit\n"
         "\\fIlcdctl\\-serve@.service\\fR\n";
    return t;
}

namespace {

// Unlike the split in man_text, a line break at the end adds no empty last line, and an empty text
// gives no lines at all.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// Paragraphs: runs of lines between blank ones.
std::vector<std::vector<std::string>> paragraphs(const std::string &text)
{
    // Starts with one open paragraph, so that back() is valid from the first line on.
    std::vector<std::vector<std::string>> all(1);
    for (const std::string &l : split_lines(text)) {
        if (trimmed(l).empty()) {
            // Several blank lines in a row open a single new paragraph, not a run of empty ones.
            if (!all.back().empty())
                all.emplace_back();
        } else {
            all.back().push_back(l);
        }
    }
    // The paragraph opened last may have got no lines. With it gone, each paragraph holds at least
    // one line that is not blank, which man_from_usage relies on when it reads p[0] and its last
    // character.
    if (all.back().empty())
        all.pop_back();
    return all;
}

// Puts the line breaks back that split_lines took out, one after each line, the last included, in
// the form man_text reads.
std::string joined(const std::vector<std::string> &lines, size_t from = 0)
{
    std::string t;
    for (size_t i = from; i < lines.size(); i++)
        t += lines[i] + "\n";
    return t;
}

std::string upper(std::string s)
{
    // The cast matters where char is signed: toupper is undefined for negative values other than
    // EOF.
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Markdown's inline marks as roff: `code` bold, [text](link) its text, the rest escaped.
std::string md_inline(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '`') {
            size_t end = text.find('`', i + 1);
            // A backtick without a partner is printed as an ordinary character.
            if (end != std::string::npos) {
                out += "\\fB" + roff(text.substr(i + 1, end - i - 1)) + "\\fR";
                i = end;
                continue;
            }
        }
        if (text[i] == '[') {
            size_t close = text.find("](", i);
            size_t end = close == std::string::npos ? close : text.find(')', close);
            // The link has to close before the next line break, else the bracket is plain text.
            // With no line break left, find gives npos, which is greater than any position, so the
            // test holds. The address itself is left out.
            if (end != std::string::npos && text.find('\n', i) > end) {
                out += roff(text.substr(i + 1, close - i - 1));
                i = end;
                continue;
            }
        }
        out += roff(std::string(1, text[i]));
        if (text[i] == '\n' && i + 1 < text.size() && (text[i + 1] == '.' || text[i + 1] == '\''))
            out += "\\&";
    }
    return out;
}

// Expects a row with a bar at both ends: "| a | b |" gives "a" and "b". Text after the last bar is
// dropped, and a row without a second bar gives no cells.
std::vector<std::string> table_cells(const std::string &row)
{
    std::vector<std::string> cells;
    std::string r = trimmed(row);
    // Starts behind the leading bar; counting it would give an empty first cell.
    size_t at = 1;
    while (at < r.size()) {
        size_t bar = r.find('|', at);
        // A bar after a backslash is part of the cell's text in Markdown and does not end it. bar
        // is at least 1 here, so looking one character back stays inside the row.
        while (bar != std::string::npos && r.compare(bar - 1, 1, "\\") == 0)
            bar = r.find('|', bar + 1);
        if (bar == std::string::npos)
            break;
        cells.push_back(trimmed(r.substr(at, bar - at)));
        at = bar + 1;
    }
    return cells;
}

}  // namespace

// Makes a page from a program's usage text alone. Each paragraph is sorted by its first line:
// "usage: " goes to the synopsis, "--" to the options, a line ending in a colon with a tagged list
// under it to the commands, and anything else to the description. what, name and version go into
// the page unescaped, so they have to be fit for roff already.
std::string man_from_usage(const std::string &name, const std::string &version, const std::string &what,
                           const std::string &usage)
{
    std::string synopsis, description, commands, options;
    std::vector<std::string> forms;  // the synopsis' brackets, for the options' tags
    for (const std::vector<std::string> &p : paragraphs(usage)) {
        if (p[0].rfind("usage: ", 0) == 0) {
            for (const std::string &l : p) {
                // "usage: " is 7 characters; the lines below it are usually aligned under it, so
                // their blanks are taken off as well.
                std::string t = trimmed(l.rfind("usage: ", 0) == 0 ? l.substr(7) : l);
                // A line that starts with the program's name begins another form of the call. The
                // blank in the comparison keeps a longer name with the same beginning from
                // matching.
                if (t.rfind(name + " ", 0) == 0 || t == name) {
                    // The name goes on a .B line of its own and the arguments on the next, since
                    // .B would make the whole line bold. Forms are set apart with .br.
                    synopsis += (synopsis.empty() ? "" : "\n.br\n") + (".B " + name + "\n") + roff(trimmed(t.substr(name.size())));
                } else {
                    // A line without the name carries on the form above it, so roff fills it into
                    // the same line.
                    synopsis += "\n" + roff(t);
                }
                // Moves on by one character and not past the closing bracket, so an option inside
                // another's brackets is found too: "[--a [--b]]" gives "--a [--b]" and "--b".
                for (size_t at = 0; (at = t.find("[--", at)) != std::string::npos; at++) {
                    int depth = 0;
                    // Looks for the bracket that closes the one at at, counting those in between.
                    // For "[--fps N]" at 0, end is 8 and the form is the 7 characters "--fps N". A
                    // bracket that is not closed on this line takes the rest of the line.
                    size_t end = at;
                    for (; end < t.size(); end++) {
                        depth += t[end] == '[' ? 1 : t[end] == ']' ? -1 : 0;
                        if (depth == 0)
                            break;
                    }
                    forms.push_back(t.substr(at + 1, end - at - 1));
                }
            }
            synopsis += "\n";
        } else if (p[0].rfind("--", 0) == 0) {
            // The first word of the paragraph is the option's name; with no blank in the line it
            // is the whole line.
            std::string opt = p[0].substr(0, p[0].find(' '));
            std::string tag = opt;
            // The synopsis knows the option's argument, so its form makes the better tag: "--fps"
            // becomes "--fps N". The blank after opt keeps "--fps" from taking the form of a
            // longer option that begins the same way. An option the synopsis does not show keeps
            // its bare name.
            for (const std::string &f : forms)
                if (f == opt || f.rfind(opt + " ", 0) == 0)
                    tag = f;
            std::string t = man_tag(tag);
            options += (t.compare(0, 4, ".TP\n") == 0 ? t : ".TP\n" + t) + man_text(joined(p), true, 62);
        } else if (p[0].back() == ':' && p.size() > 1 && tag_end(p[1]) != std::string::npos) {
            // The heading line is passed on with the list, so it stands as prose above the
            // entries.
            commands += man_text(joined(p), false, 70);
        } else {
            // man_text puts no paragraph mark in front of its first line, so paragraphs after the
            // first need one from here.
            description += (description.empty() ? "" : ".PP\n") + man_text(joined(p), false, 70);
        }
    }
    // Commands and options are left out with their headings when the usage has none, so that no
    // empty section appears.
    return ".TH " + upper(name) + " 1 \"\" \"" + name + " " + version + "\" \"User Commands\"\n" +
           ".nh\n.ad l\n"
           ".SH NAME\n" + name + " \\- " + what + "\n" +
           ".SH SYNOPSIS\n" + synopsis + ".SH DESCRIPTION\n" + description +
           (commands.empty() ? "" : ".SH COMMANDS\n" + commands) + (options.empty() ? "" : ".SH OPTIONS\n" + options) +
           ".SH SEE ALSO\n\\fBlcdctl\\fR(1), \\fBlcdctl\\-themes\\fR(5)\n";
}

// Goes through the Markdown block by block: headings, code, tables and paragraphs, each of which
// moves i past its own lines. It covers the forms handled below and not the whole of Markdown;
// what matches none of them is printed as a paragraph. what goes in unescaped, so it has to be
// roff already.
std::string man_from_markdown(const std::string &name, int section, const std::string &version, const std::string &what,
                              const std::string &markdown)
{
    std::string t = ".TH " + upper(name) + " " + std::to_string(section) + " \"\" \"lcdctl " + version +
                    "\" \"File Formats\"\n.nh\n.ad l\n.SH NAME\n" + roff(name) + " \\- " + what + "\n.SH DESCRIPTION\n";
    std::vector<std::string> lines = split_lines(markdown);
    bool fresh = true;  // at the start of a section: no paragraph mark needed
    for (size_t i = 0; i < lines.size();) {
        const std::string &l = lines[i];
        // The document's title is dropped because NAME takes its place, and a line that starts
        // with an image has nothing to show on a page of text.
        if (trimmed(l).empty() || l.rfind("# ", 0) == 0 || l.rfind("![", 0) == 0) {
            i++;
            continue;
        }
        if (l.rfind("## ", 0) == 0) {
            t += ".SH " + roff(upper(l.substr(3))) + "\n";
            fresh = true;
            i++;
            continue;
        }
        if (l.rfind("### ", 0) == 0) {
            t += ".SS " + roff(l.substr(4)) + "\n";
            fresh = true;
            i++;
            continue;
        }
        // Each block after the first of a section opens a paragraph of its own; right after a
        // heading roff has already done so.
        if (!fresh)
            t += ".PP\n";
        fresh = false;
        if (l.rfind("```", 0) == 0 || l.rfind("    ", 0) == 0) {
            // A block of code, as it stands.
            const bool fenced = l.rfind("```", 0) == 0;
            t += ".EX\n";
            // For a fenced block the opening line is skipped, with whatever language name it
            // carries. An indented block starts with the current line, which is already code.
            for (i += fenced ? 1 : 0; i < lines.size(); i++) {
                // A fence ends at the next fence, so blank lines inside it are kept. An indented
                // block ends at the first line with fewer than four blanks, an empty one included.
                // A fence that is not closed runs to the end of the text.
                if (fenced ? lines[i].rfind("```", 0) == 0 : lines[i].rfind("    ", 0) != 0)
                    break;
                // The \& in front keeps an empty line from standing bare in the source and shields
                // a line that starts with a dot or a quote.
                t += "\\&" + roff(fenced ? lines[i] : lines[i].substr(4)) + "\n";
            }
            // Steps over the closing fence, which would otherwise be read as the start of another
            // block.
            i += fenced ? 1 : 0;
            t += ".EE\n";
            continue;
        }
        if (l.rfind("|", 0) == 0) {
            // A table: a tagged paragraph per row, its first cell the tag, the others under it,
            // each named by its column when there are more than one.
            std::vector<std::string> head = table_cells(l);
            // Skips two lines, the column heads and the row of dashes under them that Markdown
            // tables have.
            for (i += 2; i < lines.size() && lines[i].rfind("|", 0) == 0; i++) {
                std::vector<std::string> cells = table_cells(lines[i]);
                if (cells.empty())
                    continue;
                t += ".TP\n" + md_inline(cells[0]) + "\n";
                // The first cell is the tag already. From the third cell on, .br puts each one on
                // a line of its own.
                for (size_t c = 1; c < cells.size(); c++) {
                    if (c > 1)
                        t += ".br\n";
                    // With two columns there is one cell under the tag and its meaning is plain,
                    // so the column's name is left out. A row with more cells than there are heads
                    // prints the extra ones without a name.
                    if (head.size() > 2 && c < head.size())
                        t += "\\fI" + roff(head[c]) + "\\fR: ";
                    t += md_inline(cells[c]) + "\n";
                }
            }
            continue;
        }
        // A paragraph: this line whatever it starts with (a heading of a depth not known above
        // is text), and those after it up to the next block.
        std::string para = trimmed(lines[i++]) + "\n";
        // Stops in front of a line that another branch of the loop has to handle, so a table or
        // code block directly under a paragraph is not swallowed by it.
        for (; i < lines.size() && !trimmed(lines[i]).empty() && lines[i].rfind("    ", 0) != 0 &&
               lines[i].rfind("|", 0) != 0 && lines[i].rfind("#", 0) != 0 && lines[i].rfind("```", 0) != 0;
             i++)
            para += trimmed(lines[i]) + "\n";
        t += md_inline(para);
    }
    t += ".SH SEE ALSO\n\\fBlcdctl\\fR(1), \\fBlcdsim\\fR(1)\n";
    return t;
}

// The shells completion_script can write a script for; the two lists have to be changed together.
// "ports" and "devices" are accepted there as well, but they are no shells and stay out of this
// list.
const std::vector<std::string> &completion_shells()
{
    // Built once on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<std::string> shells = {"bash", "zsh", "fish"};
    return shells;
}

namespace {

// The udev rule's names for displays (/dev/lcd-display, and a folder of them per serial) that
// lead to a terminal, up to depth folders down.
void udev_ports(const std::string &path, int depth, std::vector<std::string> *ports)
{
    // stat follows symbolic links, so a udev name is judged by the device it leads to, and a link
    // whose display has gone fails here and is left out.
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    if (S_ISCHR(st.st_mode)) {
        // The name under which it was found is kept, not the device behind it, because that name
        // is what the user would type.
        ports->push_back(path);
        return;
    }
    // depth is what ends the recursion: at 0 a folder is not opened, and path counts only when it
    // is a device itself.
    if (!S_ISDIR(st.st_mode) || depth == 0)
        return;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    // Leaving out names that start with a dot also leaves out "." and "..", which would lead back
    // into the same folders.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    // Closed before going deeper, so one folder at a time is open however many there are.
    closedir(d);
    // readdir gives the names in no fixed order; sorting makes the list the same from one
    // completion to the next.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        udev_ports(path + "/" + n, depth - 1, ports);
}

// The ports --port may name now, one a line: what lcdctl list finds (this user's simulators'
// host-ports, /dev/ttyACM*) and the udev rule's names. The completions ask for them.
// Words one a line; one with a line break in it is left out, as no shell could take it whole.
std::string lines(const std::vector<std::string> &words)
{
    std::string t;
    for (const std::string &w : words)
        if (w.find('\n') == std::string::npos)
            t += w + "\n";
    return t;
}

// The udev names come first and the ports the search finds after them. A display may be listed
// under more than one name, since each of them is a valid answer.
std::string port_words()
{
    std::vector<std::string> ports;
    // The first name is a device itself, so depth 0 is enough. The second needs 2: one step into
    // by-serial and one to the SERIAL in it.
    udev_ports("/dev/lcd-display", 0, &ports);
    udev_ports("/dev/lcd-displays", 2, &ports);
    for (const Candidate &c : find_candidates(sysfs_root(), proc_root()))
        ports.push_back(c.port);
    return lines(ports);
}

// What --device takes now, one a line: each display's serial and identity.
std::string device_words()
{
    // A display may lack a serial, and two may share a value. Empty ids are skipped and a repeated
    // one is listed once, in the order the displays were found.
    std::vector<std::string> ids;
    for (const Candidate &c : find_candidates(sysfs_root(), proc_root()))
        for (const std::string &id : {c.serial, c.identity})
            if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
    return lines(ids);
}

}  // namespace

// Serves two kinds of request: a shell's name gives the script to install, and "ports" or
// "devices" gives the plain list that such a script asks for each time it completes one of those.
// For any other word it returns false and leaves *script as it was.
bool completion_script(const std::string &shell, std::string *script)
{
    if (shell == "ports")
        *script = port_words();
    else if (shell == "devices")
        *script = device_words();
    else if (shell == "bash")
        *script = bash_script();
    else if (shell == "zsh")
        *script = zsh_script();
    else if (shell == "fish")
        *script = fish_script();
    else
        return false;
    return true;
}
