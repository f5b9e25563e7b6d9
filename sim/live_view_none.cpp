// The live view's calls in a build without an HTTP library (the cross builds): --http is
// refused with a reason, the notes cost nothing.
#include "live_view.h"

bool live_view_parse_address(const std::string &, std::string *, int *, std::string *err)
{
    *err = "--http: this lcdsim was built without the live view (the host build has it)";
    return false;
}

int live_view_start(const LiveViewFiles &, const std::string &, int, std::string *, std::string *err,
                    const LiveViewLimits &)
{
    *err = "this lcdsim was built without the live view";
    return -1;
}

void live_view_stop() {}
void live_view_note_start() {}
void live_view_note_host_bytes(const unsigned char *, size_t, long long) {}
void live_view_note_fan(int) {}
