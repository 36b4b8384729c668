// Facts from the device tree: transport kind, speed, address, blobs and the
// Wi-Fi module revision.
#include "platform/device_tree.h"
#include "temp_device_root.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

// One row of the transport-kind table: the tree values and registry services to create, and the
// kind transport_kind_compute must return for them.
struct kind_case {
    const char *title;
    // Each value is stored as a 4-byte little-endian transport-encoding under arm-io/<node>.
    std::vector<std::pair<std::string, uint32_t>> encodings; // node -> "transport-encoding"
    // Each is registered with the class "Probe", so only the name can steer the result.
    std::vector<std::string> services;                         // registry services present
    // Usually a TRANSPORT_ constant; the raw 2 in one row shows that a tree value with no constant
    // of its own comes back unchanged.
    int kind;
};

// Taken together, the rows fix the order of decision. velspar-bt is read before bluetooth, and its
// 8 falls back to bluetooth. The high bits of an encoding are dropped, so 0x00010006 acts as 6. A
// matching registry service beats any tree value. USB service names beat UART names, and UART
// names beat the module service, whatever order they were created in.
const kind_case kind_cases[] = {
    {"nothing", {}, {}, TRANSPORT_NONE},
    {"bluetooth_6", {{"bluetooth", 6}}, {}, TRANSPORT_ORVEXBT},
    {"velspar_7", {{"velspar-bt", 7}}, {}, TRANSPORT_PCIE},
    {"velspar_3", {{"velspar-bt", 3}}, {}, TRANSPORT_UART},
    {"velspar_2_passes_through", {{"velspar-bt", 2}}, {}, 2},
    {"upper_bits_dropped", {{"velspar-bt", 0x00010006}}, {}, TRANSPORT_ORVEXBT},
    {"velspar_8_falls_back", {{"velspar-bt", 8}, {"bluetooth", 3}}, {}, TRANSPORT_UART},
    {"velspar_first", {{"velspar-bt", 6}, {"bluetooth", 7}}, {}, TRANSPORT_ORVEXBT},
    {"module_overrides_6", {{"velspar-bt", 6}}, {"OrvexBluetoothModule"}, TRANSPORT_PCIE},
    {"module_alone", {}, {"OrvexBluetoothModule"}, TRANSPORT_PCIE},
    {"usb_host", {{"bluetooth", 6}}, {"Bluetooth USB Host Controller"}, TRANSPORT_USB},
    {"download_device", {}, {"Broadcom Bluetooth Download Device"}, TRANSPORT_USB},
    {"blth", {{"velspar-bt", 7}}, {"BLTH"}, TRANSPORT_UART},
    {"usb_serial", {}, {"USB-Serial (0001)"}, TRANSPORT_UART},
    {"usb_before_uart", {}, {"BLTH", "Broadcom Bluetooth Download Device"}, TRANSPORT_USB},
    {"uart_before_module", {}, {"OrvexBluetoothModule", "USB-Serial (0001)"}, TRANSPORT_UART},
};

// gtest calls this to print a failing row, so a failure shows the row's title instead of its raw
// bytes.
void PrintTo(const kind_case &c, std::ostream *os) { *os << c.title; }

class TransportKind : public testing::TestWithParam<kind_case> {};

TEST_P(TransportKind, FollowsTreeAndProbes)
{
    // A root for this row only, holding just the nodes and services that the loops below add.
    temp_device_root root;
    for (const auto &[node, value] : GetParam().encodings)
        root.node_property("arm-io/" + node, "transport-encoding", le32(value));
    for (const std::string &service : GetParam().services)
        root.service(service, "Probe");
    // transport_kind_compute is called rather than get_transport_kind, because the latter keeps
    // its first answer for the process, as ComputedOnceForTheProcess shows.
    EXPECT_EQ(transport_kind_compute(), GetParam().kind);
}

// The titles become the test names, so gtest needs them to be unique and to hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, TransportKind, testing::ValuesIn(kind_cases),
                         [](const testing::TestParamInfo<kind_case> &param) { return std::string(param.param.title); });

