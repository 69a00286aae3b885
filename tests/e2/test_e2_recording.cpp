// The E2 recording contract: creation time, unit id, duration, identity and the bytes of metadata.json.

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "e2/recording.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace kestrova;
namespace e2 = kestrova::e2;

namespace {

using e2::IdentityFailure;
// The default session id in source_of and the folder name passed to identity. The unit id hashes
// it together with the serial, so another value here changes the eight-symbol endings expected
// below.
const std::string NAME = "20260910_185832";

// Rows as the recorder writes them: microseconds first, exposure start second.
std::string camera_rows(std::int64_t first_ns, int frames = 3, std::int64_t step_ns = 66666666) {
    // The microsecond column is the nanosecond value cut by integer division, so both columns
    // describe the same instant. With 16 frames from EXPOSURE the last row is 15 * 66666666 =
    // 999999990 ns later, and its cut value is exactly 1000000 us above the first, which gives the
    // duration of 1000 ms expected below.
    std::string text = "timestamp_us,exposure_start_utc_ns,exposure_duration_ns,frame_index\n";
    for (int i = 0; i < frames; ++i) {
        std::int64_t ns = first_ns + i * step_ns;
        text += std::to_string(ns / 1000) + "," + std::to_string(ns) + ",8000000," + std::to_string(i) + "\n";
    }
    return text;
}

// The defaults form a source that identity accepts for the folder NAME; a test overrides one
// argument to break just that rule.
Json source_of(const std::string& serial = "E2SIM0001", const std::string& session = NAME) {
    return Json{{"deviceSn", serial}, {"sessionId", session}, {"datasetType", "raw"}, {"chunkIndex", 0}};
}

constexpr std::int64_t EXPOSURE = 1789066712079123456;  // 2026-09-10T18:58:32.079123456Z

}  // namespace

