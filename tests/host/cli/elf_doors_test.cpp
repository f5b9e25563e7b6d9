// lcdctl update against programs that cannot start, built here from bytes for both kinds of
// board (32-bit little-endian MIPS and x86-64): one table of doors (the entry point, the
// segments, the program headers, the interpreter's name, mixed classes and byte orders) with
// their neighbours that must still be taken, each tried with all the checks and with only those
// --force keeps; and version needs tables made to be read over and over, read in work bounded by
// the file's size.
#include "cli/update.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <map>

namespace {

// vaddr goes into both the virtual and the physical address field; the alignment field has no
// member here and stays zero.
struct Seg {
    uint32_t type, flags;
    uint64_t off, vaddr, filesz, memsz;
};

// A program as its fields say, written out by bytes().
struct Elf {
    // is64 and msb choose how the fields are laid out; ident_class and ident_order change only the
    // two identification bytes. Setting one of those alone gives a header that claims a class or
    // byte order the rest does not follow.
    bool is64 = false, msb = false;
    unsigned char ident_class = 0, ident_order = 0;  // 0: as is64 and msb say
    uint16_t type = ET_EXEC, machine = EM_MIPS;
    uint32_t flags = EF_MIPS_ARCH_32R2;
    uint64_t entry = 0, phoff = 0;  // phoff 0: right after the ELF header
    // The count the ELF header states, whatever number of entries is written. A row that states
    // 128 of the 32-byte headers with four in segs leaves the other 124 as zero bytes, which read
    // as PT_NULL.
    long phnum = -1;                // -1: segs.size()
    // Goes into the ELF header only: the entries are still written 32 or 56 bytes apart, so
    // another value makes the header disagree with its table.
    long phentsize = -1;            // -1: the class's
    std::vector<Seg> segs;
    std::map<uint64_t, std::string> at;  // bytes written at offsets
    // 10240 bytes, which is where the data segment of program_for() ends: 0x2000 + 0x800.
    size_t size = 0x2800;
    // Version needs (library, version) in a table with its section headers after size.
    std::vector<std::pair<std::string, std::string>> needs;

    // Writes the low n bytes of v, n at most 8, in the file's byte order. With n 2 and v 0x1234
    // the bytes are 34 12, or 12 34 when msb is set. The file grows, filled with zeros, when off
    // is at or past its end; add_needs() appends that way.
    void put(std::vector<unsigned char> *b, uint64_t off, int n, uint64_t v) const
    {
        if (b->size() < off + n)
            b->resize(off + n);
        for (int i = 0; i < n; i++)
            (*b)[off + (msb ? n - 1 - i : i)] = static_cast<unsigned char>(v >> (8 * i));
    }
    void word(std::vector<unsigned char> *b, uint64_t off, uint64_t v) const { put(b, off, is64 ? 8 : 4, v); }

    std::vector<unsigned char> bytes() const
    {
        std::vector<unsigned char> b(size, 0);
        const uint64_t ehsize = is64 ? 64 : 52, phsize = phentsize >= 0 ? phentsize : is64 ? 56 : 32;
        const unsigned char cls = ident_class ? ident_class : is64 ? ELFCLASS64 : ELFCLASS32,
                            order = ident_order ? ident_order : msb ? ELFDATA2MSB : ELFDATA2LSB;
        const unsigned char ident[] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, cls, order, EV_CURRENT};
        std::copy(ident, ident + sizeof ident, b.begin());
        const uint64_t ph = phoff ? phoff : ehsize;
        put(&b, 16, 2, type);
        put(&b, 18, 2, machine);
        put(&b, 20, 4, EV_CURRENT);
        word(&b, 24, entry);
        word(&b, is64 ? 32 : 28, ph);
        put(&b, is64 ? 48 : 36, 4, flags);
        put(&b, is64 ? 52 : 40, 2, ehsize);
        put(&b, is64 ? 54 : 42, 2, phsize);
        put(&b, is64 ? 56 : 44, 2, phnum >= 0 ? static_cast<uint64_t>(phnum) : segs.size());
        put(&b, is64 ? 58 : 46, 2, is64 ? 64 : 40);
        for (size_t i = 0; i < segs.size(); i++) {
            const Seg &s = segs[i];
            const uint64_t h = ph + i * (is64 ? 56 : 32);
            put(&b, h, 4, s.type);
            // The flags are the second field of a 64-bit program header but come after memsz in a
            // 32-bit one. At the wrong one of the two places they would overwrite the offset or
            // half of an address.
            put(&b, h + (is64 ? 4 : 24), 4, s.flags);
            word(&b, h + (is64 ? 8 : 4), s.off);
            word(&b, h + (is64 ? 16 : 8), s.vaddr);
            word(&b, h + (is64 ? 24 : 12), s.vaddr);
            word(&b, h + (is64 ? 32 : 16), s.filesz);
            word(&b, h + (is64 ? 40 : 20), s.memsz);
        }
        for (const auto &[off, s] : at)
            for (size_t i = 0; i < s.size(); i++)
                put(&b, off + i, 1, static_cast<unsigned char>(s[i]));
        // Last, because the table goes after everything written so far; add_needs() then fills in
        // where the section headers are and how many.
        if (!needs.empty())
            add_needs(&b);
        return b;
    }

