// Numbers of the recorder's metainfo.json over Wi-Fi, through the receiver's sockets: copied
// into metadata.json exactly, or the recording is refused.

#include "e2_metainfo_numbers.h"
#include "wifi_fixture.h"

using namespace kestrova;
using namespace kestrova::wifi_test;

TEST_F(WifiTest, DeviceNumbersReachTheCopyExactlyOrTheRecordingIsRefused) {
    start();
    std::size_t published = 0;
    int n = 0;
    for (const test::MetainfoNumbers& c : test::metainfo_numbers()) {
        SCOPED_TRACE(c.what);
        // A recording of its own each, so that no answer comes from an earlier one.
        const std::string name = "20260910_18583" + std::to_string(n++);
        const fs::path source = write_native(recorder, name);
        test::write_file(source / "metainfo.json", test::metainfo_with("E2SIM0001", name, c.members));
        const auto reply = e2wifi::send_recording(at, source);
        if (!c.written) {
            EXPECT_EQ(reply, "REQUEST_REJECTED");
            continue;
        }
        EXPECT_EQ(reply, "PC_RECORDING_VERIFIED " + e2wifi::manifest_of(source));
        ASSERT_EQ(store().new_pc_recording_count(), ++published);
        const std::string bytes = test::read_file(store().new_pc_recordings().back().path / "metadata.json");
        EXPECT_NE(bytes.find(*c.written), std::string::npos) << bytes;
    }
    // Only the recordings taken exactly were published.
    EXPECT_EQ(test::names_in(output).size(), published);
}
