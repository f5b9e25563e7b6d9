// Every path and shell command line of the device, in one place.
//
// On the board the paths are absolute. The host and emulated builds define DEVICE_ROOT_PREFIX,
// and every absolute device path P is then used as "." P, under the working directory, which
// the simulator and the tests lay out as the board's root file system. The device's own
// programs (reboot, halt, cp, the video test tool) are then the simulator's stand-ins, never the
// PC's own, run from the folder stand-ins/ beside the device root ("../stand-ins/" from the
// working directory): outside the tree the device writes to, so no upload can replace them.
// The backlight attribute and the USB controller's folder differ between boards: they are
// build settings (generated device_paths_settings.h), the board's paths by default.
#pragma once

#include "device_paths_settings.h"

#ifdef DEVICE_ROOT_PREFIX
#define DEVICE_ROOT "."
#define DEVICE_STANDINS_DIR "stand-ins"
#define DEVICE_BIN "../" DEVICE_STANDINS_DIR "/"
#else
#define DEVICE_ROOT ""
#define DEVICE_BIN ""
#endif

#define DEVICE_PATH(p) DEVICE_ROOT p

// Serial lines.
#define HOST_TTY_PATH DEVICE_PATH("/dev/ttyGS0")
#define FAN_TTY_PATH DEVICE_PATH("/dev/ttyS1")

// Display.
#define FB_PATH DEVICE_PATH("/dev/fb0")
#define BACKLIGHT_PATH DEVICE_PATH(DEVICE_BACKLIGHT_PATH)
#define USER_LOGO_PATH DEVICE_PATH("/usr/data/boot.jpg")
#define DEFAULT_LOGO_PATH DEVICE_PATH("/media/halvik.jpg")
#define TEST_PICTURE_PATH DEVICE_PATH("/media/test.jpg")

// USB device controller, and the gadget configuration (configfs) that binds the host link's
// function to it.
#define UDC_DIR DEVICE_PATH(DEVICE_UDC_DIR)
#define USB_GADGET_CONFIG_DIR DEVICE_PATH("/sys/kernel/config/usb_gadget")

// Identity and bookkeeping files, the application and the video test's input.
#define DEV_CODE_PATH DEVICE_PATH("/etc/init.d/dev")
#define VERSION_FILE_PATH DEVICE_PATH("/usr/data/version")
#define BOOT_SIGN_PATH DEVICE_PATH("/usr/data/boot.sign")
#define APP_PATH DEVICE_PATH("/usr/data/mainapp")
#define UPDATE_COPY_PATH DEVICE_PATH("/usr/data/update.app")
#define VIDEO_TEST_INPUT DEVICE_PATH("/media/out.h264")

// The init script's watcher and what it keeps: the good copy of the application, its digest and
// the trial record in a folder of its own on the data partition, the factory copy in the root
// file system, and the run-time files it shares with the application (the state it reports, the
// heartbeat of answers, a confirmation the host asked for). No upload may reach any of these.
#define WATCHER_DIR DEVICE_PATH("/usr/data/watcher")
#define FACTORY_APP_DIR DEVICE_PATH("/usr/lib/mainapp")
#define APP_STATE_PATH DEVICE_PATH("/var/run/mainapp.state")
#define APP_ANSWERS_PATH DEVICE_PATH("/var/run/mainapp.answers")
#define APP_CONFIRM_PATH DEVICE_PATH("/var/run/mainapp.confirm")
#define WATCHER_RUN_PREFIX DEVICE_PATH("/var/run/mainapp.")
#define WATCHER_FILES                                                                        \
    WATCHER_DIR, FACTORY_APP_DIR, DEVICE_PATH("/etc/init.d/S90mainapp"), DEVICE_PATH("/etc/mainapp.conf"), \
        DEVICE_PATH("/usr/sbin/usb_gadget")

// Room the device keeps for its own files on the data partition: an upload that would leave less
// is refused. It holds an update's assembled program, the trial record, the version file and the
// boot marker.
#define UPLOAD_RESERVE_BYTES (4 * 1024 * 1024)
#define DATA_DIR DEVICE_PATH("/usr/data")

#ifdef DEVICE_ROOT_PREFIX
// The simulator's size of the device's storage, in bytes (decimal text), beside the root.
#define DEVICE_STORAGE_LIMIT_PATH "../" DEVICE_STANDINS_DIR "/storage"
#endif

// The kernel's table of the mounts this process sees, the machine's own in every build: where an
// upload lands is asked of the kernel that will write it.
#define KERNEL_MOUNTS_PATH "/proc/self/mountinfo"

// Shell command lines.
#define CMD_REBOOT DEVICE_BIN "reboot"
#define CMD_HALT DEVICE_BIN "halt"
#define CMD_VIDEO_TEST DEVICE_BIN "cmd_h264_direct_decode infile=" VIDEO_TEST_INPUT " width=400 height=400 &"
#define CMD_UPDATE_COPY DEVICE_BIN "cp " APP_PATH " " UPDATE_COPY_PATH
