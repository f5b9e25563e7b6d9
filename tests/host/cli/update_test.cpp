// lcdctl update's pieces: the program checks against crafted ELF files (a table of kinds, every
// truncation, hostile fields) and against programs as the compilers make them, the file limits,
// the parts and the manifest.
#include "cli/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <elf.h>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "scratch_dir.h"

namespace {

// A minimal program as a linker lays it out: ELF header, two program headers (the interpreter,
// one loadable segment over everything before the section headers), the interpreter's name, a
// string table and a version needs table, then the section headers (null, .dynstr,
// .gnu.version_r) at the very end, so that every shorter prefix misses something.
struct ElfShape {
    // Together the defaults describe a program that check() takes for "mips", so a test changes
    // just the fields it is about and a refusal can be put down to that change.
    unsigned char cls = ELFCLASS32;
    unsigned char order = ELFDATA2LSB;
    uint16_t machine = EM_MIPS;
    uint16_t type = ET_DYN;
    uint32_t flags = EF_MIPS_ARCH_32R2;
    std::string interp = "/lib/ld.so.1";  // "": no PT_INTERP
    // The versions needed, as library and version name; empty: no version table.
    std::vector<std::pair<std::string, std::string>> needs = {
        {"libc.so.6", "GLIBC_2.2"}, {"libc.so.6", "GLIBC_2.17"}, {"libgcc_s.so.1", "GCC_3.0"}};
    // When false, the section header offset and count in the ELF header stay 0. The string table
    // and version needs are still written, but nothing points to them.
    bool sections = true;
};

// Where make_elf put its parts, for tests that damage one field.
struct ElfLayout {
    // Apart from verneed_size these are offsets from the start of the file. shoff is 0 when the
    // shape has no sections.
    size_t phoff, shoff, verneed, verneed_size, dynstr;
};

// Builds the file in a growing byte vector. Since put() writes at any offset, a header can be
// reserved as zeros first and filled in once the place of the data it points to is known.
class ElfWriter {
public:
    ElfWriter(bool is64, bool msb) : is64_(is64), msb_(msb) {}
    // Writes the low n bytes of v at off in the file's byte order, growing the vector with zeros
    // when the field lies past its end. For 0x01020304 and n = 4, big-endian gives 01 02 03 04 and
    // little-endian 04 03 02 01.
    void put(size_t off, int n, uint64_t v)
    {
        if (bytes.size() < off + n)
            bytes.resize(off + n);
        for (int i = 0; i < n; i++)
            bytes[off + (msb_ ? n - 1 - i : i)] = static_cast<unsigned char>(v >> (8 * i));
    }
    // For the fields whose width follows the ELF class, such as offsets and sizes: 8 bytes in a
    // 64-bit file, 4 in a 32-bit one.
    void word(size_t off, uint64_t v) { put(off, is64_ ? 8 : 4, v); }
    // Returns the offset at which s starts, for the header that has to point to it. No padding is
    // added, so the parts lie back to back, aligned or not.
    size_t append(const std::string &s)
    {
        size_t at = bytes.size();
        bytes.insert(bytes.end(), s.begin(), s.end());
        return at;
    }
    std::vector<unsigned char> bytes;

private:
    bool is64_, msb_;
};

std::vector<unsigned char> make_elf(const ElfShape &shape, ElfLayout *layout = nullptr)
{
    const bool is64 = shape.cls == ELFCLASS64;
    ElfWriter w(is64, shape.order == ELFDATA2MSB);
    const size_t ehsize = is64 ? 64 : 52, phentsize = is64 ? 56 : 32, shentsize = is64 ? 64 : 40;
    const size_t phnum = shape.interp.empty() ? 1 : 2;
    w.bytes.assign(ehsize + phnum * phentsize, 0);
    const unsigned char ident[] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, shape.cls, shape.order, EV_CURRENT};
    std::copy(ident, ident + sizeof ident, w.bytes.begin());
    w.put(16, 2, shape.type);
    w.put(18, 2, shape.machine);
    w.put(20, 4, EV_CURRENT);
    w.word(is64 ? 32 : 28, ehsize);  // e_phoff
    w.put(is64 ? 48 : 36, 4, shape.flags);
    w.put(is64 ? 52 : 40, 2, ehsize);
    w.put(is64 ? 54 : 42, 2, phentsize);
    w.put(is64 ? 56 : 44, 2, phnum);
    w.put(is64 ? 58 : 46, 2, shentsize);

