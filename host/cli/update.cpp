#include "cli/update.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#include "base/file_read.h"
#include "base/outside_text.h"
#include "libc_floor_settings.h"
#include "device/link.h"
#include "pictures/screen_jpeg.h"

namespace {

// A MIPS32 Release 6 core drops instructions of the releases before it, and a Release 2 core
// does not know Release 6's: the board's core runs MIPS I, II, MIPS32 and MIPS32r2 code.
constexpr uint32_t kMipsArch32r6 = 0x90000000;

// The file's bytes read in its own class and byte order, every read bounded by the file.
struct ElfBytes {
    // Borrowed, not owned: the file's buffer must outlive this reader.
    const unsigned char *p;
    size_t len;
    bool is64;
    bool msb;

    // Compares by subtraction because off + n could wrap around for huge values taken from the
    // file. With len 100, off 90 and n 20 the test is 20 <= 10, so false; off equal to len passes
    // only with n 0.
    bool has(uint64_t off, uint64_t n) const { return off <= len && n <= len - off; }
    // A field of n bytes at off; the caller has checked that the file holds it.
    uint64_t get(uint64_t off, int n) const
    {
        uint64_t v = 0;
        // Byte i of the result has weight 8 * i bits, so a big-endian field is read from its last
        // byte back. The bytes 00 08 give 8 when msb is set and 0x0800 when it is not.
        for (int i = 0; i < n; i++)
            v |= uint64_t(p[off + (msb ? n - 1 - i : i)]) << (8 * i);
        return v;
    }
    // Addresses, offsets and sizes: 4 bytes in a 32-bit file, 8 in a 64-bit one.
    int word() const { return is64 ? 8 : 4; }
};

// The identification bytes, alike in both classes.
constexpr int kIdentLen = EI_NIDENT;

// "an x86-64", "a MIPS32 big-endian": what a person calls the machine a file is built for.
std::string machine_phrase(uint16_t machine, bool is64, bool msb)
{
    std::string order = msb ? "big-endian" : "little-endian";
    switch (machine) {
    case EM_MIPS:
        return std::string(is64 ? "a MIPS64 " : "a MIPS32 ") + order;
    case EM_X86_64:
        // The x86-64 machine number in a 32-bit class file marks the x32 ABI, so the class has to
        // be looked at as well.
        return is64 ? "an x86-64" : "an x32 (x86-64, 32-bit)";
    case EM_386:
        return "an x86 (32-bit)";
    case EM_ARM:
        return "a 32-bit ARM";
    case EM_AARCH64:
        return "a 64-bit ARM";
    case EM_RISCV:
        return is64 ? "a 64-bit RISC-V" : "a 32-bit RISC-V";
    case EM_PPC:
        return "a 32-bit PowerPC";
    case EM_PPC64:
        return "a 64-bit PowerPC";
    default:
        // Machines without a name here are still described by class, order and number, for example
        // "a 64-bit big-endian (ELF machine 22)".
        return "a " + std::string(is64 ? "64" : "32") + "-bit " + order + " (ELF machine " +
               std::to_string(machine) + ")";
    }
}

std::string truncated(const std::string &what, uint64_t end, size_t len)
{
    return "truncated or damaged: its " + what + " would end at byte " + std::to_string(end) +
           ", the file has " + std::to_string(len);
}

// "2.34" against "2.17": <0, 0, >0 as numbers component by component (a missing one is 0).
int compare_versions(const std::string &a, const std::string &b)
{
    // Text order would put "2.4" after "2.17"; here the first components tie at 2 and then 4 < 17
    // gives -1. Both strings must hold only digits and dots, since every other character would be
    // taken for a digit; split_version ensures that for names read from a file.
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        unsigned long x = 0, y = 0;
        while (i < a.size() && a[i] != '.')
            x = x * 10 + static_cast<unsigned long>(a[i++] - '0');
        while (j < b.size() && b[j] != '.')
            y = y * 10 + static_cast<unsigned long>(b[j++] - '0');
        if (x != y)
            return x < y ? -1 : 1;
        // Steps over the dot, but never past the end. A string that has run out stays at its end
        // and yields 0 for each further component, so "2.17" and "2.17.0" compare equal.
        i += i < a.size();
        j += j < b.size();
    }
    return 0;
}

// Splits "GLIBC_2.17" into "GLIBC" and "2.17". False for names without a numbered version
// ("GLIBC_PRIVATE").
bool split_version(const std::string &name, std::string *lib, std::string *ver)
{
    // The last underscore separates the two, so a library name may hold underscores itself. A name
    // with nothing before or nothing after it is refused.
    size_t u = name.rfind('_');
    if (u == std::string::npos || u == 0 || u + 1 == name.size())
        return false;
    std::string v = name.substr(u + 1);
    // True while the last character seen is a digit. A dot needs a digit before it, which refuses
    // ".2" and "2..3"; the test after the loop refuses a trailing dot as in "2.".
    bool digit_before = false;
    for (char c : v) {
        if (c >= '0' && c <= '9')
            digit_before = true;
        else if (c == '.' && digit_before)
            digit_before = false;
        else
            return false;
    }
    if (!digit_before || v.size() > 32)
        return false;
    *lib = name.substr(0, u);
    *ver = v;
    // The outputs are written only on this path; after false they keep their old values.
    return true;
}

std::string hex(uint64_t v)
{
    char s[24];
    snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
    return s;
}

// The smallest page a kernel maps a program in: a segment's file offset and address must lie at
// the same place within one.
constexpr uint64_t kPage = 4096;