    // A string table, one Verneed per library with its Vernaux entries, then the section headers
    // (null, .dynstr, .gnu.version_r).
    void add_needs(std::vector<unsigned char> *b) const
    {
        // Starts with a NUL, so offset 0 is the empty string and no real name gets it.
        std::string dynstr(1, '\0');
        std::map<std::string, size_t> str;
        std::vector<std::string> files;
        // Collects the libraries in order of first appearance and stores each distinct string
        // once. Two needs of one library thus become one Verneed with two Vernaux, sharing one
        // copy of its name.
        for (const auto &[file, ver] : needs) {
            if (std::find(files.begin(), files.end(), file) == files.end())
                files.push_back(file);
            for (const std::string &s : {file, ver})
                if (!str.count(s))
                    str[s] = dynstr.size(), dynstr += s + std::string(1, '\0');
        }
        const uint64_t dynstr_at = b->size();
        b->insert(b->end(), dynstr.begin(), dynstr.end());
        // Rounds up to a multiple of 16. A string table of 37 bytes after the 10240 of the file
        // ends at 10277, so the version needs start at 10288.
        b->resize((b->size() + 15) & ~size_t(15));
        const uint64_t verneed_at = b->size();
        for (size_t f = 0; f < files.size(); f++) {
            std::vector<std::string> vers;
            for (const auto &[file, ver] : needs)
                if (file == files[f])
                    vers.push_back(ver);
            // Each library's block starts where the last put() left the end of the file. That
            // works because the field written last in a Vernaux is also its last four bytes.
            const uint64_t v = b->size();
            put(b, v, 2, 1);
            put(b, v + 2, 2, vers.size());
            put(b, v + 4, 4, str[files[f]]);
            put(b, v + 8, 4, 16);
            // Distance from this Verneed to the next, past its own 16 bytes and 16 for each
            // version: 48 with two versions. Zero ends the chain.
            put(b, v + 12, 4, f + 1 < files.size() ? 16 + 16 * vers.size() : 0);
            for (size_t k = 0; k < vers.size(); k++) {
                put(b, v + 16 + 16 * k + 8, 4, str[vers[k]]);
                put(b, v + 16 + 16 * k + 12, 4, k + 1 < vers.size() ? 16 : 0);
            }
        }
        // The size and the offset must be taken before the resize below, while the end of the file
        // is still the end of the version needs.
        const uint64_t verneed_size = b->size() - verneed_at, shoff = b->size(), shentsize = is64 ? 64 : 40;
        b->resize(shoff + 3 * shentsize, 0);
        word(b, is64 ? 40 : 32, shoff);
        put(b, is64 ? 60 : 48, 2, 3);
        auto section = [&](uint64_t i, uint32_t kind, uint64_t off, uint64_t sz, uint32_t link, uint32_t info) {
            const uint64_t h = shoff + i * shentsize;
            put(b, h + 4, 4, kind);
            word(b, h + (is64 ? 24 : 16), off);
            word(b, h + (is64 ? 32 : 20), sz);
            put(b, h + (is64 ? 40 : 24), 4, link);
            put(b, h + (is64 ? 44 : 28), 4, info);
        };
        section(1, SHT_STRTAB, dynstr_at, dynstr.size(), 0, 0);
        // link 1 is the index of the string table that the name offsets refer to; info is the
        // number of Verneed entries, not of versions.
        section(2, SHT_GNU_verneed, verneed_at, verneed_size, 1, static_cast<uint32_t>(files.size()));
    }
};