    size_t interp_at = shape.interp.empty() ? 0 : w.append(shape.interp + std::string(1, '\0'));
    // The string table: the library names, then the version names.
    std::string dynstr(1, '\0');
    std::map<std::string, size_t> str_at;
    std::vector<std::string> files;
    for (const auto &[file, ver] : shape.needs) {
        if (std::find(files.begin(), files.end(), file) == files.end())
            files.push_back(file);
        for (const std::string &s : {file, ver})
            if (!str_at.count(s)) {
                str_at[s] = dynstr.size();
                dynstr += s + std::string(1, '\0');
            }
    }
    size_t dynstr_at = w.append(dynstr);
    // One Verneed per library, each followed by its Vernaux entries.
    size_t verneed_at = w.bytes.size();
    for (size_t f = 0; f < files.size(); f++) {
        std::vector<std::string> vers;
        for (const auto &[file, ver] : shape.needs)
            if (file == files[f])
                vers.push_back(ver);
        size_t at = w.bytes.size();
        w.put(at, 2, 1);
        w.put(at + 2, 2, vers.size());
        w.put(at + 4, 4, str_at[files[f]]);
        w.put(at + 8, 4, 16);
        w.put(at + 12, 4, f + 1 < files.size() ? 16 + 16 * vers.size() : 0);
        for (size_t k = 0; k < vers.size(); k++) {
            size_t a = at + 16 + 16 * k;
            w.put(a + 4, 2, 0);
            w.put(a + 6, 2, static_cast<uint64_t>(k + 2));
            w.put(a + 8, 4, str_at[vers[k]]);
            w.put(a + 12, 4, k + 1 < vers.size() ? 16 : 0);
        }
    }
    size_t verneed_size = w.bytes.size() - verneed_at;
    size_t load_end = w.bytes.size();

    // Program headers: PT_INTERP first, as linkers put it, then PT_LOAD.
    size_t ph = ehsize;
    if (!shape.interp.empty()) {
        w.put(ph, 4, PT_INTERP);
        w.word(ph + (is64 ? 8 : 4), interp_at);
        w.word(ph + (is64 ? 32 : 16), shape.interp.size() + 1);
        w.word(ph + (is64 ? 40 : 20), shape.interp.size() + 1);
        ph += phentsize;
    }
    w.put(ph, 4, PT_LOAD);
    w.word(ph + (is64 ? 32 : 16), load_end);
    w.word(ph + (is64 ? 40 : 20), load_end);
    w.put(ph + (is64 ? 4 : 24), 4, PF_R | PF_X);
    w.word(24, ehsize);  // e_entry: the segment starts at address 0

    size_t shoff = 0;
    if (shape.sections) {
        shoff = w.bytes.size();
        w.word(is64 ? 40 : 32, shoff);
        const size_t shnum = shape.needs.empty() ? 2 : 3;
        w.put(is64 ? 60 : 48, 2, shnum);
        w.bytes.resize(shoff + shnum * shentsize, 0);
        auto section = [&](size_t i, uint32_t type, size_t off, size_t size, uint32_t link, uint32_t info) {
            size_t h = shoff + i * shentsize;
            w.put(h + 4, 4, type);
            w.word(h + (is64 ? 24 : 16), off);
            w.word(h + (is64 ? 32 : 20), size);
            w.put(h + (is64 ? 40 : 24), 4, link);
            w.put(h + (is64 ? 44 : 28), 4, info);
        };
        section(1, SHT_STRTAB, dynstr_at, dynstr.size(), 0, 0);
        if (!shape.needs.empty())
            section(2, SHT_GNU_verneed, verneed_at, verneed_size, 1, static_cast<uint32_t>(files.size()));
    }
    if (layout != nullptr)
        *layout = {ehsize, shoff, verneed_at, verneed_size, dynstr_at};
    return w.bytes;
}

