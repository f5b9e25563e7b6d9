// lcdctl's man page and shell completions, made from the one command table and the help texts
// (usage_text, command_help_text), so that they say what `lcdctl help` says. The build writes
// them with lcdctl's hidden --print-man and --print-completion SHELL.
#pragma once

#include <string>
#include <vector>

// The man page, lcdctl(1), in roff.
std::string man_page();
// Help text (lines as help prints them) as man markup that reflows: prose as paragraphs,
// "  TAG   text" lines as a tagged list, other indented lines as an example (in a no-fill block
// when each fits in room columns). nested: inside a tagged paragraph (a command's, say).
std::string man_text(const std::string &text, bool nested, int room);
// A program's man page (section 1) from its --help text: the usage lines as SYNOPSIS, a
// paragraph that begins with an option under OPTIONS, a list introduced by a line ending in ':'
// under COMMANDS, the rest as DESCRIPTION. what is the NAME line's text.
std::string man_from_usage(const std::string &name, const std::string &version, const std::string &what,
                           const std::string &usage);
// A man page of section from a Markdown document (headings, paragraphs, code blocks, tables,
// `code`; pictures left out).
std::string man_from_markdown(const std::string &name, int section, const std::string &version, const std::string &what,
                              const std::string &markdown);
// The shells a completion script is made for: "bash", "zsh", "fish".
const std::vector<std::string> &completion_shells();
// The completion script for shell; false for a shell not in completion_shells(). The scripts
// ask lcdctl itself for what changes (--print-completion ports: the ports there are now, one a
// line; lcdctl themes: the built-in themes), so shell may be "ports" too.
bool completion_script(const std::string &shell, std::string *script);
