// A plugin for the user-mode emulator (qemu-mipsel -plugin) that counts the instructions the
// guest runs, every one, and splits them into parts: a system call whose first argument is
// -1000 - P (picture_command's close() of a descriptor that cannot exist) starts part P.
// At exit it writes a line "P COUNT" for each part that ran, part 0 being what ran before the
// first mark, to the file named by its argument out=PATH (standard error without one).
//
//   qemu-mipsel -plugin build/host/bench/libinsn_count.so,out=counts.txt PROGRAM ...
//
// The counts are exact and cost little: an inline add per instruction, no log. One counter for
// the whole guest, so the program counted runs one thread.
//
// The emulator's plugin interface is a C ABI (version 1, as QEMU 7.2 has it); the few calls
// used are declared here.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
struct qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_syscall_cb_t)(qemu_plugin_id_t id, unsigned int vcpu_index, int64_t num,
                                              uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                                              uint64_t a6, uint64_t a7, uint64_t a8);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn *insn, enum qemu_plugin_op op, void *ptr,
                                                uint64_t imm);
void qemu_plugin_register_vcpu_syscall_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_syscall_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);

__attribute__((visibility("default"))) extern const int qemu_plugin_version;
__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
                                                                int argc, char **argv);
}

const int qemu_plugin_version = 1;

namespace {

constexpr int kParts = 100;
uint64_t executed = 0;           // instructions run; the translated code adds to it
uint64_t parts[kParts] = {};     // what each part ran, up to its last mark
int part = 0;                    // the part running now
uint64_t part_start = 0;         // executed when it started
std::string out_path;            // where the counts go; empty: standard error

// Every instruction of a block adds one to the counter as it runs: a block left early (a
// fault, a system call inside it) counts only what ran.
void on_translate(qemu_plugin_id_t, struct qemu_plugin_tb *tb)
{
    size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t k = 0; k < n; k++)
        qemu_plugin_register_vcpu_insn_exec_inline(qemu_plugin_tb_get_insn(tb, k), QEMU_PLUGIN_INLINE_ADD_U64,
                                                   &executed, 1);
}

void on_syscall(qemu_plugin_id_t, unsigned int, int64_t, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t,
                uint64_t, uint64_t, uint64_t)
{
    // The guest's int, whatever width the emulator passes it in.
    int32_t arg = static_cast<int32_t>(static_cast<uint32_t>(a1));
    if (arg > -1000 || arg <= -1000 - kParts)
        return;
    parts[part] += executed - part_start;
    part_start = executed;
    part = -1000 - arg;
}

void write_counts(qemu_plugin_id_t, void *)
{
    parts[part] += executed - part_start;
    FILE *out = out_path.empty() ? stderr : fopen(out_path.c_str(), "w");
    if (out == nullptr)
        return;
    for (int p = 0; p < kParts; p++)
        if (parts[p] != 0)
            fprintf(out, "%d %llu\n", p, static_cast<unsigned long long>(parts[p]));
    if (out != stderr)
        fclose(out);
}

} // namespace

int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *, int argc, char **argv)
{
    for (int k = 0; k < argc; k++)
        if (strncmp(argv[k], "out=", 4) == 0)
            out_path = argv[k] + 4;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
    qemu_plugin_register_atexit_cb(id, write_counts, nullptr);
    return 0;
}