TEST(E2Recording, CreationTime) {
    // The fraction .079123456 keeps its first three digits; the remaining 123456 ns are dropped.
    EXPECT_EQ(e2::created_at(camera_rows(EXPOSURE)), "2026-09-10T18:58:32.079Z");
    EXPECT_EQ(e2::created_at(camera_rows(0)), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(e2::created_at(camera_rows(999999999)), "1970-01-01T00:00:00.999Z");
    EXPECT_EQ(e2::created_at(camera_rows(1999999999)), "1970-01-01T00:00:01.999Z");  // truncated, never rounded
    // Quoted cells, CR LF line ends, and the column found by its name wherever it stands.
    EXPECT_EQ(e2::created_at("\"frame, index\",\"exposure_start_utc_ns\"\r\n\"0\",\"1789066712079123456\"\r\n"),
              "2026-09-10T18:58:32.079Z");
    // The largest signed 64-bit value is still a valid time: 9223372036.854775807 seconds after
    // 1970. The loop below refuses the next higher number.
    EXPECT_EQ(e2::created_at("exposure_start_utc_ns\n9223372036854775807\n"), "2262-04-11T23:47:16.854Z");

    const std::string header = "timestamp_us,exposure_start_utc_ns\n";
    // The refused inputs are, in order: no data row, no such column, a row too short to reach it,
    // an empty cell, trailing letters, a negative number, a fraction, one more than the signed
    // 64-bit maximum, and an empty text. They share one failure code, so the text is printed to
    // tell them apart.
    for (const std::string& text :
         {header, std::string("timestamp_us,exposure_ns\n1,2\n"), header + "1\n", header + "1,\n", header + "1,12x\n",
          header + "1,-1\n", header + "1,1.5\n", header + "1,9223372036854775808\n", std::string()})
        EXPECT_EQ(test::code_of<IdentityFailure>([&] { e2::created_at(text); }), IdentityFailure::created_at) << text;
}

// An id is "unit_", the site, the creation time without its punctuation, and eight symbols of five
// bits each. The hash covers only serial and name, so site and time show up in the id but do not
// alter the ending.
TEST(E2Recording, UnitIdFromSerialAndName) {
    // Known answers: SHA-256("E2SIM0001" NUL "20260910_185832"), first 40 bits as 8 symbols.
    EXPECT_EQ(e2::unit_id("local", "2026-09-10T18:58:32.079Z", "E2SIM0001", NAME),
              "unit_local_20260910T185832079Z_SJCZD8N9");
    EXPECT_EQ(e2::unit_id("site-a_1", "2026-09-10T18:58:32.079Z", "E2SIM0002", NAME),
              "unit_site-a_1_20260910T185832079Z_HPTGDKMG");
    EXPECT_EQ(e2::unit_id("local", "2026-09-10T18:58:32.079Z", "センサー", NAME),
              "unit_local_20260910T185832079Z_R9RAFSE2");  // the serial's UTF-8 bytes
    // The separator keeps serial and name apart.
    EXPECT_EQ(e2::unit_id("local", "1970-01-01T00:00:00.000Z", "AB", "C"), "unit_local_19700101T000000000Z_VYKK9TM2");
    // Joined directly, "AB" + "C" and "A" + "BC" would both hash "ABC" and end alike. The NUL
    // between the parts makes the endings differ.
    EXPECT_EQ(e2::unit_id("local", "1970-01-01T00:00:00.000Z", "A", "BC"), "unit_local_19700101T000000000Z_CB5BCK2P");
    // A site id may not be empty, hold capitals or a space, or begin with a hyphen; "site-a_1"
    // above shows that an inner hyphen, an underscore and a digit pass.
    for (const char* site : {"", "Local", "-a", "a b"})
        EXPECT_EQ(test::code_of<IdentityFailure>([&] { e2::unit_id(site, "2026-09-10T18:58:32.079Z", "E2SIM0001", NAME); }),
                  IdentityFailure::bad_site_id)
            << site;
    // A malformed creation time is refused with the same code that created_at uses for unreadable
    // rows.
    EXPECT_EQ(test::code_of<IdentityFailure>([&] { e2::unit_id("local", "yesterday", "E2SIM0001", NAME); }),
              IdentityFailure::created_at);
}

// The rows that make created_at throw give 0 here, so an odd time column costs only the duration
// and not the identity.
TEST(E2Recording, DurationNeverFails) {
    struct Case {
        std::string text;
        std::int64_t expected;
    };
    const std::string header = "timestamp_us,exposure_start_utc_ns\n";
    // The result is last minus first timestamp_us, cut to whole milliseconds: 2500999 - 1000000 =
    // 1500999 us gives 1500. A bad cell in a middle row gives 0 although first and last are fine.
    // In the last case the difference is 2^64 - 1 us, too large for a signed 64-bit subtraction,
    // while the quotient by 1000 fits the result.
    const Case cases[] = {
        {camera_rows(EXPOSURE, 16), 1000},                       // 15 steps of 66,666 us
        {header + "1000000,5\n\n2500999,6\n\n", 1500},           // empty lines skipped
        {header, 0},                                             // no data row
        {header + "1000,5\n", 0},                                // one row
        {header + "5000,5\n1000,6\n", 0},                        // last smaller than first
        {header + "1000,5\nx,6\n9000,7\n", 0},                   // one row not an integer
        {"", 0},                                                 // no header
        {header + "-9223372036854775808,1\n9223372036854775807,2\n", 18446744073709551},  // the whole range
    };
    for (const auto& c : cases) EXPECT_EQ(e2::duration_ms(c.text), c.expected) << c.text;
}

TEST(E2Recording, IdentityAndMetadataBytes) {
    // Sixteen frames, so that actual_duration_ms in the expected text is 1000 and not the 133 ms
    // that the three default frames would span.
    const auto usb = e2::identity(source_of(), camera_rows(EXPOSURE, 16), "local", NAME);
    EXPECT_EQ(usb.name, NAME);
    EXPECT_EQ(usb.unit_id, "unit_local_20260910T185832079Z_SJCZD8N9");
    // The whole byte form: member order, indentation, one line feed at the end.
    const std::string expected_bytes = R"({
  "schema": "kestrova.e2.raw.v1",
  "unit_id": "unit_local_20260910T185832079Z_SJCZD8N9",
  "site_id": "local",
  "created_at": "2026-09-10T18:58:32.079Z",
  "actual_duration_ms": 1000,
  "preview_file": "Camera0/video.mp4",
  "preview_audio_file": "Audio/audio.mp4",
  "files": [
    "Audio/audio.mp4",
    "Audio/metainfo.csv",
    "Camera0/camera_params.json",
    "Camera0/metainfo.csv",
    "Camera0/video.mp4",
    "Camera1/camera_params.json",
    "Camera1/metainfo.csv",
    "Camera1/video.mp4",
    "Sensors/accel.csv",
    "Sensors/gyro.csv",
    "Sensors/imu_calibration.json",
    "Sensors/mag.csv",
    "id.txt",
    "metainfo.json",
    "metadata.json"
  ],
  "source": {
    "device": "dravo-e2",
    "device_serial": "E2SIM0001",
    "recording_name": "20260910_185832",
    "dataset_type": "raw",
    "chunk_index": 0,
    "time_basis": "camera0-exposure-start-utc-ns"
  }
}
)";
    // A byte comparison, not a comparison of parsed values, because the SHA-256 of exactly these
    // bytes is what local_expected lists for metadata.json.
    EXPECT_EQ(e2::metadata_bytes(usb.metadata), expected_bytes);

    // Over Wi-Fi: the same unit id, a metadata.json that differs only in source.transport.
    const auto wifi = e2::identity(source_of(), camera_rows(EXPOSURE, 16), "local", NAME, "wifi");
    EXPECT_EQ(wifi.unit_id, usb.unit_id);
    EXPECT_EQ(wifi.metadata["source"]["transport"], "wifi");
    // The transport member comes after time_basis, so the members before it keep their places.
    EXPECT_EQ(std::prev(wifi.metadata["source"].end()).key(), "transport");
    EXPECT_NE(e2::metadata_bytes(wifi.metadata), e2::metadata_bytes(usb.metadata));
    EXPECT_TRUE(e2::same_apart_from_transport(usb.metadata, wifi.metadata));
    Json other = wifi.metadata;
    // This copy now differs from the USB form in transport and in chunk_index; only the first
    // difference is forgiven.
    other["source"]["chunk_index"] = 1;
    EXPECT_FALSE(e2::same_apart_from_transport(usb.metadata, other));

    const std::map<std::string, std::string> native = {{"id.txt", std::string(64, 'a')}};
    // The native hashes pass through unchanged, and one entry for metadata.json is added, computed
    // from the metadata.
    const auto expected = e2::local_expected(native, usb.metadata);
    EXPECT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected.at("id.txt"), std::string(64, 'a'));
    EXPECT_EQ(expected.at("metadata.json"), crypto::sha256_hex(expected_bytes));
    // The transport is part of the hashed bytes, so the two forms of one recording have different
    // hashes. Treating them as the same recording takes same_apart_from_transport.
    EXPECT_NE(e2::local_expected(native, wifi.metadata).at("metadata.json"), expected.at("metadata.json"));

    // What the recorder wrote is copied as it is: missing members become null, any JSON value stays.
    Json odd = {{"deviceSn", "E2\"\x01ö"}, {"sessionId", NAME}, {"chunkIndex", {{"part", 2.5}, {"of", Json::array()}}}};
    const auto copied = e2::identity(odd, camera_rows(EXPOSURE), "local", NAME);
    EXPECT_TRUE(copied.metadata["source"]["dataset_type"].is_null());
    EXPECT_EQ(copied.metadata["source"]["chunk_index"], odd["chunkIndex"]);
    const std::string bytes = e2::metadata_bytes(copied.metadata);
    // The quote and the control character are escaped, while ö stays as its UTF-8 bytes.
    EXPECT_NE(bytes.find(R"("device_serial": "E2\"\u0001ö",)"), std::string::npos) << bytes;
    // "part" stays ahead of "of", which shows that members keep the order they were written in and
    // are not sorted. An empty array stays on one line.
    EXPECT_NE(bytes.find("\"chunk_index\": {\n      \"part\": 2.5,\n      \"of\": []\n    },"), std::string::npos) << bytes;
}