// Where offset 0 of the file is loaded in a program at fixed addresses, so an address in the code
// is kBase plus its file offset. The data lies 0x10000 further up: offset 0x2000 is at 0x412000.
constexpr uint64_t kBase = 0x400000;
// Indexes into segs as program_for() fills it. They hold only until a row erases the first
// segment, after which each remaining one is a place lower.
enum { kInterp, kText, kData, kStack };

// A program as a linker lays one out for the machine named: its loader's name, the code
// (read and execute, from the start of the file) with the entry point in it, the data (read and
// write, with room past its file bytes) and the stack's segment.
Elf program_for(const std::string &machine)
{
    Elf e;
    const bool x86 = machine == "x86-64";
    e.is64 = x86;
    e.machine = x86 ? EM_X86_64 : EM_MIPS;
    e.flags = x86 ? 0 : EF_MIPS_ARCH_32R2;
    const std::string interp = x86 ? "/lib64/ld-linux-x86-64.so.2" : "/lib/ld.so.1";
    // Offset 0x200 is past the headers of both classes: four program headers end at byte 180 in
    // the 32-bit file and at 288 in the 64-bit one.
    e.at[0x200] = interp + std::string(1, '\0');
    // The interpreter's sizes count the name's NUL. The data's offset and address leave the same
    // remainder for a 4096-byte page, here 0; the row that adds 0x10 to the address breaks that
    // rule.
    e.segs = {{PT_INTERP, PF_R, 0x200, kBase + 0x200, interp.size() + 1, interp.size() + 1},
              {PT_LOAD, PF_R | PF_X, 0, kBase, 0x1800, 0x1800},
              {PT_LOAD, PF_R | PF_W, 0x2000, kBase + 0x12000, 0x800, 0x1800},
              {PT_GNU_STACK, PF_R | PF_W, 0, 0, 0, 0}};
    e.entry = kBase + 0x1000;
    return e;
}

// Gives the refusal's text, or an empty one when the file is taken. The machine must be a name
// find_update_machine() knows, as its result is dereferenced.
std::string check(const std::vector<unsigned char> &file, const std::string &machine, UpdateChecks checks,
                  ProgramFacts *facts = nullptr)
{
    ProgramFacts f;
    std::string why;
    int rc = update_check_program(file.data(), file.size(), *find_update_machine(machine), facts ? facts : &f, &why,
                                  checks);
    // A return code and a reason that contradict each other come back as a text beginning with rc,
    // which meets no row's expectation, so each call also tests that the two agree.
    if ((rc == 0) != why.empty())
        return "rc " + std::to_string(rc) + " with '" + why + "'";
    return why;
}

// Replaces the name and makes the segment's sizes fit it; the caller decides whether a NUL is
// included. Use it only while the interpreter is still the first segment.
void set_interp(Elf *e, const std::string &bytes)
{
    e->at[0x200] = bytes;
    e->segs[kInterp].filesz = e->segs[kInterp].memsz = bytes.size();
}

