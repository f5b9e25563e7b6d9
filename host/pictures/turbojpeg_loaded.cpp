// TurboJPEG loaded on first use (pictures/turbojpeg_loaded.h).
#include "pictures/turbojpeg_loaded.h"

#include <dlfcn.h>

namespace {

// The library's name to the loader: its interface has kept this soname since it was made.
const char kSoname[] = "libturbojpeg.so.0";

// The call table and the outcome of loading it. The constructor does all the work, and ok is true
// only when every call was found; otherwise why holds the first failure.
struct Loaded {
    TurboJpeg calls{};
    bool ok = false;
    std::string why;

    Loaded()
    {
        // RTLD_NOW resolves the library's symbols here, so a broken one fails now and not in a
        // later call. The handle is never closed, which keeps the pointers in calls valid.
        void *h = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            const char *e = dlerror();
            why = std::string("the JPEG library cannot be loaded: ") + (e != nullptr ? e : kSoname);
            return;
        }
        ok = take(h, "tjInitDecompress", &calls.init_decompress) && take(h, "tjInitCompress", &calls.init_compress) &&
             take(h, "tjDecompressHeader3", &calls.decompress_header) && take(h, "tjDecompress2", &calls.decompress) &&
             take(h, "tjCompress2", &calls.compress) && take(h, "tjGetErrorStr2", &calls.error_text) &&
             take(h, "tjFree", &calls.free) && take(h, "tjDestroy", &calls.destroy);
    }
    template <typename F>
    bool take(void *h, const char *name, F *f)
    {
        void *p = dlsym(h, name);
        if (p == nullptr) {
            why = std::string("the JPEG library ") + kSoname + " lacks " + name;
            return false;
        }
        *f = reinterpret_cast<F>(p);
        return true;
    }
};

}  // namespace

const TurboJpeg *turbojpeg(std::string *why)
{
    // Initialised once even when threads race here; a failure is kept too, so later calls report
    // the same reason without another attempt.
    static const Loaded loaded;
    if (!loaded.ok) {
        *why = loaded.why;
        return nullptr;
    }
    return &loaded.calls;
}
