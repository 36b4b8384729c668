// zax against the simulated chip of the maker, as a user runs it:
// strelkit-sim sets up the device, strelkit drives it, the summary tells what
// the chip holds.
#include "in_order.h"
#include "output_texts.h"
#include "sim_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Writes files into the device root, then runs strelkit with the command lines.
sim_session_result run_on(const std::string &profile, const std::string &commands,
                          const std::vector<sim_file> &files = {}, const std::vector<std::string> &faults = {})
{
    // paced is always on, and the summary is written to a file, so every result carries a summary
    // text for the tests to search with has. Files and faults are passed as given.
    return run_session({.device = {"--profile", profile},
                        .faults = faults,
                        .paced = true,
                        .summary = sim_summary::file,
                        .files = files,
                        .runs = {{"-c", commands}}});
}

// Turns each byte value into one char of the string, so binary records can serve as file contents
// in sim_file.
std::string bytes(const std::vector<uint8_t> &values) { return std::string(values.begin(), values.end()); }

// Four records. They are used whole for the init image, with one byte changed in the
// refused-record test, and only the first and last are used for the boot image.
const std::vector<std::vector<uint8_t>> init_records = {
    {0x01, 0x4C, 0xFC, 0x09, 0x00, 0x00, 0x20, 0x00, 0x10, 0x20, 0x30, 0x40, 0x50},
    {0x01, 0x83, 0xFF, 0x02, 0x0A, 0x0B},
    {0x01, 0x4C, 0xFC, 0x06, 0x05, 0x00, 0x20, 0x00, 0x60, 0x70},
    {0x01, 0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF},
};

// Concatenates the records in order with nothing between them. The file's size is therefore the
// sum of the record sizes, which the launched-bytes check compares against image.size().
std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>> &records)
{
    std::vector<uint8_t> out;
    for (const auto &r : records)
        out.insert(out.end(), r.begin(), r.end());
    return out;
}

TEST(ZaxDevice, StatusOfTheUartChipIsTheShortBlock)
{
    // zax -V prints the chipset line and zax -U the status block. This profile gives the short
    // block, which has fewer fields than the long block the kernel transport shows.
    const sim_session_result s = run_on("uart-zax", "device -D\nzax -V\nzax -U");
    EXPECT_EQ(s.first().status, 0) << s.first().err + s.summary;
    EXPECT_EQ(s.first().out, "Opening com.orvex.uart.bluetooth @ 115200 baud.\n"
                             "Using ZAX Chipset changes (ZAX_BT_SW_9_0027_0025)\n\n"
                             "pktlen 13\n"
                             "CHIP is: BGA\n"
                             "MAC FW Version:              2.4.9.1\n"
                             "PHY FW Version:              0.0.0.0\n"
                             "Chip Revision:               20\n"
                             "Chip mode:                   02\n"
                             "ROOT Clock:                  00f0\n"
                             "Slow Clock used:             00\n"
                             "Process Type:                01\n"
                             "ODP proccess:                01\n"
                             "Bluetooth Address:           02:a5:13:0d:00:05\n");
    // Any failing zax or hci command would leave a "returned" line on stderr.
    EXPECT_FALSE(has(s.first().err, "returned")) << s.first().err + s.summary;
}

TEST(ZaxDevice, SettersReachTheChip)
{
    // The lines run in this order: speed, an address in mixed case, a name, further zax options, a
    // raw command, a speed of 0, and finally hci info to read the address back.
    const sim_session_result s = run_on("uart-zax", "device -D\nzax -b 3000000\nzax -a 0a:1B:2c:3D:4e:5F\nzax -n orvex-7\n"
                                         "zax -R\nzax -t\nhci cmd 0xfe11\nzax -b 0\nhci info");
    EXPECT_EQ(s.first().status, 0);
    // The address typed in mixed case comes back all in lower case.
    EXPECT_TRUE(has(s.first().out, "Bluetooth Address:             0a:1b:2c:3d:4e:5f\n")) << s.first().out;
    // zax -b 0 is the only line expected to fail; the "returned" text is its trace.
    EXPECT_TRUE(has(s.first().err, "zax returned -1\n")) << "speed 0 is refused by the chip\n" << s.first().err + s.summary;
    // The summary keeps the 3000000 set earlier, so the refused zax -b 0 changed nothing, as the
    // chip and host speeds on the next line also show.
    EXPECT_TRUE(has(s.summary, "zax: software 1.10, revision 0x20 (BGA), MAC bin id 0x00058e20, UART 3000000\n"))
        << s.first().err + s.summary;
    EXPECT_TRUE(has(s.summary, "uart: chip at 3000000, host at 3000000\n")) << s.first().err + s.summary;
    EXPECT_TRUE(has(s.summary, "zax: sco over the transport, path applied\n")) << s.first().err + s.summary;
    EXPECT_TRUE(has(s.summary, "zax: random seeds taken: 1\n")) << s.first().err + s.summary;
}

