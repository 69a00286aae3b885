// Numbers of the recorder's metainfo.json over Wi-Fi, through the receiver's sockets: copied
// into metadata.json exactly, or the recording is refused.

#include "wifi_fixture.h"

using namespace kestrova;
using namespace kestrova::wifi_test;

TEST_F(WifiTest, DeviceNumbersReachTheCopyExactlyOrTheRecordingIsRefused) {
    struct Case {
        const char* what;
        std::string members;                 // datasetType and chunkIndex as the recorder wrote them
        std::optional<std::string> written;  // their lines in metadata.json; absent: refused
    };
    const Case cases[] = {
        {"an integer of 30 digits", R"("datasetType":"raw","chunkIndex":123456789012345678901234567890)", std::nullopt},
        {"a negative one", R"("datasetType":"raw","chunkIndex":-123456789012345678901234567890)", std::nullopt},
        {"2^64 deep inside", R"("datasetType":{"takes":[1,18446744073709551616]},"chunkIndex":0)", std::nullopt},
        {"the largest 64-bit integers", R"("datasetType":-9223372036854775808,"chunkIndex":18446744073709551615)",
         "    \"dataset_type\": -9223372036854775808,\n    \"chunk_index\": 18446744073709551615,\n"},
        {"a float stays the same float", R"("datasetType":"raw","chunkIndex":1.5e300)",
         "    \"dataset_type\": \"raw\",\n    \"chunk_index\": 1.5e+300,\n"},
    };
    start();
    std::size_t published = 0;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A recording of its own each, so that no answer comes from an earlier one.
        const std::string name = "20260910_18583" + std::to_string(n++);
        const fs::path source = write_native(recorder, name);
        test::write_file(source / "metainfo.json", R"({"deviceSn":"E2SIM0001","sessionId":")" + name + "\"," +
                                                       c.members + "}");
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