// Each row starts from a program that is taken, so a refusal comes from the row's change.
// Neighbouring rows fix the boundary itself: an entry point at 0x4017ff is in the code, one at
// 0x401800 is not.
TEST(ElfDoors, EachDoorIsRefusedWithForceTooAndItsNeighboursTaken)
{
    struct Row {
        const char *what;
        void (*change)(Elf *);
        // nullptr stands for a reason that depends on the machine and is worked out in the loop
        // below.
        const char *why;   // the refusal's beginning, "" when taken
        bool device_only;  // a check of what the device has: --force takes the file
    };
    const Row rows[] = {
        {"a program as linked", [](Elf *) {}, "", false},
        {"linked statically", [](Elf *e) { e->segs.erase(e->segs.begin()); }, "", false},
        {"a PIE", [](Elf *e) {
             e->type = ET_DYN;
             // Moves the program down to address 0. The stack's segment is already at 0, and
             // taking kBase from it would wrap round to a huge address.
             for (Seg &s : e->segs)
                 s.vaddr -= s.vaddr ? kBase : 0;
             e->entry -= kBase;
         }, "", false},
        // The entry point.
        {"the entry point in no segment", [](Elf *e) { e->entry = kBase + 0x100000; }, "damaged: its entry point 0x",
         false},
        {"the entry point in the data", [](Elf *e) { e->entry = kBase + 0x12010; }, "damaged: its entry point 0x",
         false},
        {"the entry point at the end of the code", [](Elf *e) { e->entry = kBase + 0x1800; },
         "damaged: its entry point 0x", false},
        {"the entry point in the code's room past its bytes",
         [](Elf *e) { e->segs[kText].memsz = 0x2000, e->entry = kBase + 0x1900; }, "damaged: its entry point 0x",
         false},
        {"the entry point in code without execute permission",
         [](Elf *e) { e->segs[kText].flags = PF_R; }, "damaged: its entry point 0x", false},
        {"the entry point on the code's last byte", [](Elf *e) { e->entry = kBase + 0x17ff; }, "", false},
        {"the entry point on its first byte", [](Elf *e) { e->entry = kBase; }, "", false},
        {"an entry point naming its instruction set (lowest bit)", [](Elf *e) { e->entry |= 1; }, "", false},
        // The segments.
        {"the issue's file: memsz below filesz", [](Elf *e) { e->segs[kText].memsz = 0x100; },
         "damaged: its loadable segment 1 has 6144 bytes of the file for 256 bytes of memory", false},
        {"memsz one below filesz", [](Elf *e) { e->segs[kData].memsz = 0x7ff; },
         "damaged: its loadable segment 2 has 2048 bytes of the file for 2047 bytes of memory", false},
        {"memsz equal to filesz", [](Elf *e) { e->segs[kData].memsz = 0x800; }, "", false},
        {"code past the end of the file", [](Elf *e) { e->segs[kText].filesz = e->segs[kText].memsz = 0x2801; },
         "truncated or damaged: its loadable segment 1 would end at byte 10241, the file has 10240", false},
        {"data ending on the file's last byte", [](Elf *e) { e->segs[kData].filesz = 0x800; }, "", false},
        {"data starting past the end",
         [](Elf *e) { e->segs[kData].off = 0x3000, e->segs[kData].vaddr = kBase + 0x13000; },
         "truncated or damaged: its loadable segment 2", false},
        {"a note past the end", [](Elf *e) { e->segs[kStack] = {PT_NOTE, PF_R, 0x2700, 0, 0x200, 0x200}; },
         "truncated or damaged: its segment 3 (type 0x4) would end at byte 10496", false},
        {"a stack segment of no bytes anywhere", [](Elf *e) { e->segs[kStack].off = 0xfffffff0; }, "", false},
        {"no loadable segment", [](Elf *e) { e->segs[kText].type = e->segs[kData].type = PT_NOTE; },
         "no loadable segments: not a program the device can start", false},
        {"data overlapping the code",
         [](Elf *e) { e->segs[kData].vaddr = kBase + 0x1000; },
         "damaged: its loadable segment 2 begins at 0x401000, below the end of loadable segment 1 (0x401800)", false},
        {"data below the code", [](Elf *e) { e->segs[kData].vaddr = kBase - 0x10000; },
         "damaged: its loadable segment 2 begins at 0x3f0000, below the end of loadable segment 1", false},
        {"data right after the code",
         [](Elf *e) { e->segs[kText].memsz = 0x2000, e->segs[kData].vaddr = kBase + 0x2000; },
         "", false},
        {"data misaligned", [](Elf *e) { e->segs[kData].vaddr += 0x10; },
         "damaged: its loadable segment 2 is misaligned: file offset 0x2000 and address 0x412010", false},
        {"data past the top of the address space",
         [](Elf *e) { e->segs[kData].vaddr = e->is64 ? 0xfffffffffffff000 : 0xfffff000; },
         "damaged: its loadable segment 2 runs past the end of the address space", false},
        {"data up to the top of the address space",
         [](Elf *e) { e->segs[kData].vaddr = e->is64 ? 0xffffffffffffe000 : 0xffffe000; }, "", false},
        // The program headers.
        {"no program headers", [](Elf *e) { e->phnum = 0; }, "no program headers", false},
        {"program headers cut by the end of the file", [](Elf *e) { e->phoff = 0x27c0; },
         "truncated or damaged: its program headers",
         false},
        {"as many program headers as the kernel reads",
         [](Elf *e) { e->size = 0x3000, e->phoff = 0x1000, e->phnum = 4096 / (e->is64 ? 56 : 32); }, "", false},
        {"one more than the kernel reads",
         [](Elf *e) { e->size = 0x3000, e->phoff = 0x1000, e->phnum = 4096 / (e->is64 ? 56 : 32) + 1; },
         "damaged: ", false},
        {"program headers of the other class's size", [](Elf *e) { e->phentsize = e->is64 ? 32 : 56; },
         "damaged: program headers of ", false},
        // The interpreter's name.
        {"an interpreter name without its end", [](Elf *e) { set_interp(e, "/lib/ld.so.1/"); },
         "damaged: its interpreter name is not a string", false},
        {"an interpreter name past the end of the file", [](Elf *e) { e->segs[kInterp].off = 0x27f8; },
         "truncated or damaged: its interpreter name would end at byte", false},
        {"an empty interpreter name", [](Elf *e) { set_interp(e, std::string(2, '\0')); },
         "damaged: its interpreter name is not a string", false},
        {"an interpreter name of one byte", [](Elf *e) { set_interp(e, std::string(1, '\0')); },
         "damaged: an interpreter name of 1 bytes", false},
        {"a relative interpreter name, escaped", [](Elf *e) { set_interp(e, std::string("ld.so\x1b[2J") + '\0'); },
         "damaged: its interpreter name ld.so\\x1b[2J is not a path from the root", false},
        {"an interpreter name padded after its end",
         [](Elf *e) { set_interp(e, e->at[0x200] + std::string(3, '\0')); }, "", false},
        // The ELF header read in another class or byte order.
        {"a 64-bit class over the other header", [](Elf *e) { e->ident_class = e->is64 ? ELFCLASS32 : ELFCLASS64; },
         "damaged: an ELF header of ", false},
        {"the other byte order", [](Elf *e) { e->ident_order = ELFDATA2MSB; }, "damaged: an ELF header of ",
         false},
        {"an object file", [](Elf *e) { e->type = ET_REL; }, "an object file (ET_REL), not a program: link it", false},
        // What the device has: --force takes them.
        {"another loader, escaped",
         [](Elf *e) {
             static const char name[] = "/lib/\x1b]0;owned\x07";
             set_interp(e, std::string(name, sizeof name));  // with its terminating NUL
         },
         "its loader is /lib/\\x1b]0;owned\\x07, the device's is ", true},
        {"a PIE without a loader", [](Elf *e) { e->type = ET_DYN, e->segs.erase(e->segs.begin()); },
         "a shared library (ET_DYN without an interpreter), not a program", true},
        {"another machine", [](Elf *e) { e->machine = EM_ARM; }, "a ", true},
        {"a newer C library from a library of an escaped name",
         [](Elf *e) { e->needs = {{"libc.so.6\x1b[2J", "GLIBC_2.99"}, {"libc.so.6\x1b[2J", "CXXABI_1.3"}}; },
         // x86-64 boards' C library is not checked: only the board's refuses it.
         nullptr, true},
    };
    for (const char *machine : {"mips", "x86-64"})
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(machine) + ": " + r.what);
            // Built anew for each row and machine, so no change carries over to the next row.
            Elf e = program_for(machine);
            r.change(&e);
            const std::vector<unsigned char> file = e.bytes();
            std::string why = r.why ? r.why
                              : std::string(machine) == "mips"
                                  ? "needs GLIBC_2.99 (libc.so.6\\x1b[2J), newer than the device's C library"
                                  : "";
            std::string all = check(file, machine, UpdateChecks::all);
            std::string startable = check(file, machine, UpdateChecks::startable);
            // A taken file must give no text at all; a refusal is compared at position 0 only,
            // since a row holds just its beginning.
            if (why.empty())
                EXPECT_EQ(all, "");
            else
                EXPECT_EQ(all.rfind(why, 0), 0u) << "refused with '" << all << "'";
            // With the startable checks alone a device_only row must pass; any other refusal must
            // read word for word the same as under all the checks.
            if (r.device_only || why.empty())
                EXPECT_EQ(startable, "");
            else
                EXPECT_EQ(startable, all);
            // Names from the file end up in these messages. The unsigned type matters: as a signed
            // char, bytes from 0x80 up would be negative and fail the comparison with 0x20.
            for (const std::string &s : {all, startable})
                for (unsigned char c : s)
                    EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "a raw control in '" << s << "'";
        }
}