// The program headers as the kernel reads them before it maps anything: their size, every
// segment inside the file, the loadable ones in address order, apart, each aligned and with room
// in memory for its bytes, the entry point in the file's bytes of an executable one, and the
// interpreter's name a path ending in its segment's last byte. Returns "" or what is wrong, with
// the interpreter's name in facts and whether there is one in *interp_seen.
std::string read_segments(const ElfBytes &e, uint16_t machine, ProgramFacts *facts, bool *interp_seen)
{
    *interp_seen = false;
    const uint64_t phoff = e.get(e.is64 ? 32 : 28, e.word());
    const uint64_t phentsize = e.get(e.is64 ? 54 : 42, 2), phnum = e.get(e.is64 ? 56 : 44, 2);
    if (phnum == 0)
        return "no program headers: not a program the device can start";
    if (phnum == PN_XNUM)
        return "damaged: more program headers than a program has";
    if (phentsize != (e.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr)))
        return "damaged: program headers of " + std::to_string(phentsize) + " bytes";
    if (!e.has(phoff, phnum * phentsize))
        return truncated("program headers", phoff + phnum * phentsize, e.len);
    // The kernel reads them into one page and refuses more.
    if (phnum * phentsize > kPage)
        return "damaged: " + std::to_string(phnum) + " program headers (" + std::to_string(phnum * phentsize) +
               " bytes), more than the kernel reads (" + std::to_string(kPage) + " bytes)";

    uint64_t entry = e.get(24, e.word());
    // The lowest bit of a MIPS16, microMIPS or Thumb entry point names the instruction set.
    if (machine == EM_MIPS || machine == EM_ARM)
        entry &= ~uint64_t(1);
    const uint64_t top = e.is64 ? UINT64_MAX : UINT32_MAX;
    bool loads = false, entry_in_code = false;
    uint64_t prev = 0, prev_end = 0;
    for (uint64_t i = 0; i < phnum; i++) {
        const uint64_t h = phoff + i * phentsize;
        const uint64_t ptype = e.get(h, 4);
        const uint64_t off = e.get(h + (e.is64 ? 8 : 4), e.word());
        const uint64_t vaddr = e.get(h + (e.is64 ? 16 : 8), e.word());
        const uint64_t filesz = e.get(h + (e.is64 ? 32 : 16), e.word());
        const uint64_t memsz = e.get(h + (e.is64 ? 40 : 20), e.word());
        const uint64_t flags = e.get(h + (e.is64 ? 4 : 24), 4);
        if (ptype == PT_LOAD) {
            const std::string which = "loadable segment " + std::to_string(i);
            if (!e.has(off, filesz))
                return truncated(which, off + filesz, e.len);
            if (memsz < filesz)
                return "damaged: its " + which + " has " + std::to_string(filesz) + " bytes of the file for " +
                       std::to_string(memsz) + " bytes of memory";
            if (memsz > top - vaddr)
                return "damaged: its " + which + " runs past the end of the address space (from " + hex(vaddr) +
                       ", " + std::to_string(memsz) + " bytes)";
            if ((vaddr - off) % kPage != 0)
                return "damaged: its " + which + " is misaligned: file offset " + hex(off) + " and address " +
                       hex(vaddr) + " lie at different places in a " + std::to_string(kPage) + "-byte page";
            if (loads && vaddr < prev_end)
                return "damaged: its " + which + " begins at " + hex(vaddr) + ", below the end of loadable segment " +
                       std::to_string(prev) + " (" + hex(prev_end) +
                       "): loadable segments go in address order without overlapping";
            loads = true;
            prev = i;
            prev_end = vaddr + memsz;
            if ((flags & PF_X) != 0 && entry >= vaddr && entry - vaddr < filesz)
                entry_in_code = true;
        } else if (ptype == PT_INTERP && !*interp_seen) {
            // The kernel takes the first.
            *interp_seen = true;
            if (filesz < 2 || filesz > 4096)
                return "damaged: an interpreter name of " + std::to_string(filesz) + " bytes";
            if (!e.has(off, filesz))
                return truncated("interpreter name", off + filesz, e.len);
            // As the kernel reads it: a string ending in the segment's last byte, padding allowed.
            const unsigned char *name = e.p + off;
            if (name[filesz - 1] != 0 || name[0] == 0)
                return "damaged: its interpreter name is not a string";
            facts->interpreter.assign(reinterpret_cast<const char *>(name));
            if (facts->interpreter[0] != '/')
                return "damaged: its interpreter name " + outside_text(facts->interpreter) +
                       " is not a path from the root: the kernel would look for it in whatever folder the program "
                       "starts in";
        } else if (filesz != 0 && !e.has(off, filesz)) {
            return truncated("segment " + std::to_string(i) + " (type " + hex(ptype) + ")", off + filesz, e.len);
        }
    }
    if (!loads)
        return "no loadable segments: not a program the device can start";
    if (!entry_in_code)
        return "damaged: its entry point " + hex(entry) +
               " lies outside the file's bytes of its executable loadable segments: it cannot start";
    return "";
}

// Reading the version needs may take this many bytes for each byte of the file (and kReadSlack):
// an entry is 16 bytes of its own and the names it points to are shorter in any table a linker
// writes, so only tables read over and over (sections over one shared run, entries overlapping,
// names pointing into one long string) come near it.
constexpr uint64_t kReadsPerFileByte = 4;
constexpr uint64_t kReadSlack = 65536;

// The newest numbered version of each library whose versions are checked, as the version needs
// are read: no list of them is kept.
struct Newest {
    std::string ver;   // "2.17", "" when none
    std::string file;  // the library that asks for it
};
const char *const kCheckedLibs[] = {"GLIBC", "GCC", "GLIBCXX", "CXXABI"};