// Gives the reason for a refusal, or "" when the program is taken, so a test can compare one
// string. A null facts means the caller has no use for them.
std::string check(const std::vector<unsigned char> &file, const char *machine = "mips", ProgramFacts *facts = nullptr)
{
    ProgramFacts f;
    std::string why;
    const UpdateMachine *m = find_update_machine(machine);
    if (m == nullptr)
        return "no machine";
    int rc = update_check_program(file.data(), file.size(), *m, facts ? facts : &f, &why);
    // The return code and the reason must agree. A refusal without a reason, or a reason with rc
    // 0, becomes a text of its own that no expected value matches, so each test using check() also
    // covers this.
    if ((rc == 0) != why.empty())
        return "rc " + std::to_string(rc) + " with reason '" + why + "'";
    return why;
}

std::vector<unsigned char> bytes_of(const std::string &s)
{
    return std::vector<unsigned char>(s.begin(), s.end());
}

// A failed read is recorded but does not stop the caller, which goes on with whatever data holds.
std::vector<unsigned char> file_bytes(const char *path)
{
    std::vector<unsigned char> data;
    std::string err;
    EXPECT_EQ(update_read_file(path, &data, &err), 0) << err;
    return data;
}

TEST(UpdateCheck, KindsOfFileTheBoardTakesOrRefuses)
{
    struct Case {
        const char *what;
        // Alters a default ElfShape in place. A plain function pointer is enough because the
        // lambdas capture nothing.
        void (*change)(ElfShape *);
        const char *machine;
        const char *why;  // the whole refusal, or "" when taken
    };
    // Reasons are compared whole, which also pins down which check speaks first when a file is
    // wrong in several ways: the board's program offered to an x86-64 board has the wrong loader
    // too, yet the reason names the machine.
    const Case cases[] = {
        {"a PIE for the board", [](ElfShape *) {}, "mips", ""},
        {"a fixed-address program", [](ElfShape *s) { s->type = ET_EXEC; }, "mips", ""},
        {"a static program", [](ElfShape *s) { s->type = ET_EXEC, s->interp = "", s->needs = {}; }, "mips", ""},
        {"no section headers", [](ElfShape *s) { s->sections = false; }, "mips", ""},
        {"MIPS32 (release 1)", [](ElfShape *s) { s->flags = EF_MIPS_ARCH_32; }, "mips", ""},
        {"the floor itself", [](ElfShape *s) { s->needs = {{"libc.so.6", "GLIBC_2.34"}, {"libgcc_s.so.1", "GCC_4.2.0"}}; },
         "mips", ""},
        // 2.4 is older than 2.34, though it sorts after it as text.
        {"versions compared as numbers", [](ElfShape *s) { s->needs = {{"libc.so.6", "GLIBC_2.4"}}; }, "mips", ""},
        {"a private version", [](ElfShape *s) { s->needs = {{"libc.so.6", "GLIBC_PRIVATE"}}; }, "mips", ""},
        {"a newer glibc",
         [](ElfShape *s) { s->needs = {{"libc.so.6", "GLIBC_2.17"}, {"libc.so.6", "GLIBC_2.99"}}; }, "mips",
         "needs GLIBC_2.99 (libc.so.6), newer than the device's C library (GLIBC_2.34)"},
        {"a point release past the floor", [](ElfShape *s) { s->needs = {{"libc.so.6", "GLIBC_2.34.1"}}; }, "mips",
         "needs GLIBC_2.34.1 (libc.so.6), newer than the device's C library (GLIBC_2.34)"},
        {"a newer libgcc_s", [](ElfShape *s) { s->needs = {{"libgcc_s.so.1", "GCC_7.0.0"}}; }, "mips",
         "needs GCC_7.0.0 (libgcc_s.so.1), newer than the device's libgcc_s (GCC_4.2.0)"},
        {"the C++ library left to the board", [](ElfShape *s) { s->needs.push_back({"libstdc++.so.6", "GLIBCXX_3.4.30"}); },
         "mips", "needs GLIBCXX_3.4.30 (libstdc++.so.6), a C++ library the device does not promise: link it in "
                 "(-static-libstdc++)"},
        {"64-bit", [](ElfShape *s) { s->cls = ELFCLASS64; }, "mips",
         "a MIPS64 little-endian program, the device needs MIPS32 little-endian"},
        {"big-endian", [](ElfShape *s) { s->order = ELFDATA2MSB; }, "mips",
         "a MIPS32 big-endian program, the device needs MIPS32 little-endian"},
        {"x86-64", [](ElfShape *s) { s->cls = ELFCLASS64, s->machine = EM_X86_64; }, "mips",
         "an x86-64 program, the device needs MIPS32 little-endian"},
        {"32-bit ARM", [](ElfShape *s) { s->machine = EM_ARM; }, "mips",
         "a 32-bit ARM program, the device needs MIPS32 little-endian"},
        {"another loader", [](ElfShape *s) { s->interp = "/lib/ld-linux.so.3"; }, "mips",
         "its loader is /lib/ld-linux.so.3, the device's is /lib/ld.so.1"},
        {"the n32 loader", [](ElfShape *s) { s->interp = "/lib32/ld.so.1"; }, "mips",
         "its loader is /lib32/ld.so.1, the device's is /lib/ld.so.1"},
        {"a shared library", [](ElfShape *s) { s->interp = ""; }, "mips",
         "a shared library (ET_DYN without an interpreter), not a program"},
        {"an object file", [](ElfShape *s) { s->type = ET_REL; }, "mips", "an object file (ET_REL), not a program: link it"},
        {"a core dump", [](ElfShape *s) { s->type = ET_CORE; }, "mips", "a core dump, not a program"},
        {"MIPS32r6", [](ElfShape *s) { s->flags = 0x90000000; }, "mips",
         "built for MIPS32r6 (e_flags architecture 0x90000000), the device's core runs MIPS32r2 and the levels "
         "before it"},
        {"MIPS64r2 code in a 32-bit file", [](ElfShape *s) { s->flags = EF_MIPS_ARCH_64R2; }, "mips",
         "built for a 64-bit MIPS level (e_flags architecture 0x80000000), the device's core runs MIPS32r2 and the "
         "levels before it"},
        // Another kind of board: its own loader, its C library not checked.
        {"x86-64 for an x86-64 board",
         [](ElfShape *s) {
             s->cls = ELFCLASS64, s->machine = EM_X86_64, s->flags = 0, s->interp = "/lib64/ld-linux-x86-64.so.2";
             // Needs of both these kinds are refused for "mips" in rows above, so taking them here
             // shows that the library floors belong to the machine and not to the check as a
             // whole.
             s->needs = {{"libc.so.6", "GLIBC_2.99"}, {"libstdc++.so.6", "GLIBCXX_3.4.32"}};
         },
         "x86-64", ""},
        {"the board's program for an x86-64 board", [](ElfShape *) {}, "x86-64",
         "a MIPS32 little-endian program, the device needs x86-64"},
        {"x86-64 with the board's loader",
         [](ElfShape *s) { s->cls = ELFCLASS64, s->machine = EM_X86_64, s->flags = 0; }, "x86-64",
         "its loader is /lib/ld.so.1, the device's is /lib64/ld-linux-x86-64.so.2"},
    };
    for (const Case &c : cases) {
        // Each case starts from a fresh default shape, so no change carries over to the next row.
        ElfShape shape;
        c.change(&shape);
        EXPECT_EQ(check(make_elf(shape), c.machine), c.why) << c.what;
    }

    ProgramFacts facts;
    ASSERT_EQ(check(make_elf(ElfShape()), "mips", &facts), "");
    EXPECT_EQ(facts.interpreter, "/lib/ld.so.1");
    // The highest version needed, without its prefix. The shape asks for 2.2 and 2.17, and 17 is
    // above 2 as a number although "2.2" sorts after "2.17" as text.
    EXPECT_EQ(facts.glibc, "2.17");
    EXPECT_EQ(facts.libgcc, "3.0");
    EXPECT_TRUE(facts.versions_known);
}