TEST(ZaxDevice, InitImageFromTheOverrideFileIsHeldAsSent)
{
    const std::vector<uint8_t> image = joined(init_records);
    // The path is relative to the device root. The log's non-default message shows that this file,
    // not the built-in image, was read.
    const sim_session_result s = run_on("uart-zax", "device -D\nzax -W", {{"etc/strelkit/zax_init.hcd", bytes(image)}});
    EXPECT_EQ(s.first().status, 0);
    EXPECT_TRUE(has(s.first().log, "Using non-default init file")) << s.first().log;
    EXPECT_TRUE(has(s.first().log, "INIT Done! for zax_platform=1")) << s.first().log;
    EXPECT_TRUE(has(s.summary, "zax: image 1 launched: 4 records, " + std::to_string(image.size()) + " bytes\n"))
        << s.first().err + s.summary;
    // Each opcode count must match exactly, so any extra or missing command during the init fails
    // this line.
    EXPECT_TRUE(has(s.summary, "commands received: 7 (0x1001 x1 0xfc4c x2 0xfc4e x1 0xfe1f x2 0xff83 x1)\n")) << s.first().err + s.summary;
}

TEST(ZaxDevice, ARecordTheChipRefusesEndsTheInit)
{
    // Works on a copy, so init_records stays unchanged for the other tests.
    std::vector<std::vector<uint8_t>> records = init_records;
    records[2][7] = 0x30; // 0x30200005: outside the chip's RAM
    const sim_session_result s =
        run_on("uart-zax", "device -D\nzax -W", {{"etc/strelkit/zax_init.hcd", bytes(joined(records))}});
    EXPECT_EQ(s.first().status, 0) << "a failed init still counts as done";
    EXPECT_TRUE(has(s.first().log, "INIT failed!!! for the platform- zax_platform=1")) << s.first().log;
    // Two records counted as not launched: the refused one and the one after it.
    EXPECT_TRUE(has(s.summary, "zax: image records not launched: 2, 19 bytes\n")) << s.first().err + s.summary;
    EXPECT_FALSE(has(s.summary, "0xfc4e")) << "nothing after the refused record";
}

TEST(ZaxDevice, BootDownloadsItsImageThenPowerCyclesTheChip)
{
    // The short status block carries no bin id: the boot always goes on.
    const std::vector<uint8_t> boot = joined({init_records[0], init_records[3]});
    const sim_session_result s = run_on("uart-zax", "device -D\nzax -F",
                             {{"etc/strelkit/zax_boot.hcd", bytes(boot)}, {"etc/strelkit/bin_id.zax", "0\n"}});
    EXPECT_EQ(s.first().status, 0);
    EXPECT_TRUE(has(s.first().log, "BOOT Done! for zax_platform=1")) << s.first().log;
    // The image records are counted before the power cycle. After it the chip shows a second boot,
    // one opening of the power-off line, and no held image.
    EXPECT_TRUE(has(s.summary, "ZAX records: 1\n")) << "the image was launched before the power cycle\n" << s.first().err + s.summary;
    EXPECT_TRUE(has(s.summary, "chip: powered, boots 2\n")) << s.first().err + s.summary;
    EXPECT_TRUE(has(s.summary, "line power-off: opened 1 times\n")) << s.first().err + s.summary;
    EXPECT_FALSE(has(s.summary, "zax: image")) << "RAM is lost with power";
}