struct VersionReader {
    const ElfBytes &e;
    uint64_t *read;  // bytes read so far
    uint64_t left;   // bytes that may still be read
    std::map<std::string, Newest> newest;

    bool spend(uint64_t n)
    {
        if (n > left)
            return false;
        left -= n;
        *read += n;
        return true;
    }
    enum Got { kOk, kOutside, kSpent };
    // The string at off of the string table [start, start + size).
    Got string_at(uint64_t start, uint64_t size, uint64_t off, std::string_view *s)
    {
        if (off >= size)
            return kOutside;
        const uint64_t room = size - off, look = std::min(room, left);
        const unsigned char *b = e.p + start + off;
        const void *nul = memchr(b, 0, static_cast<size_t>(look));
        if (nul == nullptr) {
            spend(look);
            return look == room ? kOutside : kSpent;
        }
        const size_t n = static_cast<size_t>(static_cast<const unsigned char *>(nul) - b);
        spend(n + 1);
        *s = std::string_view(reinterpret_cast<const char *>(b), n);
        return kOk;
    }
    void note(std::string_view name, std::string_view file)
    {
        std::string lib, ver;
        if (!split_version(std::string(name), &lib, &ver))
            return;
        for (const char *checked : kCheckedLibs)
            if (lib == checked) {
                Newest &n = newest[lib];
                if (n.ver.empty() || compare_versions(ver, n.ver) > 0)
                    n = {ver, std::string(file)};
            }
    }
};

// Reads the section headers: every section that holds bytes must lie inside the file, and the
// version needs (.gnu.version_r) are read, each table once however many sections name it, within
// kReadsPerFileByte for the whole file. Returns "" or what is wrong; *known says whether a version
// needs table was there.
std::string read_sections(const ElfBytes &e, VersionReader *r, bool *known)
{
    *known = false;
    // The ELF header is whole by now.
    uint64_t shoff = e.get(e.is64 ? 40 : 32, e.word()), shentsize = e.get(e.is64 ? 58 : 46, 2),
             shnum = e.get(e.is64 ? 60 : 48, 2);
    // No section headers (stripped to the bone) or more than the field holds: nothing to read.
    if (shoff == 0 || shnum == 0)
        return "";
    if (shentsize != (e.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr)))
        return "damaged: section headers of " + std::to_string(shentsize) + " bytes";
    if (!e.has(shoff, shnum * shentsize))
        return truncated("section headers", shoff + shnum * shentsize, e.len);

    struct Section {
        uint64_t type, offset, size, link, info;
    };
    std::vector<Section> secs(shnum);
    for (uint64_t i = 0; i < shnum; i++) {
        uint64_t h = shoff + i * shentsize;
        Section &s = secs[i];
        s.type = e.get(h + 4, 4);
        s.offset = e.get(h + (e.is64 ? 24 : 16), e.word());
        s.size = e.get(h + (e.is64 ? 32 : 20), e.word());
        s.link = e.get(h + (e.is64 ? 40 : 24), 4);
        s.info = e.get(h + (e.is64 ? 44 : 28), 4);
        if (s.type != SHT_NOBITS && s.type != SHT_NULL && !e.has(s.offset, s.size))
            return truncated("section " + std::to_string(i), s.offset + s.size, e.len);
    }
    const std::string outside = "damaged: its version needs (.gnu.version_r) run outside their section";
    const std::string spent = "damaged: its version needs (.gnu.version_r) are read over and over: more than " +
                              std::to_string(kReadsPerFileByte) + " times the file's size";
    std::set<std::array<uint64_t, 4>> seen;
    for (const Section &vr : secs) {
        if (vr.type != SHT_GNU_verneed)
            continue;
        if (vr.link >= shnum || secs[vr.link].type != SHT_STRTAB)
            return "damaged: its version needs have no string table";
        *known = true;
        if (!seen.insert({vr.offset, vr.size, vr.link, vr.info}).second)
            continue;
        const Section &str = secs[vr.link];
        uint64_t off = vr.offset;
        const uint64_t end = vr.offset + vr.size;
        for (uint64_t n = 0; n < vr.info; n++) {
            if (off < vr.offset || off > end || end - off < 16)
                return outside;
            if (!r->spend(16))
                return spent;
            uint64_t cnt = e.get(off + 2, 2), file = e.get(off + 4, 4), aux = e.get(off + 8, 4),
                     next = e.get(off + 12, 4);
            std::string_view file_name;
            if (auto got = r->string_at(str.offset, str.size, file, &file_name); got != VersionReader::kOk)
                return got == VersionReader::kSpent
                           ? spent
                           : "damaged: a library name of its version needs lies outside the string table";
            uint64_t a = off + aux;
            for (uint64_t k = 0; k < cnt; k++) {
                if (a < vr.offset || a > end || end - a < 16)
                    return outside;
                if (!r->spend(16))
                    return spent;
                std::string_view name;
                if (auto got = r->string_at(str.offset, str.size, e.get(a + 8, 4), &name); got != VersionReader::kOk)
                    return got == VersionReader::kSpent
                               ? spent
                               : "damaged: a version name of its version needs lies outside the string table";
                r->note(name, file_name);
                uint64_t anext = e.get(a + 12, 4);
                if (anext == 0)
                    break;
                a += anext;
            }
            if (next == 0)
                break;
            off += next;
        }
    }
    return "";
}

