// The imaging module's one entry: its runs, for lcdctl's forwarding rows (cli/imaging_module.h).
#include <new>
#include <stdexcept>

#include "base/outside_text.h"
#include "cli/command_support.h"
#include "cli/imaging_module.h"

#ifndef LCDCTL_VERSION
#define LCDCTL_VERSION "unknown"
#endif

namespace {

// No exception leaves the module: lcdctl and the module have each their own C++ runtime and
// unwinder, and a throw is caught by the runtime that made it. What lcdctl's main would say of
// one is said here, as the command's failure.
template <CommandRun run>
void guarded(Session &s, const CommandArgs &a, Outcome *out)
{
    try {
        run(s, a, out);
    } catch (const std::bad_alloc &) {
        fail(out, "out of memory");
    } catch (const std::exception &e) {
        fail(out, outside_text(e.what()));
    } catch (...) {
        fail(out, "an unexpected error");
    }
}

bool guarded_serve_pages(const std::string &theme, double fps, ServePictures *out, std::string *err)
{
    try {
        return serve_pages(theme, fps, out, err);
    } catch (const std::bad_alloc &) {
        *err = "out of memory";
    } catch (const std::exception &e) {
        *err = outside_text(e.what());
    } catch (...) {
        *err = "an unexpected error";
    }
    return false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const ImagingModule *lcdctl_imaging_module()
{
    static const ImagingModule module = {kImagingAbi,
                                         LCDCTL_VERSION,
                                         guarded<run_show>,
                                         guarded<run_stream>,
                                         guarded<run_pages>,
                                         guarded<run_sources>,
                                         guarded<run_themes>,
                                         guarded_serve_pages,
                                         link_share_signals,
                                         guarded<run_screenshot>};
    return &module;
}
