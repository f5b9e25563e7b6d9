// The imaging module's one entry: its runs, for lcdctl's forwarding rows (cli/imaging_module.h).
#include "cli/imaging_module.h"

#ifndef LCDCTL_VERSION
#define LCDCTL_VERSION "unknown"
#endif

extern "C" __attribute__((visibility("default"))) const ImagingModule *lcdctl_imaging_module()
{
    static const ImagingModule module = {kImagingAbi, LCDCTL_VERSION, run_show, run_stream, run_pages, run_sources, run_themes, serve_pages,
                                          link_share_signals, run_screenshot};
    return &module;
}
