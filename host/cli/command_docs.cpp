// The man page and completions: every command, its synopsis and help from the table; the global
// options from help's own options section; each command's options from what its row declares.
#include "cli/command_docs.h"

#include <CLI/CLI.hpp>
#include <set>

#include "cli/commands.h"

namespace {

// The global options help lists ("  --port PATH   ..."), in its order.
std::vector<std::string> global_options()
{
    std::vector<std::string> names;
    std::string t = usage_text();
    // A name is taken from each line of the help that starts with exactly two spaces and "--";
    // continuation lines are indented deeper and don't match. For "  --port PATH" the match is at
    // the newline before it, from is 3 further at the first dash, and to is the space after
    // "--port".
    for (size_t at = 0; (at = t.find("\n  --", at)) != std::string::npos;) {
        size_t from = at + 3, to = t.find_first_of(" \n", from);
        names.push_back(t.substr(from, to - from));
        at = to;
    }
    return names;
}

// The options a command's row declares ("--fps"), as CLI11 holds them.
std::vector<std::string> command_options(const Subcommand &c)
{
    // A throwaway parser, built only to be asked what the row declared. Nothing is parsed, and
    // args is just somewhere for the options to point.
    CLI::App app{"lcdctl"};
    CLI::App *sub = app.add_subcommand(c.name, "");
    // Without arguments this removes CLI11's own help option, which would otherwise be listed
    // among the command's options.
    sub->set_help_flag();
    CommandArgs args;
    c.declare(sub, &args);
    std::vector<std::string> names;
    // Positional arguments have no long name and short names are not asked for, so neither
    // appears.
    for (const CLI::Option *o : sub->get_options())
        for (const std::string &l : o->get_lnames())
            names.push_back("--" + l);
    return names;
}

// Text for roff: a backslash doubled, a leading dot or quote kept from being a request, and
// dashes as roff's minus so that they copy and search as typed.
std::string roff(const std::string &text)
{
    // For example, a line ".a-b" becomes "\&.a\-b": the zero-width \& keeps the dot from being the
    // line's first character. The start of the text counts as the start of a line.
    std::string out;
    bool line_start = true;
    for (char ch : text) {
        if (line_start && (ch == '.' || ch == '\''))
            out += "\\&";
        if (ch == '\\')
            out += "\\e";
        else if (ch == '-')
            out += "\\-";
        else
            out += ch;
        line_start = ch == '\n';
    }
    return out;
}

// The part of text from where from starts (or past its line, if !keep) to where to starts (or
// the end, for an empty to).
std::string between(const std::string &text, const std::string &from, const std::string &to, bool keep)
{
    // A from that isn't found gives an empty text, while a to that isn't found gives all the rest,
    // so a reworded heading in the help changes the man page without an error.
    size_t a = text.find(from);
    if (a == std::string::npos)
        return "";
    if (!keep)
        a = text.find('\n', a) + 1;
    size_t b = to.empty() ? std::string::npos : text.find(to, a);
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

std::string words(const std::vector<std::string> &list)
{
    std::string t;
    for (const std::string &w : list)
        t += (t.empty() ? "" : " ") + w;
    return t;
}

std::string bash_script()
{
    std::string names, cases;
    for (const Subcommand &c : command_table()) {
        names += (names.empty() ? "" : " ") + std::string(c.name);
        std::vector<std::string> opts = command_options(c);
        // A command without options gets no case: opts then stays empty and only the global
        // options are offered.
        if (!opts.empty())
            cases += std::string("        ") + c.name + ") opts=\"" + words(opts) + "\" ;;\n";
    }
    // The global options that take a value are spelled out in the script and have to match
    // takes_value in commands.cpp; a value not skipped would be taken for the command word. In
    // "lcdctl --timeout 5 show" the loop steps over 5 and finds show.
    return "# bash completion for lcdctl, made from its command table\n"
           "_lcdctl()\n"
           "{\n"
           "    local cur prev cmd opts i\n"
           "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
           "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
           "    local commands=\"" + names + "\"\n"
           "    local globals=\"" + words(global_options()) + "\"\n"
           "    case \"$prev\" in\n"
           "        --port) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
           "        --socket) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
           "        --timeout|--wait|--key|--marker) return ;;\n"
           "    esac\n"
           "    cmd=\"\"\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case \"${COMP_WORDS[i]}\" in\n"
           "            --port|--timeout|--wait|--socket|--key|--marker) ((i++)) ;;\n"
           "            -*) ;;\n"
           "            *) cmd=\"${COMP_WORDS[i]}\"; break ;;\n"
           "        esac\n"
           "    done\n"
           "    if [ -z \"$cmd\" ]; then\n"
           "        COMPREPLY=($(compgen -W \"$commands help $globals\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    opts=\"\"\n"
           "    case \"$cmd\" in\n" + cases +
           "        help) COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\")); return ;;\n"
           "    esac\n"
           "    if [[ \"$cur\" == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$opts $globals\" -- \"$cur\"))\n"
           "    else\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "    fi\n"
           "}\n"
           "complete -o filenames -F _lcdctl lcdctl\n";
}

// The first line of a command's help, for the shells that show a description.
std::string summary(const Subcommand &c)
{
    std::string h = c.help;
    // The text ends at its first dot, even one inside a word, or at the first newline, so a row's
    // help has to open with a sentence that reads well when cut there.
    size_t end = h.find_first_of(".\n");
    h = h.substr(0, end);
    // The dropped characters mean something inside the scripts: a single quote would end the
    // quoted entry in zsh and fish, and zsh's _describe splits the name from the description at a
    // colon.
    std::string out;
    for (char ch : h)
        if (ch != '\'' && ch != '"' && ch != '[' && ch != ']' && ch != ':' && ch != '\\' && ch != '$' && ch != '`')
            out += ch;
    return out;
}

std::string zsh_script()
{
    std::string t = "#compdef lcdctl\n"
                    "# zsh completion for lcdctl, made from its command table\n"
                    "_lcdctl() {\n"
                    "    local -a commands\n"
                    "    commands=(\n";
    for (const Subcommand &c : command_table())
        t += std::string("        '") + c.name + ":" + summary(c) + "'\n";
    // help is no row of the table, since parse_invocation handles it itself, so each script adds
    // it by hand. The loop starts at 2 because zsh counts words from 1, and word 1 is lcdctl; bash
    // counts from 0 and starts at 1.
    t += "        'help:help on lcdctl or one command'\n"
         "    )\n"
         "    local -a globals\n"
         "    globals=(" + words(global_options()) + ")\n"
         "    local i cmd=''\n"
         "    for ((i = 2; i < CURRENT; i++)); do\n"
         "        case $words[i] in\n"
         "            --port|--timeout|--wait|--socket|--key|--marker) ((i++)) ;;\n"
         "            -*) ;;\n"
         "            *) cmd=$words[i]; break ;;\n"
         "        esac\n"
         "    done\n"
         "    case $words[CURRENT-1] in\n"
         "        --port|--socket) _files; return ;;\n"
         "    esac\n"
         "    if [[ -z $cmd ]]; then\n"
         "        if [[ $PREFIX == -* ]]; then compadd -- $globals; else _describe command commands; fi\n"
         "        return\n"
         "    fi\n"
         "    local -a opts\n"
         "    case $cmd in\n";
    for (const Subcommand &c : command_table()) {
        std::vector<std::string> opts = command_options(c);
        if (!opts.empty())
            t += std::string("        ") + c.name + ") opts=(" + words(opts) + ") ;;\n";
    }
    t += "        help) _describe command commands; return ;;\n"
         "    esac\n"
         "    if [[ $PREFIX == -* ]]; then compadd -- $opts $globals; else _files; fi\n"
         "}\n"
         "_lcdctl \"$@\"\n";
    return t;
}

std::string fish_script()
{
    std::string names;
    for (const Subcommand &c : command_table())
        names += (names.empty() ? "" : " ") + std::string(c.name);
    std::string t = "# fish completion for lcdctl, made from its command table\n"
                    "set -l lcdctl_commands " + names + " help\n";
    // fish's -l takes the name without its dashes, hence substr(2): "--json" becomes "json".
    for (const std::string &g : global_options())
        t += "complete -c lcdctl -l " + g.substr(2) + "\n";
    // A command is offered until one has been typed, an option only after its own command. The -f
    // on the commands keeps file names out; the options lack it, so files are still offered there.
    for (const Subcommand &c : command_table()) {
        t += std::string("complete -c lcdctl -f -n \"not __fish_seen_subcommand_from $lcdctl_commands\" -a ") +
             c.name + " -d '" + summary(c) + "'\n";
        for (const std::string &o : command_options(c))
            t += std::string("complete -c lcdctl -n \"__fish_seen_subcommand_from ") + c.name + "\" -l " +
                 o.substr(2) + "\n";
    }
    t += "complete -c lcdctl -f -n \"not __fish_seen_subcommand_from $lcdctl_commands\" -a help "
         "-d 'help on lcdctl or one command'\n"
         "complete -c lcdctl -f -n \"__fish_seen_subcommand_from help\" -a \"" + names + "\"\n";
    return t;
}

}  // namespace

std::string man_page()
{
    // Words of usage_text() are the cut marks here: "Speaks", "commands", "options (", "What an
    // answer" and "Exit status". Whoever rewords one there has to change it here as well, or a
    // section comes out empty or runs on.
    std::string usage = usage_text();
    std::string t = ".TH LCDCTL 1 \"\" \"lcdctl " + lcdctl_version() + "\" \"User Commands\"\n"
                    ".SH NAME\n"
                    "lcdctl \\- speak to the display device over its serial port\n"
                    ".SH SYNOPSIS\n"
                    ".B lcdctl\n"
                    "[\\fIoptions\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n"
                    ".br\n"
                    ".B lcdctl help\n"
                    "[\\fICOMMAND\\fR]\n"
                    ".SH DESCRIPTION\n" +
                    roff(between(usage, "Speaks", "\n\ncommands", true)) + "\n" +
                    ".SH COMMANDS\n";
    for (const Subcommand &c : command_table()) {
        // Drops the "usage:" line, because the synopsis is set in bold from c.usage, and then the
        // blank line below it.
        std::string help = between(command_help_text(c), "usage:", "", false);
        help.erase(0, help.find_first_not_of('\n'));
        t += ".TP\n.B " + roff(c.usage) + "\n.nf\n" + roff(help) + ".fi\n";
    }
    // The options are left unfilled to keep their columns. Each cut falls after a line's newline,
    // so the request that follows starts a line of its own, where roff needs it.
    t += ".SH OPTIONS\n.nf\n" + roff(between(usage, "options (", "\nWhat an answer", false)) + ".fi\n" +
         ".SH NOTES\n" + roff(between(usage, "What an answer", "\nExit status", true)) +
         ".SH EXIT STATUS\n" + roff(between(usage, "Exit status", "", true)) +
         ".SH FILES\n"
         ".TP\n"
         ".I $XDG_CONFIG_HOME/lcdctl/config\n"
         "(default \\fI~/.config/lcdctl/config\\fR): the defaults set once (port, theme,\n"
         "brightness, rotation); the command line and LCDCTL_PORT win over it.\n"
         ".SH ENVIRONMENT\n"
         ".TP\n"
         ".B LCDCTL_PORT\n"
         "the serial port when \\-\\-port is not given.\n"
         ".SH SEE ALSO\n"
         "\\fBlcdsim\\fR, the simulated device beside lcdctl\n";
    return t;
}

const std::vector<std::string> &completion_shells()
{
    // Each name here needs its branch in completion_script, and the other way round.
    static const std::vector<std::string> shells = {"bash", "zsh", "fish"};
    return shells;
}

bool completion_script(const std::string &shell, std::string *script)
{
    if (shell == "bash")
        *script = bash_script();
    else if (shell == "zsh")
        *script = zsh_script();
    else if (shell == "fish")
        *script = fish_script();
    else
        return false;
    return true;
}