// The file: 65,535 section headers of the board's kind, all but two over one shared run
// of 835,906 version need entries (16 MB), and two neighbours that a table read once does not
// help: sections each one entry further into the run, and entries naming every offset of one
// long string. The suite's time-out is the only clock: the work is counted.
TEST(ElfDoors, VersionNeedsAreReadInWorkBoundedByTheFilesSize)
{
    // 835,906 entries of 16 bytes are 13,374,496 bytes, and 65,535 is the most the two-byte
    // section count can hold. Walking the run once for each of the 65,533 version sections would
    // mean about 55 thousand million entries.
    const uint64_t kEntries = 835906, kSections = 65535;
    enum Kind { kShared, kShifted, kLongName };
    for (Kind kind : {kShared, kShifted, kLongName}) {
        SCOPED_TRACE(kind == kShared ? "one shared run" : kind == kShifted ? "shifted runs" : "a long name");
        Elf e = program_for("mips");
        std::vector<unsigned char> b = e.bytes();
        // Half the entries, as the other half's room goes to the string: 417,953 entries and
        // 6,687,248 characters take the same 13,374,496 bytes together.
        const uint64_t entries = kind == kLongName ? kEntries / 2 : kEntries;
        // In the long string, entry k's name starts at offset 1 + k and runs to the one NUL at the
        // end, so each costs millions of bytes to read. The short table needs its length, 21,
        // because it begins with a NUL.
        std::string dynstr = kind == kLongName ? std::string(1, '\0') + std::string(entries * 16, 'x') + '\0'
                                               : std::string("\0libc.so.6\0GLIBC_2.2\0", 21);
        const uint64_t dynstr_at = b.size();
        b.insert(b.end(), dynstr.begin(), dynstr.end());
        b.resize((b.size() + 15) & ~size_t(15));
        const uint64_t run = b.size();
        b.resize(run + entries * 16, 0);
        for (uint64_t k = 0; k < entries; k++) {
            // The count of versions stays zero from the resize, so the run names libraries but
            // asks for no version of them, and the shared run can be accepted.
            e.put(&b, run + 16 * k, 2, 1);
            e.put(&b, run + 16 * k + 4, 4, kind == kLongName ? 1 + k : 1);
            e.put(&b, run + 16 * k + 12, 4, k + 1 < entries ? 16 : 0);
        }
        const uint64_t sections = kind == kLongName ? 3 : kSections, shoff = b.size();
        b.resize(shoff + sections * 40, 0);
        // The offsets here and in section() are those of the 32-bit layout alone, since the
        // program is made for mips.
        e.word(&b, 32, shoff);
        e.put(&b, 48, 2, sections);
        auto section = [&](uint64_t i, uint32_t type, uint64_t off, uint64_t size, uint32_t link, uint64_t info) {
            e.put(&b, shoff + 40 * i + 4, 4, type);
            e.put(&b, shoff + 40 * i + 16, 4, off);
            e.put(&b, shoff + 40 * i + 20, 4, size);
            e.put(&b, shoff + 40 * i + 24, 4, link);
            e.put(&b, shoff + 40 * i + 28, 4, info);
        };
        section(1, SHT_STRTAB, dynstr_at, dynstr.size(), 0, 0);
        for (uint64_t i = 2; i < sections; i++) {
            // Section i starts i - 2 entries into the run and counts that many fewer, so all of
            // them end with it. The last, 65,534, skips 65,532 and still has 770,374 entries.
            const uint64_t skip = kind == kShifted ? i - 2 : 0;
            section(i, SHT_GNU_verneed, run + 16 * skip, 16 * (entries - skip), 1, entries - skip);
        }
        ASSERT_LE(b.size(), kUpdateFileMax);

        ProgramFacts facts;
        std::string why = check(b, "mips", UpdateChecks::all, &facts);
        // Holds for the refused files too: the reading itself must stop near four times the size,
        // not run to its end and be refused afterwards.
        EXPECT_LE(facts.version_bytes_read, 4 * b.size() + 65536);
        // 835,906 entries at 16 bytes, plus 10 for the name with its NUL, come to 21,733,556 bytes
        // read, well below four times the file's 16,006,168.
        if (kind == kShared) {
            EXPECT_EQ(why, "");
            EXPECT_TRUE(facts.versions_known);
            // One walk of the run: each entry and its library's name.
            EXPECT_EQ(facts.version_bytes_read, kEntries * (16 + sizeof "libc.so.6"));
        } else {
            EXPECT_EQ(why, "damaged: its version needs (.gnu.version_r) are read over and over: more than 4 times the "
                           "file's size");
        }
    }
}

}  // namespace