TEST(E2Recording, IdentityRefusesWhatDoesNotBelongToTheFolder) {
    const std::string rows = camera_rows(EXPOSURE);
    // 128 characters of three UTF-8 bytes each pass; 129 do not, whatever the byte count.
    std::string serial_128;
    // This makes 384 bytes, so a limit counted in bytes would refuse a serial that has to pass.
    for (int i = 0; i < 128; ++i) serial_128 += "機";
    EXPECT_EQ(e2::identity(source_of(serial_128), rows, "local", NAME).metadata["source"]["device_serial"], serial_128);
    EXPECT_EQ(test::code_of<IdentityFailure>([&] { e2::identity(source_of(serial_128 + "a"), rows, "local", NAME); }),
              IdentityFailure::name_mismatch);

    // The source must be an object whose deviceSn is a non-empty string and whose sessionId equals
    // the folder name. The number 42 is refused, not turned into text.
    const Json refused[] = {
        source_of("E2SIM0001", "20260910_185833"),  // another folder's session
        Json::array({source_of()}),                 // not an object
        source_of(""),                              // empty serial
        Json{{"deviceSn", 42}, {"sessionId", NAME}},
        Json{{"deviceSn", "E2SIM0001"}},            // no session id
    };
    for (const auto& source : refused)
        EXPECT_EQ(test::code_of<IdentityFailure>([&] { e2::identity(source, rows, "local", NAME); }),
                  IdentityFailure::name_mismatch)
            << source.dump();
    EXPECT_EQ(test::code_of<IdentityFailure>([&] {
                  // The last argument replaces the code reported for a mismatch; the refusal
                  // itself is the same as in the loop. The nullopt before it stands for no
                  // transport.
                  e2::identity(refused[0], rows, "local", NAME, std::nullopt, IdentityFailure::name_mismatch_usb);
              }),
              IdentityFailure::name_mismatch_usb);

    // The creation time is read before the site id is checked.
    EXPECT_EQ(test::code_of<IdentityFailure>([&] { e2::identity(source_of(), "exposure_start_utc_ns\n", "BAD", NAME); }),
              IdentityFailure::created_at);
    EXPECT_EQ(test::code_of<IdentityFailure>([&] { e2::identity(source_of(), rows, "BAD", NAME); }),
              IdentityFailure::bad_site_id);
}

