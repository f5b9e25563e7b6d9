// screenshot's work, in lcdctl's imaging module (cli/imaging_module.h): its PNG writer is what
// keeps libpng and zlib out of lcdctl's own start.
#include <sys/stat.h>

#include "base/outside_text.h"
#include "cli/command_support.h"
#include "cli/imaging_module.h"
#include "device/devices.h"
#include "device_paths.h"
#include "pictures/screenshot.h"

void run_screenshot(Session &, const CommandArgs &a, Outcome *out)
{
    std::string err;
    if (framebuffer_screenshot(a.path, a.target, &err) != 0) {
        // The simulator's folder is one level above the device root: say so to whoever named it.
        struct stat st;
        if (stat((sim_device_root(a.path) + "/" + FB_PATH).c_str(), &st) == 0)
            err += " (" + outside_text(a.path) + " is a simulator's folder: its device root is " +
                   outside_text(sim_device_root(a.path)) + ")";
        fail(out, "screenshot: " + err);
        return;
    }
    out->text = "screenshot: " + outside_text(a.target) + "\n";
    out->json["file"] = a.target;
}
