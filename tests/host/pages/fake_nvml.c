/* A stand-in for the NVIDIA management library, for the graphics cards' sources' tests: the
 * functions they call, answering from a table that the test writes to the file named by
 * FAKE_NVML_TABLE, read when the library is initialised. Lines of the table:
 *   init CODE                 what nvmlInit_v2 returns (0 when absent)
 *   device BUS UTIL USED TOTAL TEMP FAN CLOCK MEMCLOCK MILLIWATTS CODE NAME...
 * CODE of a device is what each of its calls returns (0: it answers). nvmlInit_v2 and
 * nvmlShutdown append "init" and "shutdown" to the file named by FAKE_NVML_LOG, if set.
 * Built with FAKE_NVML_LACKING it has no nvmlDeviceGetClockInfo. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int nvmlReturn_t;
typedef struct {
    unsigned int gpu, memory;
} nvmlUtilization_t;
typedef struct {
    unsigned long long total, free, used;
} nvmlMemory_t;
typedef struct {
    char busId[16];
    unsigned int domain, bus, device, pciDeviceId, pciSubSystemId;
    unsigned int reserved[4];
} nvmlPciInfo_t;

struct device {
    char bus[32], name[96];
    unsigned util, temp, fan, clock, mem_clock, milliwatts;
    unsigned long long used, total;
    int code;
};

static struct device devices[8];  /* the table's devices */
static unsigned device_count;
static int init_code;

static void log_call(const char *what)
{
    const char *path = getenv("FAKE_NVML_LOG");
    FILE *f = path ? fopen(path, "a") : NULL;
    if (f) {
        fprintf(f, "%s\n", what);
        fclose(f);
    }
}

static struct device *dev(void *handle)
{
    size_t i = (size_t)handle;
    return i >= 1 && i <= device_count ? &devices[i - 1] : NULL;
}

nvmlReturn_t nvmlInit_v2(void)
{
    const char *path = getenv("FAKE_NVML_TABLE");
    FILE *f = path ? fopen(path, "r") : NULL;
    char line[512];
    log_call("init");
    device_count = 0;
    init_code = 0;
    while (f && fgets(line, sizeof line, f)) {
        struct device *d = &devices[device_count];
        int name_at = 0;
        line[strcspn(line, "\n")] = '\0';
        if (sscanf(line, "init %d", &init_code) == 1)
            continue;
        if (device_count < 8 &&
            sscanf(line, "device %31s %u %llu %llu %u %u %u %u %u %d %n", d->bus, &d->util, &d->used, &d->total,
                   &d->temp, &d->fan, &d->clock, &d->mem_clock, &d->milliwatts, &d->code, &name_at) == 10 &&
            name_at > 0) {
            snprintf(d->name, sizeof d->name, "%s", line + name_at);
            device_count++;
        }
    }
    if (f)
        fclose(f);
    return init_code;
}

nvmlReturn_t nvmlShutdown(void)
{
    log_call("shutdown");
    return 0;
}

const char *nvmlErrorString(nvmlReturn_t r)
{
    switch (r) {
    case 0:
        return "Success";
    case 9:
        return "Driver Not Loaded";
    case 15:
        return "GPU is lost";
    default:
        return "Unknown Error";
    }
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *count)
{
    *count = device_count;
    return 0;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, void **device)
{
    if (index >= device_count)
        return 2;
    *device = (void *)(size_t)(index + 1);
    return 0;
}

nvmlReturn_t nvmlDeviceGetPciInfo(void *handle, nvmlPciInfo_t *pci)
{
    struct device *d = dev(handle);
    if (!d)
        return 2;
    unsigned function = 0;
    /* The legacy bus id with a domain of four digits, as the library writes it there. */
    sscanf(d->bus, "%x:%x:%x.%x", &pci->domain, &pci->bus, &pci->device, &function);
    snprintf(pci->busId, sizeof pci->busId, "%04hx:%02hhx:%02hhx.%hhx", (unsigned short)pci->domain,
             (unsigned char)pci->bus, (unsigned char)pci->device, (unsigned char)function);
    return 0;
}

nvmlReturn_t nvmlDeviceGetName(void *handle, char *name, unsigned int length)
{
    struct device *d = dev(handle);
    if (!d)
        return 2;
    snprintf(name, length, "%s", d->name);
    return 0;
}

#define ANSWER(d, out, value) \
    do {                      \
        if (!(d))             \
            return 2;         \
        if ((d)->code)        \
            return (d)->code; \
        *(out) = (value);     \
        return 0;             \
    } while (0)

nvmlReturn_t nvmlDeviceGetUtilizationRates(void *handle, nvmlUtilization_t *u)
{
    struct device *d = dev(handle);
    nvmlUtilization_t v = {d ? d->util : 0, 0};
    ANSWER(d, u, v);
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(void *handle, nvmlMemory_t *m)
{
    struct device *d = dev(handle);
    nvmlMemory_t v = {d ? d->total : 0, d ? d->total - d->used : 0, d ? d->used : 0};
    ANSWER(d, m, v);
}

nvmlReturn_t nvmlDeviceGetTemperature(void *handle, int sensor, unsigned int *c)
{
    struct device *d = dev(handle);
    if (sensor != 0)
        return 2;
    ANSWER(d, c, d->temp);
}

nvmlReturn_t nvmlDeviceGetFanSpeed(void *handle, unsigned int *percent)
{
    struct device *d = dev(handle);
    ANSWER(d, percent, d->fan);
}

#ifndef FAKE_NVML_LACKING
nvmlReturn_t nvmlDeviceGetClockInfo(void *handle, int type, unsigned int *mhz)
{
    struct device *d = dev(handle);
    if (type != 0 && type != 2)
        return 2;
    ANSWER(d, mhz, type == 0 ? d->clock : d->mem_clock);
}
#endif

nvmlReturn_t nvmlDeviceGetPowerUsage(void *handle, unsigned int *milliwatts)
{
    struct device *d = dev(handle);
    ANSWER(d, milliwatts, d->milliwatts);
}
