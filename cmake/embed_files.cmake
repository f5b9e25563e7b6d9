# Writes OUT, a C++ file that holds every file of DIR as bytes, for builtin_file() and
# builtin_theme_names() (host/pages/theme.h). Run with cmake -P at build time.
file(GLOB _files RELATIVE "${DIR}" "${DIR}/*")
list(SORT _files)
set(_body "// Made by cmake/embed_files.cmake from themes/; not to be edited.\n#include <cstddef>\n#include <string>\n#include <vector>\n\nnamespace {\nstruct Embedded { const char *name; const unsigned char *data; size_t len; };\n")
set(_table "")
set(_n 0)
foreach(_f IN LISTS _files)
  file(READ "${DIR}/${_f}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _bytes "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _arr "${_hex}")
  string(APPEND _body "const unsigned char f${_n}[] = {${_arr}0};\n")
  string(APPEND _table "    {\"${_f}\", f${_n}, ${_bytes}},\n")
  math(EXPR _n "${_n} + 1")
endforeach()
string(APPEND _body "const Embedded files[] = {\n${_table}};\n}  // namespace\n\n")
string(APPEND _body [=[
const unsigned char *builtin_file(const std::string &name, size_t *len)
{
    for (const Embedded &e : files)
        if (name == e.name) {
            *len = e.len;
            return e.data;
        }
    return nullptr;
}

std::vector<std::string> builtin_theme_names()
{
    std::vector<std::string> names;
    for (const Embedded &e : files) {
        std::string n = e.name;
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0)
            names.push_back(n.substr(0, n.size() - 5));
    }
    return names;
}
]=])
file(WRITE "${OUT}.tmp" "${_body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