TEST(UpdateCheck, FilesThatAreNoProgramAtAll)
{
    EXPECT_EQ(check({}), "empty");
    EXPECT_EQ(check(bytes_of("#!/bin/sh\necho hello\n")),
              "a script, not a program (the device's init script runs only ELF programs)");
    EXPECT_EQ(check(bytes_of("<html>garbage</html>")), "not a program: no ELF header");
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the E
    // would become part of \x7f. Three of the four magic bytes match here, so the last one must be
    // compared too.
    EXPECT_EQ(check(bytes_of("\x7f" "ELX")), "not a program: no ELF header");
    std::vector<unsigned char> bad = make_elf(ElfShape());
    bad[EI_CLASS] = 7;
    EXPECT_EQ(check(bad), "damaged: ELF class 7 is neither 32- nor 64-bit");
    bad = make_elf(ElfShape());
    bad[EI_DATA] = 0;
    EXPECT_EQ(check(bad), "damaged: ELF byte order 0 is neither little- nor big-endian");
}

// A program cut anywhere is refused, as a program cut by a failed copy would die on the device.
TEST(UpdateCheck, EveryTruncationIsRefusedAndTheWholeTaken)
{
    // The two shapes end differently. With sections the default file has 383 bytes, and a cut at
    // 263 or later loses nothing but section headers; without them it ends with its loadable
    // segment at 263, and that segment's size has to give the cut away.
    for (bool sections : {true, false}) {
        ElfShape shape;
        shape.sections = sections;
        std::vector<unsigned char> whole = make_elf(shape);
        ASSERT_EQ(check(whole), "");
        for (size_t n = 0; n < whole.size(); n++) {
            std::vector<unsigned char> cut(whole.begin(), whole.begin() + static_cast<long>(n));
            std::string why = check(cut);
            // Zero bytes have a reason of their own; any other length must give one that starts
            // with "truncated", whichever part is found missing first.
            EXPECT_TRUE(n == 0 ? why == "empty" : why.rfind("truncated", 0) == 0)
                << n << " of " << whole.size() << " bytes: '" << why << "'";
        }
    }
    std::vector<unsigned char> x86 = make_elf([] {
        ElfShape s;
        s.cls = ELFCLASS64, s.machine = EM_X86_64, s.flags = 0, s.interp = "/lib64/ld-linux-x86-64.so.2";
        return s;
    }());
    ASSERT_EQ(check(x86, "x86-64"), "");
    // Past the identification bytes, a 64-bit header needs its 64.
    for (size_t n = 4; n < 64; n++)
        EXPECT_EQ(check(std::vector<unsigned char>(x86.begin(), x86.begin() + static_cast<long>(n)), "x86-64"),
                  (n < EI_NIDENT ? "truncated or damaged: its ELF header would end at byte 16, the file has "
                                 : "truncated or damaged: its ELF header would end at byte 64, the file has ") +
                      std::to_string(n));
}