// checks == UpdateChecks::startable leaves out what the device has: its machine and MIPS level,
// its loader, its C library.
std::string check(const unsigned char *data, size_t len, const UpdateMachine &m, UpdateChecks checks,
                  ProgramFacts *facts)
{
    const bool device = checks == UpdateChecks::all;
    static const unsigned char magic[4] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
    if (len == 0)
        return "empty";
    if (memcmp(data, magic, len < 4 ? len : 4) != 0) {
        if (len >= 2 && data[0] == '#' && data[1] == '!')
            return "a script, not a program (the device's init script runs only ELF programs)";
        return "not a program: no ELF header";
    }
    if (len < kIdentLen)
        return truncated("ELF header", kIdentLen, len);
    unsigned char cls = data[EI_CLASS], order = data[EI_DATA];
    if (cls != ELFCLASS32 && cls != ELFCLASS64)
        return "damaged: ELF class " + std::to_string(cls) + " is neither 32- nor 64-bit";
    if (order != ELFDATA2LSB && order != ELFDATA2MSB)
        return "damaged: ELF byte order " + std::to_string(order) + " is neither little- nor big-endian";
    const ElfBytes e{data, len, cls == ELFCLASS64, order == ELFDATA2MSB};
    const uint64_t ehsize = e.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (len < ehsize)
        return truncated("ELF header", ehsize, len);
    // A header of the other class or byte order, or one read in the wrong one, says another size.
    if (e.get(e.is64 ? 52 : 40, 2) != ehsize)
        return "damaged: an ELF header of " + std::to_string(e.get(e.is64 ? 52 : 40, 2)) + " bytes, a " +
               (e.is64 ? "64" : "32") + "-bit one has " + std::to_string(ehsize);

    uint16_t type = static_cast<uint16_t>(e.get(16, 2)), machine = static_cast<uint16_t>(e.get(18, 2));
    if (device && (cls != m.elf_class || order != m.byte_order || machine != m.machine))
        return machine_phrase(machine, e.is64, e.msb) + " program, the device needs " + m.description;
    if (type == ET_REL)
        return "an object file (ET_REL), not a program: link it";
    if (type == ET_CORE)
        return "a core dump, not a program";
    if (type != ET_EXEC && type != ET_DYN)
        return "ELF type " + std::to_string(type) + ", not a program";
    if (device && machine == EM_MIPS) {
        uint32_t arch = static_cast<uint32_t>(e.get(e.is64 ? 48 : 36, 4)) & EF_MIPS_ARCH;
        if (arch != EF_MIPS_ARCH_1 && arch != EF_MIPS_ARCH_2 && arch != EF_MIPS_ARCH_32 && arch != EF_MIPS_ARCH_32R2) {
            std::string level = arch == kMipsArch32r6                         ? "MIPS32r6"
                                : arch <= EF_MIPS_ARCH_64R2 || arch == 0xa0000000 ? "a 64-bit MIPS level"
                                                                                   : "an unknown MIPS level";
            char hexa[16];
            snprintf(hexa, sizeof hexa, "0x%08x", arch);
            return "built for " + level + " (e_flags architecture " + hexa +
                   "), the device's core runs MIPS32r2 and the levels before it";
        }
    }

    bool interp_seen = false;
    std::string bad = read_segments(e, machine, facts, &interp_seen);
    if (!bad.empty() || !device)
        return bad;
    if (type == ET_DYN && !interp_seen)
        return "a shared library (ET_DYN without an interpreter), not a program";
    if (interp_seen && facts->interpreter != m.interpreter)
        return "its loader is " + outside_text(facts->interpreter) + ", the device's is " + m.interpreter;

    VersionReader r{e, &facts->version_bytes_read, kReadsPerFileByte * len + kReadSlack, {}};
    bad = read_sections(e, &r, &facts->versions_known);
    if (!bad.empty())
        return bad;
    const Newest &glibc = r.newest["GLIBC"], &libgcc = r.newest["GCC"];
    facts->glibc = glibc.ver;
    facts->libgcc = libgcc.ver;
    if (m.glibc_floor != nullptr && !glibc.ver.empty() && compare_versions(glibc.ver, m.glibc_floor) > 0)
        return "needs GLIBC_" + outside_text(glibc.ver) + " (" + outside_text(glibc.file) +
               "), newer than the device's C library (GLIBC_" + m.glibc_floor + ")";
    if (m.libgcc_floor != nullptr && !libgcc.ver.empty() && compare_versions(libgcc.ver, m.libgcc_floor) > 0)
        return "needs GCC_" + outside_text(libgcc.ver) + " (" + outside_text(libgcc.file) +
               "), newer than the device's libgcc_s (GCC_" + m.libgcc_floor + ")";
    // The board's C++ library is of unknown age: its programs carry their own.
    if (m.glibc_floor != nullptr)
        for (const std::string lib : {"GLIBCXX", "CXXABI"}) {
            const Newest &n = r.newest[lib];
            if (!n.ver.empty())
                return "needs " + lib + "_" + outside_text(n.ver) + " (" + outside_text(n.file) +
                       "), a C++ library the device does not promise: link it in (-static-libstdc++)";
        }
    return "";
}

// A file's name in a message: cut only past a long path's worth.
constexpr size_t kPathTextMax = 1024;

// Sets only status and error: text and JSON fields gathered before the failure stay in the
// outcome.
void fail(Outcome *out, const std::string &why, int status = kExitFailure)
{
    out->status = status;
    out->error = why;
}

