#pragma once

// Numbers a recorder may write into metainfo.json, and what metadata.json must then hold of
// them: the same number, or nothing because the recording is refused. The USB import and the
// Wi-Fi receiver are tested with the same cases.

#include <optional>
#include <string>
#include <vector>

namespace kestrova::test {

struct MetainfoNumbers {
    const char* what;
    std::string members;                 // datasetType and chunkIndex as the recorder wrote them
    std::optional<std::string> written;  // their lines in metadata.json; absent: refused
};

// An integer beyond 64 bits cannot be held exactly, so its recording is refused rather than
// given a rounded number; one within 64 bits and a float stay what they are.
inline const std::vector<MetainfoNumbers>& metainfo_numbers() {
    static const std::vector<MetainfoNumbers> cases = {
        {"an integer of 30 digits", R"("datasetType":"raw","chunkIndex":123456789012345678901234567890)", std::nullopt},
        {"a negative one", R"("datasetType":"raw","chunkIndex":-123456789012345678901234567890)", std::nullopt},
        {"2^64 deep inside", R"("datasetType":{"takes":[1,18446744073709551616]},"chunkIndex":0)", std::nullopt},
        {"the largest 64-bit integers", R"("datasetType":-9223372036854775808,"chunkIndex":18446744073709551615)",
         "    \"dataset_type\": -9223372036854775808,\n    \"chunk_index\": 18446744073709551615,\n"},
        {"a float stays the same float", R"("datasetType":"raw","chunkIndex":1.5e300)",
         "    \"dataset_type\": \"raw\",\n    \"chunk_index\": 1.5e+300,\n"},
    };
    return cases;
}

// A recorder's metainfo.json for `name` holding those members.
inline std::string metainfo_with(const std::string& serial, const std::string& name, const std::string& members) {
    return R"({"deviceSn":")" + serial + R"(","sessionId":")" + name + "\"," + members + "}";
}

}  // namespace kestrova::test