// Fields a hostile file sets to point anywhere: each is refused by name, nothing is read outside
// the file (the sanitizer builds run this too) and nothing large is allocated.
TEST(UpdateCheck, HostileFieldsAreRefusedNotFollowed)
{
    ElfLayout at;
    // The offsets used below are those of a 32-bit little-endian file, which is what the default
    // shape gives.
    const std::vector<unsigned char> good = make_elf(ElfShape(), &at);
    ASSERT_EQ(check(good), "");
    struct Damage {
        const char *what;
        // The field to overwrite: its offset in the file, its length in bytes, and the value to
        // put there.
        size_t off;
        int len;
        uint64_t value;
        const char *why_starts;
    };
    // A 32-bit program header has 32 bytes and a section header 40, so these are the second
    // program header and the third section header.
    const size_t ph_interp = at.phoff, ph_load = at.phoff + 32, sh = at.shoff, sh_verneed = at.shoff + 80;
    // Some values aim at 32-bit overflow. The segment "at the very end" starts at 0xffffff00 and
    // is 263 (0x107) bytes long: the sum is 0x100000007, which cut to 32 bits is 7 and would seem
    // to lie inside the file. Range checks must therefore add in a wider type or compare by
    // subtraction.
    const Damage damages[] = {
        {"program headers far away", 28, 4, 0xfffffff0, "truncated or damaged: its program headers"},
        {"as many program headers as the field holds", 44, 2, 0xfffe, "truncated or damaged: its program headers"},
        {"the extended count", 44, 2, PN_XNUM, "damaged: more program headers than a program has"},
        {"no program headers", 44, 2, 0, "no program headers"},
        {"program headers of another size", 42, 2, 33, "damaged: program headers of 33 bytes"},
        {"a loadable segment past the end", ph_load + 16, 4, 0xffffffff, "truncated or damaged: its loadable segment 1"},
        {"a loadable segment at the very end", ph_load + 4, 4, 0xffffff00, "truncated or damaged: its loadable segment 1"},
        {"no loadable segment", ph_load, 4, PT_NOTE, "no loadable segments"},
        {"an interpreter name past the end", ph_interp + 4, 4, 0xfffffff0, "truncated or damaged: its interpreter name"},
        {"a huge interpreter name", ph_interp + 16, 4, 0x7fffffff, "damaged: an interpreter name of 2147483647 bytes"},
        {"an interpreter name without its end", ph_interp + 16, 4, 12, "damaged: its interpreter name is not a string"},
        {"section headers far away", 32, 4, 0xffffff00, "truncated or damaged: its section headers"},
        {"section headers of another size", 46, 2, 41, "damaged: section headers of 41 bytes"},
        {"a section past the end", sh + 40 + 20, 4, 0xfffffff0, "truncated or damaged: its section 1"},
        {"version needs without strings", sh_verneed + 24, 4, 9, "damaged: its version needs have no string table"},
        {"a next name jumping out", at.verneed + 16 + 12, 4, 0xfff0,
         "damaged: its version needs (.gnu.version_r) run outside their section"},
        {"a version entry jumping out", at.verneed + 12, 4, 0xfffffff0,
         "damaged: its version needs (.gnu.version_r) run outside their section"},
        {"names jumping out", at.verneed + 8, 4, 0x7ffffff0,
         "damaged: its version needs (.gnu.version_r) run outside their section"},
        {"a library name outside the strings", at.verneed + 4, 4, 0xffffff,
         "damaged: a library name of its version needs lies outside the string table"},
        {"a version name outside the strings", at.verneed + 16 + 8, 4, 0xffff,
         "damaged: a version name of its version needs lies outside the string table"},
    };
    for (const Damage &d : damages) {
        // A fresh copy for each row, so that the reason comes from one damaged field alone.
        std::vector<unsigned char> bad = good;
        for (int i = 0; i < d.len; i++)
            bad[d.off + i] = static_cast<unsigned char>(d.value >> (8 * i));
        std::string why = check(bad);
        EXPECT_EQ(why.rfind(d.why_starts, 0), 0u) << d.what << ": '" << why << "'";
    }
    // Strings that do not end inside their table: the string table cut to its first byte.
    std::vector<unsigned char> bad = good;
    // The size field of the string table's header becomes 3, which leaves the leading NUL and
    // "li". The library name at offset 1 then starts inside the table but has no end there, so
    // checking the start alone is not enough.
    bad[sh + 40 + 20] = 3;
    bad[sh + 40 + 21] = bad[sh + 40 + 22] = bad[sh + 40 + 23] = 0;
    EXPECT_EQ(check(bad), "damaged: a library name of its version needs lies outside the string table");
}

