// The USB gadget setup (packaging/usb_gadget) against a scratch folder standing for configfs,
// the controller class folder and /dev: what it makes, what it binds, and that running it again
// (a respawn, a second start) changes nothing. Run by the machine's sh and, where it is
// installed, by busybox's, which the boards run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch_dir.h"

namespace {

const std::string script = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) +
                           "/../packaging/usb_gadget";

class UsbGadget : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        shell_ = GetParam();
        if (shell_ != "sh" && system("command -v busybox >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "busybox is not installed";
        mkdir("config", 0755);
        mkdir("config/usb_gadget", 0755);
        mkdir("udc", 0755);
        mkdir("dev", 0755);
    }

    // Runs the script with the scratch places and extra settings; returns its exit status.
    int run(const std::string &settings = "", std::string *out = nullptr)
    {
        const std::string &d = dir_.path();
        std::string cmd = "USB_GADGET_CONFIGFS='" + d + "/config' USB_GADGET_UDC_CLASS='" + d +
                          "/udc' USB_GADGET_TTY='" + d + "/dev/ttyGS0' " + settings + " " + shell_ + " '" +
                          script + "' 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return -1;
        std::string text;
        char buf[256];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            text.append(buf, n);
        int st = pclose(p);
        if (out)
            *out = text;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    static std::string gadget(const std::string &rel) { return ScratchDir::get("config/usb_gadget/mainapp/" + rel); }

    ScratchDir dir_;
    std::string shell_;
};

TEST_P(UsbGadget, MakesOneAcmFunctionAndBindsTheFirstController)
{
    mkdir("udc/musb-hdrc.0", 0755);
    mkdir("udc/dummy_udc.0", 0755);
    std::string out;
    ASSERT_EQ(run("", &out), 0) << out;
    EXPECT_EQ(out, "usb_gadget: ACM serial gadget bound to dummy_udc.0\n");
    EXPECT_EQ(gadget("UDC"), "dummy_udc.0\n");
    EXPECT_EQ(gadget("idVendor"), "0x1d6b\n");
    EXPECT_EQ(gadget("idProduct"), "0x0104\n");
    EXPECT_EQ(gadget("strings/0x409/manufacturer"), "LCD device\n");
    EXPECT_EQ(gadget("strings/0x409/product"), "LCD display\n");
    EXPECT_EQ(gadget("strings/0x409/serialnumber"), "0001\n");
    char target[512] = {};
    ASSERT_GT(readlink("config/usb_gadget/mainapp/configs/c.1/acm.GS0", target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), dir_.path() + "/config/usb_gadget/mainapp/functions/acm.GS0");
    struct stat st;
    EXPECT_EQ(stat("config/usb_gadget/mainapp/functions/acm.GS0", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_P(UsbGadget, TakesItsIdsStringsAndControllerFromSettings)
{
    mkdir("udc/a.udc", 0755);
    mkdir("udc/b.udc", 0755);
    std::string out;
    ASSERT_EQ(run("USB_GADGET_VENDOR_ID=0x1234 USB_GADGET_PRODUCT_ID=0xabcd "
                  "USB_GADGET_MANUFACTURER='Maker & Co' USB_GADGET_PRODUCT='Panel 400' "
                  "USB_GADGET_SERIAL=SN42 USB_GADGET_UDC=b.udc",
                  &out),
              0)
        << out;
    EXPECT_EQ(gadget("idVendor"), "0x1234\n");
    EXPECT_EQ(gadget("idProduct"), "0xabcd\n");
    EXPECT_EQ(gadget("strings/0x409/manufacturer"), "Maker & Co\n");
    EXPECT_EQ(gadget("strings/0x409/product"), "Panel 400\n");
    EXPECT_EQ(gadget("strings/0x409/serialnumber"), "SN42\n");
    EXPECT_EQ(gadget("UDC"), "b.udc\n");
}

TEST_P(UsbGadget, RunAgainLeavesABoundGadgetAndRebindsAnUnboundOne)
{
    mkdir("udc/dummy_udc.0", 0755);
    ASSERT_EQ(run(), 0);
    // Bound: the port exists now, and the descriptors are not rewritten under the host.
    ScratchDir::put("dev/ttyGS0", "");
    ScratchDir::put("config/usb_gadget/mainapp/idVendor", "kept\n");
    std::string out;
    ASSERT_EQ(run("USB_GADGET_VENDOR_ID=0x9999", &out), 0);
    EXPECT_EQ(out, "usb_gadget: bound to dummy_udc.0 already\n");
    EXPECT_EQ(gadget("idVendor"), "kept\n");

    // Unbound (the cable's controller gone and back, a manual unbind): bound again, with one
    // link to the function and no second one inside it.
    ScratchDir::put("config/usb_gadget/mainapp/UDC", "\n");
    ASSERT_EQ(run("", &out), 0) << out;
    EXPECT_EQ(out, "usb_gadget: ACM serial gadget bound to dummy_udc.0\n");
    EXPECT_EQ(gadget("UDC"), "dummy_udc.0\n");
    EXPECT_FALSE(ScratchDir::exists("config/usb_gadget/mainapp/functions/acm.GS0/acm.GS0"));
}

TEST_P(UsbGadget, LeavesTheKernelsOwnSerialGadgetAlone)
{
    mkdir("udc/13500000.otg", 0755);
    ScratchDir::put("dev/ttyGS0", "");
    std::string out;
    ASSERT_EQ(run("", &out), 0);
    EXPECT_EQ(out, "usb_gadget: " + dir_.path() + "/dev/ttyGS0 exists already, nothing to set up\n");
    EXPECT_FALSE(ScratchDir::exists("config/usb_gadget/mainapp"));
}

TEST_P(UsbGadget, FailsWithAReason)
{
    std::string out;
    EXPECT_EQ(run("", &out), 1);
    EXPECT_EQ(out, "usb_gadget: no USB device controller in " + dir_.path() + "/udc\n");
    EXPECT_FALSE(ScratchDir::exists("config/usb_gadget/mainapp"));

    EXPECT_EQ(run("USB_GADGET_CONFIGFS=/nonexistent-configfs", &out), 1);
    EXPECT_EQ(out, "usb_gadget: no USB gadget support in /nonexistent-configfs (configfs, libcomposite)\n");
}

INSTANTIATE_TEST_SUITE_P(Shells, UsbGadget, ::testing::Values("sh", "busybox sh"),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                             return std::string(param.index == 0 ? "sh" : "busybox");
                         });

} // namespace