// One exchange through the session (within timeout_ms when it is above 0, else the session's
// time-out). Returns true with the reply in *reply when one is given, or false with the reason in
// *err and the kind of failure ("no device", "no reply", "hung up", "link", "status") in *failure.
bool send(Session &s, int code, const std::vector<unsigned char> &args, const std::vector<unsigned char> *payload,
          std::string *err, std::string *failure, Reply *reply = nullptr, int timeout_ms = 0)
{
    if (s.connect && s.connect(err) != 0) {
        *failure = "no device";
        return false;
    }
    Reply r;
    Session within = s;
    if (timeout_ms > 0 && timeout_ms < s.timeout_ms)
        within.timeout_ms = timeout_ms;
    within.keep_pictures = false;  // a check's picture is not what the screen is to show again
    int rc = s.transact(within, code, args, payload, &r, err);
    if (rc != kTransactOk) {
        *failure = rc == kTransactNoReply ? "no reply" : rc == kTransactHungUp ? "hung up" : "link";
        return false;
    }
    if (r.status != kStatusOk) {
        *err = "status " + std::to_string(r.status);
        *failure = "status";
        return false;
    }
    if (reply != nullptr)
        *reply = r;
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    // The steady clock does not jump when the system time is set during the wait.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

using Clock = std::chrono::steady_clock;

int ms_since(Clock::time_point t0)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

void sleep_ms(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

constexpr long kCheckDefaultS = 30;   // --check: the window over which an application on trial is tried
constexpr int kCheckEveryMs = 2000;   // a round of checks this often within it
constexpr int kConfirmWaitMs = 20000; // for the watcher to mark it good, which it does in a second or two
constexpr int kConfirmPollMs = 500;
// After a failed check an application still on trial is asked about for no longer than this from
// its first answer: its watcher keeps one that has answered for 60 s, and lcdctl's questions must
// not be what earns it that.
constexpr int kTrialAskMs = 50000;
constexpr int kAskAgainMs = 3000;
constexpr int kWaitSliceMs = 5000;

const char *trial_name(int t)
{
    return t == kTrialUnknown ? "not known" : t == kTrialConfirmed ? "confirmed" : t == kTrialOnTrial ? "on trial" : "unknown";
}

const char *outcome_name(int o)
{
    return o == kOutcomeNone        ? "none"
           : o == kOutcomeInstalled ? "installed"
           : o == kOutcomeRefused   ? "refused"
           : o == kOutcomeRolledBack ? "rolled back"
                                     : "unknown";
}

std::string short_digest(const unsigned char *d)
{
    return digest_hex(d).substr(0, 16);
}

// What the device's state says of the program sent.
enum class Verdict { unreported, confirmed, on_trial, untried, refused, rolled_back, not_installed };

Verdict verdict_of(const AppState &st, const std::string &sent)
{
    const bool told = st.outcome == kOutcomeRefused || st.outcome == kOutcomeRolledBack;
    if (!st.known || (digest_zero(st.running) && !told))
        return Verdict::unreported;
    if (digest_hex(st.running) == sent)
        return st.trial == kTrialConfirmed ? Verdict::confirmed
               : st.trial == kTrialOnTrial ? Verdict::on_trial
                                           : Verdict::untried;
    return st.outcome == kOutcomeRefused      ? Verdict::refused
           : st.outcome == kOutcomeRolledBack ? Verdict::rolled_back
                                              : Verdict::not_installed;
}

// lcdctl update after the restart: what the device says it runs, the checks of an application on
// trial, its confirmation.
struct AfterRestart {
    Session &s;
    std::string sent;         // the program's SHA-256, hex
    std::string n_parts;      // "sent 3 parts"
    int wait_ms;              // --wait
    long check_s;             // --check
    Clock::time_point back;   // when the device answered again
    Outcome *out;
};

// One exchange of 20 (or 21 with its arguments) read as the device's state. Returns false with
// the reason in *err.
bool ask(AfterRestart &u, int code, const std::vector<unsigned char> &args, AppState *st, std::string *err,
         int timeout_ms = 0)
{
    Reply r;
    std::string failure;
    if (!send(u.s, code, args, nullptr, err, &failure, &r, timeout_ms))
        return false;
    if (!parse_app_state(r.results, st)) {
        *err = "a reply too short for the state";
        return false;
    }
    return true;
}

void state_json(const AppState &st, nlohmann::json *j)
{
    if (!st.known) {
        (*j)["app_state"] = nullptr;
        return;
    }
    nlohmann::json a;
    a["running_sha256"] = digest_zero(st.running) ? nlohmann::json(nullptr) : nlohmann::json(digest_hex(st.running));
    a["good_sha256"] = digest_zero(st.good) ? nlohmann::json(nullptr) : nlohmann::json(digest_hex(st.good));
    a["trial"] = trial_name(st.trial);
    a["outcome"] = outcome_name(st.outcome);
    a["starts"] = st.starts;
    a["failed_starts"] = st.failed_starts;
    a["trial_boots"] = st.trial_boots;
    a["line"] = outside_json(st.line);
    (*j)["app_state"] = a;
}

// Ends the command with what the state says. failed is the check that failed, "" when none did:
// then an application on trial is not reported here (it is checked first).
void finish(AfterRestart &u, const AppState &st, Verdict v, const std::string &failed)
{
    Outcome *out = u.out;
    nlohmann::json &j = out->json;
    state_json(st, &j);
    const bool runs = v == Verdict::confirmed || v == Verdict::on_trial || v == Verdict::untried;
    j["installed"] = v == Verdict::unreported ? nlohmann::json(nullptr) : nlohmann::json(runs);
    j["confirmed"] = v == Verdict::unreported || v == Verdict::untried ? nlohmann::json(nullptr)
                                                                       : nlohmann::json(v == Verdict::confirmed);
    j["rolled_back"] = v == Verdict::unreported ? nlohmann::json(nullptr) : nlohmann::json(v == Verdict::rolled_back);
    if (v == Verdict::refused)
        j["refused"] = outside_json(st.line);
    if (!failed.empty())
        j["check_failed"] = failed;

    const std::string back = "update: " + u.n_parts + "; the device restarted and answers";
    const std::string lead = "update: " + u.n_parts + (failed.empty() ? "" : "; a check failed (" + failed + ")");
    const std::string line = st.line.empty() ? "the device gives no reason" : outside_text(st.line);
    const std::string running = short_digest(st.running);
    switch (v) {
    case Verdict::unreported:
        if (failed.empty())
            out->text += back + "; the device does not report which application runs\n";
        else
            fail(out, lead + "; the device answers again and does not report which application runs");
        return;
    case Verdict::confirmed:
        if (failed.empty())
            out->text += back + "\nupdate: installed and confirmed (sha256 " + running + ")\n";
        else
            fail(out, lead + "; the device runs it and has marked it good itself (sha256 " + running + ")");
        return;
    case Verdict::untried:
        if (failed.empty())
            out->text += back + "\nupdate: the device runs the program sent (sha256 " + running +
                         ") and reports no trial of it: nothing to confirm\n";
        else
            fail(out, lead + "; the device runs it and reports no trial of it");
        return;
    case Verdict::on_trial:
        fail(out, lead + "; the device still runs it on trial, not confirmed (start " + std::to_string(st.starts) +
                      ", " + std::to_string(st.failed_starts) +
                      " failed); its watcher puts the previous application back when it fails its trial");
        return;
    case Verdict::refused:
        fail(out, lead + "; refused: " + line + "; the previous application runs (sha256 " + running + ")");
        return;
    case Verdict::rolled_back:
        fail(out, lead + "; rolled back: " + line + "; the previous application runs");
        return;
    case Verdict::not_installed:
        fail(out, lead + "; not installed: the device runs sha256 " + running +
                      (st.trial == kTrialUnknown
                           ? " and reports no trial and no outcome (no watcher runs there: the simulator, for one, "
                             "keeps the parts and never runs them)"
                           : ""));
        return;
    }
}

// A check failed: says so, waits up to --wait for the device to answer again and ends with what
// it then says.
void check_failed(AfterRestart &u, const std::string &what)
{
    const std::string wait_text = std::to_string(u.wait_ms / 1000) + " s";
    const std::string said = "update: a check failed: " + what + "; waiting up to " + wait_text +
                             " for the device to answer again";
    u.out->warnings.push_back(said);
    if (u.s.warn)
        u.s.warn(said);
    auto t0 = Clock::now();
    for (;;) {
        AppState st;
        std::string err;
        int left = u.wait_ms - ms_since(t0);
        if (left > 0 && ask(u, kCmdAppState, {}, &st, &err, left)) {
            Verdict v = verdict_of(st, u.sent);
            // Still on trial: its watcher has not decided yet; asked again while that is fair.
            if (v != Verdict::on_trial || u.wait_ms - ms_since(t0) <= kAskAgainMs ||
                ms_since(u.back) + kAskAgainMs >= kTrialAskMs) {
                finish(u, st, v, what);
                return;
            }
            sleep_ms(kAskAgainMs);
            continue;
        }
        left = u.wait_ms - ms_since(t0);
        if (left <= 0) {
            fail(u.out, "update: " + u.n_parts + "; a check failed (" + what + "); the device did not answer again within " +
                            wait_text);
            u.out->json["check_failed"] = what;
            u.out->json["failure"] = "no reply";
            u.out->json["installed"] = nullptr;
            return;
        }
        std::string ignored;
        if (u.s.wait_restart)
            u.s.wait_restart(std::min(left, kWaitSliceMs), &ignored);
        sleep_ms(std::min(left - 1, 200));
    }
}

// A round of checks: an identity, a picture shown, the state. Returns "" with *st the state, or
// what failed.
std::string check_round(AfterRestart &u, const std::vector<unsigned char> &picture, AppState *st)
{
    Reply r;
    std::string err, failure;
    if (!send(u.s, kCmdVersion, {}, nullptr, &err, &failure, &r))
        return "the version query: " + err;
    if (reply_text(r).empty())
        return "the version query: no identity in the reply";
    if (!send(u.s, kCmdShowImage, image_args(static_cast<int32_t>(picture.size())), &picture, &err, &failure))
        return "the picture: " + err;
    if (!ask(u, kCmdAppState, {}, st, &err))
        return "the state query: " + err;
    return "";
}

// The application sent runs on trial: checks it over the window, confirms it and waits for the
// device to mark it good.
void check_and_confirm(AfterRestart &u, AppState st)
{
    const std::vector<unsigned char> picture = check_picture_jpeg();
    if (picture.empty()) {
        fail(u.out, "update: " + u.n_parts + "; the device runs it on trial, but lcdctl could not make its check picture");
        return;
    }
    const uint32_t starts = st.starts;
    const long window_ms = u.check_s * 1000;
    auto t0 = Clock::now();
    int rounds = 0;
    auto at = [&] { return "after " + std::to_string(ms_since(t0) / 1000) + " s: "; };
    for (;;) {
        std::string bad = check_round(u, picture, &st);
        if (!bad.empty()) {
            check_failed(u, at() + bad);
            return;
        }
        Verdict v = verdict_of(st, u.sent);
        if (v == Verdict::unreported) {
            check_failed(u, at() + "the state query: the device no longer reports its state");
            return;
        }
        if (v != Verdict::on_trial && v != Verdict::confirmed) {
            finish(u, st, v, "");  // the watcher put another application in its place meanwhile
            return;
        }
        if (st.starts != starts) {
            check_failed(u, at() + "the application started again (start " + std::to_string(st.starts) + ", was " +
                                std::to_string(starts) + ")");
            return;
        }
        rounds++;
        int left = static_cast<int>(window_ms) - ms_since(t0);
        if (left <= 0)
            break;
        if (u.s.progress)
            u.s.progress("update: checking the new application, " + std::to_string(ms_since(t0) / 1000) + " of " +
                         std::to_string(u.check_s) + " s ");
        sleep_ms(std::min(left, kCheckEveryMs));
    }
    const long checked_s = (ms_since(t0) + 500) / 1000;
    u.out->json["checked_seconds"] = checked_s;
    u.out->json["check_rounds"] = rounds;

    std::string err;
    if (!ask(u, kCmdConfirmApp, confirm_app_args(u.sent), &st, &err)) {
        check_failed(u, "the confirmation: " + err);
        return;
    }
    auto c0 = Clock::now();
    for (;;) {
        Verdict v = verdict_of(st, u.sent);
        if (v == Verdict::confirmed) {
            state_json(st, &u.out->json);
            u.out->json["installed"] = true;
            u.out->json["confirmed"] = true;
            u.out->json["rolled_back"] = false;
            u.out->text += "update: " + u.n_parts + "; the device restarted and answers\n"
                           "update: installed and confirmed after " + std::to_string(checked_s) +
                           " s of checks (sha256 " + short_digest(st.running) + ")\n";
            return;
        }
        if (v != Verdict::on_trial) {
            finish(u, st, v, "");
            return;
        }
        if (ms_since(c0) >= kConfirmWaitMs) {
            state_json(st, &u.out->json);
            u.out->json["installed"] = true;
            u.out->json["confirmed"] = false;
            u.out->json["rolled_back"] = false;
            fail(u.out, "update: " + u.n_parts + "; checked it for " + std::to_string(checked_s) +
                            " s and confirmed it, but the device still reports it on trial " +
                            std::to_string(kConfirmWaitMs / 1000) + " s later");
            return;
        }
        sleep_ms(kConfirmPollMs);
        if (!ask(u, kCmdAppState, {}, &st, &err)) {
            check_failed(u, "the state query after the confirmation: " + err);
            return;
        }
    }
}

}  // namespace

const std::vector<UpdateMachine> &update_machines()
{
    // Built once on first use and kept until the program ends, so pointers that
    // find_update_machine returns into it stay valid.
    static const std::vector<UpdateMachine> kinds = {
        {"mips", "MIPS32 little-endian", ELFCLASS32, ELFDATA2LSB, EM_MIPS, "/lib/ld.so.1", BOARD_GLIBC_FLOOR,
         BOARD_LIBGCC_FLOOR},
        // The emulated board and generic Linux boards: their C library is whatever their system
        // has, so no floor is checked.
        {"x86-64", "x86-64", ELFCLASS64, ELFDATA2LSB, EM_X86_64, "/lib64/ld-linux-x86-64.so.2", nullptr, nullptr},
    };
    return kinds;
}

const UpdateMachine *find_update_machine(const std::string &name)
{
    for (const UpdateMachine &m : update_machines())
        if (name == m.name)
            return &m;
    return nullptr;
}

int update_check_program(const unsigned char *data, size_t len, const UpdateMachine &m, ProgramFacts *facts,
                         std::string *why, UpdateChecks checks)
{
    *facts = ProgramFacts();
    *why = check(data, len, m, checks, facts);
    return why->empty() ? 0 : -1;
}

int update_read_file(const std::string &path, std::vector<unsigned char> *data, std::string *err)
{
    static const FileKind update_file = {"an update", kUpdateFileMax};
    if (read_whole_file(path, update_file, data, err) != 0)
        return -1;
    // Zero bytes are an error here, so callers that get 0 back have at least one byte and
    // update_parts gives them at least one part.
    if (data->empty()) {
        *err = path + ": empty";
        return -1;
    }
    return 0;
}

std::vector<UpdatePart> update_parts(size_t total)
{
    std::vector<UpdatePart> parts;
    // 200000 bytes give parts of 98304, 98304 and 3392 bytes, at offsets 0, 98304 and 196608.
    for (size_t off = 0; off < total; off += kUpdatePartMax) {
        char name[32];
        // Three digits are enough: a file of kUpdateFileMax bytes makes 171 parts, the last being
        // part.170.
        snprintf(name, sizeof name, "part.%03zu", parts.size());
        parts.push_back({name, off, total - off < kUpdatePartMax ? total - off : kUpdatePartMax});
    }
    return parts;
}

std::string sha256_hex(const unsigned char *data, size_t len)
{
    unsigned char sum[32];
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    // The final 0 selects SHA-256; 1 would give SHA-224. The two branches differ only in the name
    // Mbed TLS uses for the call.
    mbedtls_sha256(data, len, sum, 0);
#else
    mbedtls_sha256_ret(data, len, sum, 0);
#endif
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : sum) {
        // The high half of the byte goes first, so 0x2f becomes "2f".
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string update_manifest(size_t total, const std::string &sha256, const std::vector<UpdatePart> &parts)
{
    // Every line ends in a newline, the last one too. A part's line reads like "part part.000
    // 98304", in the same order as the list.
    std::string t = "lcd-update 1\nsize " + std::to_string(total) + "\nsha256 " + sha256 + "\n";
    for (const UpdatePart &p : parts)
        t += "part " + p.name + " " + std::to_string(p.size) + "\n";
    return t;
}

void run_update(Session &s, const CommandArgs &a, Outcome *out)
{
    const UpdateMachine *m = find_update_machine(a.machine.empty() ? "mips" : a.machine);
    if (m == nullptr) {
        fail(out, "update: --machine " + a.machine + " is not one lcdctl knows", kExitUsage);
        return;
    }
    std::vector<unsigned char> program;
    std::string err;
    if (update_read_file(a.path, &program, &err) != 0) {
        fail(out, "update: " + outside_text(err, kPathTextMax));
        return;
    }
    const std::string path = outside_text(a.path, kPathTextMax);
    out->json["file"] = outside_json(a.path);
    out->json["bytes"] = program.size();
    out->json["machine"] = m->name;
    out->json["checked"] = !a.force;
    ProgramFacts facts;
    if (update_check_program(program.data(), program.size(), *m, &facts, &err,
                             a.force ? UpdateChecks::startable : UpdateChecks::all) != 0) {
        fail(out, "update: " + path + ": " + err);
        out->json["refused"] = err;
        return;
    }
    const std::string digest = sha256_hex(program.data(), program.size());
    const std::vector<UpdatePart> parts = update_parts(program.size());
    const std::string manifest = update_manifest(program.size(), digest, parts);
    out->json["sha256"] = digest;
    out->json["parts"] = parts.size();
    out->json["staging"] = kUpdateStagingDir;

    // What the program was found to be, before anything is sent.
    std::string what = "update: " + path + ": " + std::to_string(program.size()) + " bytes, sha256 " + digest;
    if (a.force) {
        what += " (not checked against the device: --force)";
    } else {
        what += ", " + std::string(m->description) + " program";
        if (!facts.interpreter.empty())
            what += " for " + outside_text(facts.interpreter);
        else
            what += ", linked statically";
        if (!facts.glibc.empty())
            what += ", needs GLIBC_" + facts.glibc;
        if (!facts.libgcc.empty())
            what += ", GCC_" + facts.libgcc;
        if (m->glibc_floor == nullptr)
            what += " (the C library is not checked for " + std::string(m->name) + ")";
        else if (!facts.versions_known && !facts.interpreter.empty())
            what += " (no version table: the C library is not checked)";
    }
    out->text = what + "\n";

    // SIGINT or SIGTERM ends the update between two exchanges, never in the middle of one.
    std::optional<LinkSoftStop> soft_stop;
    soft_stop.emplace();
    auto stopped = [&](const std::string &when) {
        int sig = link_stop_signal();
        if (sig == 0)
            return false;
        const char *name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        fail(out, "update: stopped by " + std::string(name) + " " + when);
        out->json["failure"] = "stopped";
        out->json["stopped_by"] = name;
        return true;
    };
    const std::string not_whole = "; the device keeps no whole program (its manifest is empty)";
    // An empty manifest first: a set an earlier update left behind is no longer whole.
    std::string failure;
    auto upload = [&](const std::string &name, const std::vector<unsigned char> &data) {
        std::string remote = kUpdateStagingDir + name;
        if (send(s, kCmdUpload, upload_args(remote, static_cast<int32_t>(data.size())), &data, &err, &failure))
            return true;
        fail(out, failure == "no device" ? err : "update: " + remote + ": " + err);
        out->json["failure"] = failure;
        return false;
    };
    if (!upload("manifest", {}))
        return;
    size_t sent = 0;
    for (const UpdatePart &p : parts) {
        if (stopped("after " + std::to_string(sent) + " of " + std::to_string(parts.size()) + " parts" + not_whole)) {
            out->json["parts_sent"] = sent;
            return;
        }
        std::vector<unsigned char> bytes(program.begin() + static_cast<long>(p.offset),
                                         program.begin() + static_cast<long>(p.offset + p.size));
        if (!upload(p.name, bytes)) {
            out->json["parts_sent"] = sent;
            return;
        }
        sent++;
        if (s.progress)
            s.progress("update: part " + std::to_string(sent) + " of " + std::to_string(parts.size()) + " sent ");
    }
    out->json["parts_sent"] = sent;
    if (stopped("after all " + std::to_string(sent) + " parts, before the manifest" + not_whole) ||
        !upload("manifest", std::vector<unsigned char>(manifest.begin(), manifest.end())))
        return;

    // The device may go down before it answers its reboot: no reply is what a restart looks like.
    const std::string n_parts = "sent " + std::to_string(parts.size()) + (parts.size() == 1 ? " part" : " parts");
    if (stopped("before the restart: " + n_parts + "; the device installs the program at its next start"))
        return;
    // From here a signal ends lcdctl as for any command: at once, or once a probe is answered.
    soft_stop.reset();
    if (!send(s, kCmdReboot, {}, nullptr, &err, &failure) && failure != "no reply" && failure != "hung up") {
        fail(out, "update: " + n_parts + ", but the reboot was not sent: " + err);
        out->json["failure"] = failure;
        return;
    }
    if (!s.wait_restart) {
        out->text += "update: " + n_parts + "; the device was asked to restart\n";
        out->json["restarted"] = nullptr;
        return;
    }
    const long wait_s = a.wait_seconds > 0 ? a.wait_seconds : 120;
    auto t0 = std::chrono::steady_clock::now();
    if (s.wait_restart(static_cast<int>(wait_s) * 1000, &err) != 0) {
        fail(out, "update: " + n_parts + " and asked the device to restart, but " + err);
        out->json["failure"] = "no reply";
        out->json["restarted"] = false;
        return;
    }
    out->json["restarted"] = true;
    out->json["back_after_seconds"] = seconds_since(t0);
    AfterRestart u{s, digest, n_parts, static_cast<int>(wait_s) * 1000,
                   a.check_seconds >= 0 ? a.check_seconds : kCheckDefaultS, Clock::now(), out};
    AppState st;
    if (!ask(u, kCmdAppState, {}, &st, &err)) {
        check_failed(u, "the state query after the restart: " + err);
        return;
    }
    Verdict v = verdict_of(st, digest);
    if (v == Verdict::on_trial)
        check_and_confirm(u, st);
    else
        finish(u, st, v, "");
}