TEST(E2Recording, NamesAndFiles) {
    // The pattern looks at digits only, eight, an underscore and six, so a date that is not in the
    // calendar passes.
    for (const char* name : {"20260910_185832", "00000000_000000"}) EXPECT_TRUE(full_match(e2::RECORDING_NAME(), name));
    // "2026091_1858320" has the right length but its underscore is one place early. A name with
    // one digit too many fails because the whole text has to match.
    for (const char* name : {"20260910-185832", "2026091_1858320", "20260910_18583", "20260910_1858321", ".e2-x", ""})
        EXPECT_FALSE(full_match(e2::RECORDING_NAME(), name)) << name;
    // In byte order capitals come before small letters, which is why "id.txt" follows
    // "Sensors/mag.csv".
    EXPECT_TRUE(std::is_sorted(e2::NATIVE_FILES.begin(), e2::NATIVE_FILES.end()));  // native order is byte order
    // LOCAL_FILES begins with the native files in the same order and ends with metadata.json. This
    // form of std::equal reads as many entries from LOCAL_FILES as NATIVE_FILES has, so
    // LOCAL_FILES must not be the shorter one.
    EXPECT_TRUE(std::equal(e2::NATIVE_FILES.begin(), e2::NATIVE_FILES.end(), e2::LOCAL_FILES.begin()));
    EXPECT_EQ(e2::LOCAL_FILES.back(), "metadata.json");
}

TEST(E2Recording, SentenceOfEachIdentityFailure) {
    // The two mismatch codes share their first sentence; the USB one adds the request to ask the
    // administrator.
    const std::pair<IdentityFailure, const char*> table[] = {
        {IdentityFailure::created_at, "E2の録画日時を読み込めません。管理者に確認してください。"},
        {IdentityFailure::name_mismatch, "E2の録画情報とフォルダ名が一致しません。"},
        {IdentityFailure::name_mismatch_usb, "E2の録画情報とフォルダ名が一致しません。管理者に確認してください。"},
        {IdentityFailure::bad_site_id, "事業所の設定に誤りがあります。管理者に確認してください。"},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(sentence(code), text) << static_cast<int>(code);
}