TEST(UpdateCheck, ProgramsAsTheCompilersMakeThem)
{
    // The path comes from the build. The expectations need that program to be an x86-64 one,
    // linked dynamically against glibc.
    std::vector<unsigned char> host = file_bytes(HOST_PROGRAM_PATH);
    EXPECT_EQ(check(host, "mips"), "an x86-64 program, the device needs MIPS32 little-endian");
    ProgramFacts facts;
    EXPECT_EQ(check(host, "x86-64", &facts), "");
    EXPECT_EQ(facts.interpreter, "/lib64/ld-linux-x86-64.so.2");
    EXPECT_TRUE(facts.versions_known);
    EXPECT_FALSE(facts.glibc.empty());
    // The last byte belongs to the section headers: a cut copy is refused.
    host.pop_back();
    EXPECT_EQ(check(host, "x86-64").rfind("truncated", 0), 0u);
#ifdef BOARD_PROGRAM_PATH
    std::vector<unsigned char> board = file_bytes(BOARD_PROGRAM_PATH);
    EXPECT_EQ(check(board, "mips", &facts), "");
    EXPECT_EQ(facts.interpreter, "/lib/ld.so.1");
    EXPECT_TRUE(facts.versions_known);
    EXPECT_FALSE(facts.glibc.empty());
    EXPECT_EQ(check(board, "x86-64"), "a MIPS32 little-endian program, the device needs x86-64");
    // Tries every shorter length of a real program and asks just for some reason, as its layout,
    // unlike that of the crafted files, is up to the linker.
    for (size_t n = 0; n < board.size(); n++) {
        std::string why = check(std::vector<unsigned char>(board.begin(), board.begin() + static_cast<long>(n)));
        EXPECT_FALSE(why.empty()) << "a cut copy of " << n << " bytes was taken";
    }
#else
    // The host's half has already run at this point, and its failures still count; the skip
    // reports that the board's half did not.
    GTEST_SKIP() << "no mipsel-linux-gnu-gcc: the board's program is not built";
#endif
}