TEST(TransportKindDetails, TheTreeValueIsLoggedAndShortValuesCountAsMissing)
{
    temp_device_root root;
    root.node_property("velspar-bt", "transport-encoding", le32(7));
    // read_transport_encoding looks at one node only; 7 maps to PCIE here, just as in the table.
    EXPECT_EQ(read_transport_encoding("velspar-bt"), TRANSPORT_PCIE);
    // Exactly one debug line is written, and it carries the raw number read from the tree.
    EXPECT_EQ(root.log_count("debug com.orvex.bluetooth Strelkit DeviceTree transport = 7"), 1);

    // Two bytes are shorter than the 32-bit field, so the value counts as absent: the result is
    // TRANSPORT_NONE and one "fewer than 4" line is logged.
    root.node_property("bluetooth", "transport-encoding", {6, 0});
    EXPECT_EQ(read_transport_encoding("bluetooth"), TRANSPORT_NONE);
    EXPECT_EQ(root.log_count("fewer than 4"), 1);
}

// The first get_transport_kind returns ORVEXBT. The module service added afterwards would turn
// that into PCIE (row module_overrides_6) if the kind were recomputed, so an equal second answer
// shows the cache. std::_Exit skips destructors and atexit handlers, leaving the exit code as the
// only result.
TEST(TransportKindDetails, ComputedOnceForTheProcess)
{
    // In a child, so that this process's own cached value plays no part.
    EXPECT_EXIT(
        {
            temp_device_root root;
            root.node_property("bluetooth", "transport-encoding", le32(6));
            int first = get_transport_kind();
            root.service("OrvexBluetoothModule", "OrvexBluetoothModule");
            std::_Exit(first == TRANSPORT_ORVEXBT && get_transport_kind() == first ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// BT_BAUDRATE is cleared before and after each test, so a value set here can't reach the next
// test.
class TransportSpeed : public testing::Test {
protected:
    void SetUp() override { unsetenv("BT_BAUDRATE"); }
    void TearDown() override { unsetenv("BT_BAUDRATE"); }
    temp_device_root root;
};

// The variable overrides the tree's 1500000 and is read with C base prefixes: "0x" means hex and a
// leading 0 means octal ("010" gives 8). The 115200 floor does not apply, so 9600 and 0 come back
// as given. Text beyond 32 bits saturates at 0xFFFFFFFF.
TEST_F(TransportSpeed, EnvironmentWinsWithoutAFloor)
{
    root.node_property("bluetooth", "transport-speed", le32(1500000));
    const std::pair<const char *, uint32_t> cases[] = {
        {"0x2DC6C0", 3000000}, {"9600", 9600}, {"0", 0}, {"010", 8}, {"0x1FFFFFFFF", 0xFFFFFFFF}};
    for (const auto &[text, speed] : cases) {
        setenv("BT_BAUDRATE", text, 1);
        EXPECT_EQ(get_transport_speed(), speed) << text;
    }
}

TEST_F(TransportSpeed, TreeSpeedHasA115200Floor)
{
    EXPECT_EQ(get_transport_speed(), 0u); // no node
    root.node_property("velspar-bt", "transport-speed", le32(3000000));
    // Speed is read only from the bluetooth node, unlike the encoding and the address, which look
    // at velspar-bt first.
    EXPECT_EQ(get_transport_speed(), 0u); // only "bluetooth" is asked
    // Tree values below 115200 give 0 (115199 gives 0, 115200 is kept), and there is no upper cap:
    // 0x80000000 passes through.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {115200, 115200}, {115199, 0}, {9600, 0}, {3000000, 3000000}, {0x80000000u, 0x80000000u}};
    for (const auto &[stored, speed] : cases) {
        root.node_property("bluetooth", "transport-speed", le32(stored));
        EXPECT_EQ(get_transport_speed(), speed) << stored;
    }
    // A 3-byte value counts as missing, and its length is logged once.
    root.node_property("bluetooth", "transport-speed", {0x00, 0xC2, 0x01});
    EXPECT_EQ(get_transport_speed(), 0u);
    EXPECT_EQ(root.log_count("DeviceTree transport-speed of bluetooth holds 3 bytes"), 1);
}

TEST(LocalAddress, FallsBackFromVelsparToBluetooth)
{
    temp_device_root root;
    uint8_t address[6] = {};
    // With neither node holding an address, the status is 6.
    EXPECT_EQ(get_local_mac_address(address), 6);
    root.node_property("velspar-bt", "transport-encoding", le32(6));
    // Seven bytes are accepted, and only the first six land in the buffer, as the check below
    // shows.
    root.node_property("bluetooth", "local-mac-address", {1, 2, 3, 4, 5, 6, 7});
    // Reading velspar-bt directly still gives 6, since that node has only an encoding;
    // get_local_mac_address falls back to bluetooth and succeeds.
    EXPECT_EQ(read_local_mac_address("velspar-bt", address), 6);
    EXPECT_EQ(get_local_mac_address(address), 0);
    EXPECT_EQ(std::vector<uint8_t>(address, address + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

    root.node_property("velspar-bt", "local-mac-address", {9, 9, 9, 9, 9}); // too short: missing
    // The buffer is zeroed, so the address[0] == 1 below proves the fallback wrote it again and
    // did not just leave the old value.
    std::memset(address, 0, sizeof(address));
    EXPECT_EQ(get_local_mac_address(address), 0);
    EXPECT_EQ(address[0], 1);
    // A full six bytes on velspar-bt win over the bluetooth value.
    root.node_property("velspar-bt", "local-mac-address", {0xA, 0xB, 0xC, 0xD, 0xE, 0xF});
    EXPECT_EQ(get_local_mac_address(address), 0);
    EXPECT_EQ(address[0], 0xA);
    EXPECT_EQ(address[5], 0xF);
}

// What one calibration getter reported: its status, the bytes it handed back, whether it returned
// a buffer at all, and the length it left.
struct blob_result {
    int status;
    std::vector<uint8_t> bytes;
    bool copied;
    uint16_t length;
};

// The length starts at 0xBEEF so that a getter which never writes it can be told from one that
// writes 0. The caller owns the returned buffer, so the bytes are copied out and the buffer is
// released with free.
blob_result get_blob(int (*getter)(uint8_t **, uint16_t *))
{
    uint8_t *copy = nullptr;
    uint16_t length = 0xBEEF;
    // Members of a braced initializer are evaluated left to right, so copy and length are read
    // only after the getter has run.
    blob_result result{getter(&copy, &length), {}, copy != nullptr, length};
    if (copy != nullptr)
        result.bytes.assign(copy, copy + length);
    free(copy);
    return result;
}

TEST(CalibrationBlobs, EachGetterReadsItsProperty)
{
    temp_device_root root;
    const std::pair<int (*)(uint8_t **, uint16_t *), const char *> getters[] = {
        {get_zax_calibration, "bluetooth-zax-calibration"},
        {get_tx_calibration, "bluetooth-tx-calibration"},
        {get_tx_calibration_ext, "bluetooth-tx-calibration-ext"},
        {get_rx_calibration, "bluetooth-rx-calibration"},
        {get_quinta_calibration, "bluetooth-quinta-calibration"},
        {get_quinta_calibration_bf, "bluetooth-quinta-calibration-bf"},
    };
    for (const auto &[getter, property] : getters) {
        // Before the property exists, every getter returns 6.
        EXPECT_EQ(get_blob(getter).status, 6) << property;
        // The property's own name is used as its bytes, so each getter gets a value the others
        // don't have.
        std::vector<uint8_t> value = bytes_of(property);
        root.node_property("bluetooth", property, value);
        blob_result got = get_blob(getter);
        EXPECT_EQ(got.status, 0) << property;
        EXPECT_EQ(got.bytes, value) << property;
    }
}

// Once velspar-bt exists (here through its encoding alone), the calibration getters read only that
// node. Unlike the address, they don't fall back to bluetooth's value, so the result is 6.
TEST(CalibrationBlobs, VelsparWithoutThePropertyDoesNotFallBack)
{
    temp_device_root root;
    root.node_property("bluetooth", "bluetooth-tx-calibration", {1, 2});
    root.node_property("velspar-bt", "transport-encoding", le32(6));
    EXPECT_EQ(get_blob(get_tx_calibration).status, 6);
}

TEST(CalibrationBlobs, EmptyOtherTypedAndOversizedValues)
{
    temp_device_root root;
    // An empty value succeeds with length 0 and no buffer.
    root.node_property("velspar-bt", "bluetooth-rx-calibration", {});
    blob_result empty = get_blob(get_rx_calibration);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.length, 0);
    EXPECT_FALSE(empty.copied);

    // A value stored with the type "text" returns status 0 but no buffer, and the length is left
    // at its starting value.
    root.node_property("velspar-bt", "bluetooth-rx-calibration", bytes_of("text"), "text");
    blob_result typed = get_blob(get_rx_calibration);
    EXPECT_EQ(typed.status, 0);
    EXPECT_EQ(typed.length, 0xBEEF); // untouched
    EXPECT_FALSE(typed.copied);
    // Deleting the .type file beside the property makes the value untyped again before the next
    // case.
    root.remove("run/strelkit/device-tree/velspar-bt/bluetooth-rx-calibration.type");

    // 65535 is the largest count a uint16_t length can hold, and a value of exactly that size
    // comes back whole.
    std::vector<uint8_t> largest(65535, 0x5A);
    root.node_property("velspar-bt", "bluetooth-rx-calibration", largest);
    blob_result fits = get_blob(get_rx_calibration);
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(fits.length, 65535);
    EXPECT_EQ(fits.bytes, largest);

    // At 65536 bytes the size can't be reported, so the getter returns 6, hands back no buffer,
    // leaves the length untouched and logs one error with the size.
    largest.push_back(0x5A);
    root.node_property("velspar-bt", "bluetooth-rx-calibration", largest);
    blob_result refused = get_blob(get_rx_calibration);
    EXPECT_EQ(refused.status, 6);
    EXPECT_FALSE(refused.copied);
    EXPECT_EQ(refused.length, 0xBEEF);
    EXPECT_EQ(root.log_count("error com.orvex.bluetooth Strelkit DeviceTree bluetooth-rx-calibration holds 65536"),
              1);
}

TEST(CalibrationBlobs, ByType)
{
    temp_device_root root;
    // The lengths differ (1 and 2), so the check length == type - 5 shows that type 6 reads the
    // wbcl property and type 7 reads the bcal one.
    root.node_property("velspar-bt", "bluetooth-zax-wbcl-calibration", {6});
    root.node_property("velspar-bt", "bluetooth-zax-bcal-calibration", {7, 7});
    for (int type : {6, 7, 0, 5, 8}) {
        uint8_t *copy = nullptr;
        uint16_t length = 0;
        int status = get_zax_calibration_by_type(&copy, &length, type);
        if (type == 6 || type == 7) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(length, type - 5);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy[0], type);
        } else {
            // Every other type, on either side of 6 and 7, gives 1 and no buffer.
            EXPECT_EQ(status, 1) << type;
            EXPECT_EQ(copy, nullptr);
        }
        free(copy);
    }
}

TEST(ModuleRevision, ParseStaysWithinTheText)
{
    // A revision is the text after "s=", at most two characters, ending at the end of the view or
    // at a NUL. "s=" with nothing after it counts as found, with an empty revision. In "x s", with
    // its view cut to three bytes, no "=" follows the s, and parsing must not read past that cut.
    const std::tuple<std::string_view, bool, const char *> cases[] = {
        {"m=4387 s=C2 v=USI", true, "C2"},
        {"abc s=", true, ""},
        {"s=A", true, "A"},
        {"no revision here", false, ""},
        {std::string_view("s=\0Z", 4), true, ""},
        {std::string_view("x s", 3), false, ""},
    };
    for (const auto &[text, found, revision] : cases) {
        // The buffer starts as '?' so that STREQ proves a terminator is written on every path,
        // including when nothing is found.
        char out[3] = {'?', '?', '?'};
        EXPECT_EQ(wifi_module_revision_parse(text, out), found) << text;
        EXPECT_STREQ(out, revision) << text;
    }
}

TEST(ModuleRevision, FoundByClassAndLogged)
{
    temp_device_root root;
    root.service("wlan", "OrvexBCMWLANCore");
    // The value is 16 bytes and ends in a NUL; the log line below quotes the text only up to that
    // NUL.
    root.service_property("wlan", "ModuleInfo", bytes_of(std::string("m=4387 s=C2 v=m\0", 16)));
    char revision[3];
    // The service is found by its class; the name "wlan" plays no part.
    wifi_module_revision_search(revision);
    EXPECT_STREQ(revision, "C2");
    EXPECT_EQ(root.log_count("info com.orvex.bluetooth Strelkit ModuleInfo \"m=4387 s=C2 v=m\""), 1);
}

TEST(ModuleRevision, NoRevisionIsOneParseErrorWithoutRetry)
{
    temp_device_root root;
    root.service("wlan", "OrvexBCMWLANCore");
    // Neither a value with no "s=" nor one whose revision is made of non-ASCII bytes gives a
    // revision. Each logs one parse error, and neither is retried.
    for (const std::string &info : {std::string("m=4387 v=m"), std::string("s=\xC3\xA9")}) {
        root.service_property("wlan", "ModuleInfo", bytes_of(info));
        // The 'x' shows that a failed search clears the output.
        char revision[3] = {'x', 0, 0};
        wifi_module_revision_search(revision);
        EXPECT_STREQ(revision, "");
    }
    EXPECT_EQ(root.log_count("error com.orvex.bluetooth Strelkit Failed to parse ModuleInfo property"), 2);
    EXPECT_EQ(root.log_count("Retrying"), 0);
}

TEST(ModuleRevision, WaitsForTheServiceAndItsProperty)
{
    temp_device_root root;
    // Each step waits for the search's own retry line before publishing, so both retry paths are
    // exercised in order: the missing service first, then the missing property.
    std::thread driver([&root] {
        // Publish step by step, each once the search has seen the one before.
        auto wait_log = [&root](const char *text) {
            while (root.log_count(text) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        wait_log("No wifi service. Retrying...");
        root.service("wlan", "OrvexBCMWLANCore");
        wait_log("No ModuleInfo property. Retrying...");
        root.service_property("wlan", "ModuleInfo", bytes_of("s=B1"), "text");
    });
    char revision[3];
    // This blocks until the property has appeared, so the driver thread has finished publishing
    // before the join below.
    wifi_module_revision_search(revision);
    driver.join();
    EXPECT_STREQ(revision, "B1");
    // EXPECT_GE is used because the search may retry, and log, more than once while it waits.
    EXPECT_GE(root.log_count("info com.orvex.bluetooth Strelkit No wifi service. Retrying..."), 1);
    EXPECT_GE(root.log_count("No ModuleInfo property. Retrying..."), 1);
}

TEST(ModuleRevision, FilledOnceForTheProcess)
{
    // The property is changed to D4 after the first call. Both calls still give C2, so the
    // revision is read once per process; the test runs in a child so this process's cache stays
    // untouched.
    EXPECT_EXIT(
        {
            temp_device_root root;
            root.service("wlan", "OrvexBCMWLANCore");
            root.service_property("wlan", "ModuleInfo", bytes_of("s=C2"));
            const char *first = get_wifi_module_revision();
            root.service_property("wlan", "ModuleInfo", bytes_of("s=D4"));
            std::_Exit(std::strcmp(first, "C2") == 0 && std::strcmp(get_wifi_module_revision(), "C2") == 0 ? 0
                                                                                                           : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