// The files of /etc/strelkit/ are regular files or none: a FIFO, a device or
// a folder in their place is passed over as a missing file would be.
TEST(ZaxDevice, FixedNameFilesThatAreNoRegularFilesAreNoFiles)
{
    // The boot's last line, hci cmd 0xfe1f, shows the rebooted chip's answer.
    const char *const boot_err = "HCI Command Response: 0E 0D 01 1F FE 00 01 0A 20 02 F0 00 00 01 01 \n";
    // For each case, a script places one odd entry, then the test expects the listed log records
    // in order and the given chip state in the summary. The expected stderr is the same for both
    // -F cases and empty for -W.
    const struct {
        const char *name;
        const char *commands;
        const char *setup;
        std::vector<std::string> records; // in this order
        const char *held;
        const char *err;
    } cases[] = {
        {"a FIFO for the bin id", "device -D\nzax -F", "mkfifo etc/strelkit/bin_id.zax",
         {"error com.orvex.bluetooth Strelkit /etc/strelkit/bin_id.zax is not a regular file, ignored",
          "error com.orvex.bluetooth Strelkit Unable to open file path=/etc/strelkit/bin_id.zax",
          "info com.orvex.bluetooth Strelkit BOOT Done! for zax_platform=1"},
         "chip: powered, boots 2\n", boot_err},
        {"a device for the boot image", "device -D\nzax -F", "ln -s /dev/zero etc/strelkit/zax_boot.hcd",
         {"info com.orvex.bluetooth Strelkit stat_result=0 file path=/etc/strelkit/zax_boot.hcd",
          "error com.orvex.bluetooth Strelkit /etc/strelkit/zax_boot.hcd is not a regular file, ignored",
          "info com.orvex.bluetooth Strelkit BOOT Done! for zax_platform=1"},
         "chip: powered, boots 2\n", boot_err},
        {"a folder for the init image", "device -D\nzax -W", "mkdir etc/strelkit/zax_init.hcd",
         {"error com.orvex.bluetooth Strelkit /etc/strelkit/zax_init.hcd is not a regular file, ignored",
          "info com.orvex.bluetooth Strelkit Using default init file"},
         "chip: powered, boots 1\n", ""},
    };
    for (const auto &c : cases) {
        // The script's relative paths match the ones sim_file uses elsewhere, so each odd entry
        // lands where the tool looks for its fixed-name file.
        const sim_session_result s = run_session({.device = {"--profile", "uart-zax"},
                                                  .paced = true,
                                                  .summary = sim_summary::file,
                                                  .script = std::string("mkdir -p etc/strelkit; ") + c.setup,
                                                  .runs = {{"-c", c.commands}}});
        EXPECT_FALSE(s.sim.timed_out) << c.name;
        EXPECT_EQ(s.first().status, 0) << c.name;
        EXPECT_EQ(s.first().err, c.err) << c.name;
        // Each expected record gets a line end, so it must match up to the end of a log line, not
        // just a prefix of one.
        std::vector<std::string> records;
        for (const std::string &record : c.records)
            records.push_back(record + "\n");
        EXPECT_TRUE(in_order(s.first().log, records)) << c.name;
        // In no case may the odd entry be taken as an override image or reported as a failed load.
        EXPECT_FALSE(has(s.first().log, "Using non-default init file")) << c.name;
        EXPECT_FALSE(has(s.first().log, "Unable to load HCD")) << c.name;
        EXPECT_TRUE(has(s.summary, c.held)) << c.name << "\n" << s.summary;
    }
}

TEST(ZaxDevice, AFailedStatusQueryIsReported)
{
    // The fault answers 0xfe1f with status 0x0c. zax -U is expected to report 65535 on stderr
    // rather than that status value.
    const sim_session_result s = run_on("uart-zax", "device -D\nzax -U", {}, {"cmd:0xfe1f=status:0x0c"});
    EXPECT_EQ(s.first().status, 0);
    EXPECT_TRUE(has(s.first().err, "zax returned 65535\n")) << s.first().err + s.summary;
    // The chip label's platform query met the fault too.
    EXPECT_TRUE(has(s.summary, "FAULT records: 2\n")) << s.first().err + s.summary;
}

// The debug dumps on a chip that sends nothing: each says so at the deadline,
// on standard error and in the log, and shows no byte that never came.
TEST(ZaxDevice, DumpsOfASilentChipSayThatNothingCame)
{
    // Each of the two dumps waits 10000 ms before giving up, so the run needs at least 20 seconds;
    // its limit is set to 60.
    const sim_session_result s = run_session({.device = {"--profile", "uart-zax"},
                                              .paced = true,
                                              .summary = sim_summary::file,
                                              .runs = {{"-c", "device -D\nzax -c\nzax -s"}},
                                              .limit = std::chrono::seconds(60)});
    EXPECT_EQ(s.first().status, 0);
    EXPECT_EQ(s.first().out, "Opening com.orvex.uart.bluetooth @ 115200 baud.\n");
    // Each dump prints its own message, but only one zax returned line is expected, with the value
    // 1.
    EXPECT_EQ(s.first().err, "No ACL data: nothing came within 10000 ms\n"
                             "No SCO data: nothing came within 10000 ms\n"
                             "zax returned 1\n");
    EXPECT_TRUE(has(s.first().log, "error com.orvex.bluetooth Strelkit No ACL data: nothing came within 10000 ms\n")) << s.first().log;
    EXPECT_TRUE(has(s.first().log, "error com.orvex.bluetooth Strelkit No SCO data: nothing came within 10000 ms\n")) << s.first().log;
}

} // namespace