TEST(UpdateFile, OnlyRegularFilesOfASaneSize)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<unsigned char> data;
    std::string err;
    EXPECT_EQ(update_read_file(dir.path() + "/missing", &data, &err), -1);
    EXPECT_EQ(err, dir.path() + "/missing: No such file or directory");
    EXPECT_EQ(update_read_file(dir.path(), &data, &err), -1);
    EXPECT_EQ(err, dir.path() + ": a folder, not an update");
    std::string empty = dir.path() + "/empty";
    // Opening with O_CREAT makes the file and closing it at once leaves it empty. Zero bytes are
    // within the size limit, so this refusal needs a check of its own.
    close(open(empty.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_EQ(update_read_file(empty, &data, &err), -1);
    EXPECT_EQ(err, empty + ": empty");
    // A sparse file just past the limit costs no disk and is refused before it is read.
    std::string big = dir.path() + "/big";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kUpdateFileMax) + 1), 0);
    close(fd);
    EXPECT_EQ(update_read_file(big, &data, &err), -1);
    EXPECT_EQ(err, big + ": 16777217 bytes, more than the 16 MiB an update may have");
    // data is shared by the calls above, so this shows that none of the refused files left bytes
    // in it.
    EXPECT_TRUE(data.empty());
    // Opened without O_TRUNC and shortened by one byte to exactly 16777216: the limit itself is
    // still allowed.
    fd = open(big.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kUpdateFileMax)), 0);
    close(fd);
    EXPECT_EQ(update_read_file(big, &data, &err), 0) << err;
    EXPECT_EQ(data.size(), kUpdateFileMax);
}

TEST(UpdateParts, ConsecutiveAndEachOneUpload)
{
    ASSERT_LE(kUpdatePartMax, size_t(101888)) << "a part must fit one payload block";
    // The sizes sit on and around the part boundary, where rounding goes wrong first, and end with
    // the largest file an update may be.
    for (size_t total : {size_t(1), kUpdatePartMax - 1, kUpdatePartMax, kUpdatePartMax + 1, 3 * kUpdatePartMax,
                         size_t(577400), kUpdateFileMax}) {
        std::vector<UpdatePart> parts = update_parts(total);
        // Division rounded up: with parts of 98304 bytes, a total of 98305 gives (98305 + 98303) /
        // 98304 = 2, the second part holding one byte.
        ASSERT_EQ(parts.size(), (total + kUpdatePartMax - 1) / kUpdatePartMax) << total;
        size_t next = 0;
        for (size_t i = 0; i < parts.size(); i++) {
            char name[32];
            snprintf(name, sizeof name, "part.%03zu", i);
            EXPECT_EQ(parts[i].name, name);
            EXPECT_EQ(parts[i].offset, next);
            EXPECT_GT(parts[i].size, 0u);
            // A short part is allowed in the last place only. With the running offset checked
            // above, this rules out gaps and overlaps.
            EXPECT_TRUE(parts[i].size == kUpdatePartMax || i + 1 == parts.size()) << total << " part " << i;
            next += parts[i].size;
        }
        EXPECT_EQ(next, total);
    }
    EXPECT_TRUE(update_parts(0).empty());
    // 16777216 bytes make 170 full parts and one of 65536, numbered from 0, so the last is 170 and
    // three digits are enough for the largest update.
    EXPECT_EQ(update_parts(kUpdateFileMax).back().name, "part.170");
}

TEST(UpdateManifest, TheTextTheInitScriptReads)
{
    const std::string abc = "abc";
    // The digest of "abc" is a published SHA-256 test value, so this checks sha256_hex on its own
    // before the result goes into the manifest.
    const std::string digest = sha256_hex(reinterpret_cast<const unsigned char *>(abc.data()), abc.size());
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two full parts and a rest of 5 bytes: 2 * 98304 + 5 = 196613. The digest need not belong to
    // a file of that size, because update_manifest is handed the size, digest and parts but no
    // file data.
    const size_t total = 2 * kUpdatePartMax + 5;
    EXPECT_EQ(update_manifest(total, digest, update_parts(total)),
              "lcd-update 1\n"
              "size 196613\n"
              "sha256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
              "part part.000 98304\n"
              "part part.001 98304\n"
              "part part.002 5\n");
}

}  // namespace
