// libFuzzer target: the parsers of the devices' `sha256sum` and `stat -c` answers, for both
// device families and the clean-up's file signatures. Whatever the device prints, a parser
// either refuses it with its message or returns exactly the names it was asked for.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "e2/device.h"
#include "fuzz_support.h"
#include "orvane/cleanup.h"
#include "orvane/device.h"

namespace {

using kestrova::ImportFailure;
using kestrova::fuzz::require;
namespace e2 = kestrova::e2;
namespace orvane = kestrova::orvane;

constexpr std::string_view ORVANE_FOLDER = "/sdcard/Android/data/io.kestrova.orvane/files/recordings/rec-20260910T185832.079Z";
constexpr std::string_view E2_FOLDER = "/customer/sd/20260910_185832";

// The names a call asks for: the bits of `mask` choose among `all`, in their order.
template <typename Names>
std::vector<std::string> chosen(const Names& all, std::uint32_t mask) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (mask >> i & 1) names.emplace_back(all[i]);
    return names;
}

bool digest(const std::string& text) { return kestrova::full_match(kestrova::HASH(), text); }

template <typename Map>
std::set<std::string> keys(const Map& map) {
    std::set<std::string> result;
    for (const auto& [name, value] : map) result.insert(name);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // The first byte chooses the parser, the next two which files were asked for.
    const int parser = data[0] % 5;
    const std::uint32_t mask = data[1] | std::uint32_t{data[2]} << 8;
    const std::string_view output = kestrova::fuzz::text_of(data + 3, size - 3);
    try {
        switch (parser) {
            case 0: {
                const auto requested = chosen(orvane::FILES, mask);
                const auto hashes = orvane::parse_checksums(output, ORVANE_FOLDER, requested);
                require(keys(hashes) == std::set<std::string>(requested.begin(), requested.end()));
                for (const auto& [name, hash] : hashes) require(digest(hash));
                break;
            }
            case 1: {
                const auto sizes = orvane::parse_sizes(output);
                require(keys(sizes) == std::set<std::string>(orvane::FILES.begin(), orvane::FILES.end()));
                for (const auto& [name, bytes] : sizes) require(bytes > 0);
                break;
            }
            case 2: {
                const auto requested = chosen(e2::NATIVE_FILES, mask);
                const auto sizes = e2::detail::parse_sizes(output, requested);
                require(keys(sizes) == std::set<std::string>(requested.begin(), requested.end()));
                break;
            }
            case 3: {
                const auto requested = chosen(e2::NATIVE_FILES, mask);
                const auto hashes = e2::detail::parse_checksums(output, E2_FOLDER, requested);
                require(keys(hashes) == std::set<std::string>(requested.begin(), requested.end()));
                for (const auto& [name, hash] : hashes) require(digest(hash));
                break;
            }
            case 4: {
                const auto names = chosen(orvane::FILES, mask);
                const auto snapshot = orvane::detail::parse_signatures(output, names);
                if (!snapshot) break;
                require(keys(*snapshot) == std::set<std::string>(names.begin(), names.end()));
                // The signature is the whole line, so a changed file never compares equal.
                const auto lines = kestrova::ascii::lines_of(output);
                for (std::size_t i = 0; i < names.size(); ++i) require(snapshot->at(names[i]).signature == lines[i]);
                break;
            }
        }
    } catch (const ImportFailure&) {
    }
    return 0;
}
