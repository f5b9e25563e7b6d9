// lcdctl's man page and shell completions, made from the one command table and the help texts
// (usage_text, command_help_text), so that they say what `lcdctl help` says. The build writes
// them with lcdctl's hidden --print-man and --print-completion SHELL.
#pragma once

#include <string>
#include <vector>

// The man page, lcdctl(1), in roff.
std::string man_page();
// The shells a completion script is made for: "bash", "zsh", "fish".
const std::vector<std::string> &completion_shells();
// The completion script for shell; false for a shell not in completion_shells(). The scripts
// ask lcdctl itself for what changes (--print-completion ports: the ports there are now, one a
// line; lcdctl themes: the built-in themes), so shell may be "ports" too.
bool completion_script(const std::string &shell, std::string *script);
