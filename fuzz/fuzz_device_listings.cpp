// libFuzzer target: the device operations that read `ls` and `find` listings, fed hostile
// answers through a replaying bridge (pieces of the input cut at NUL bytes, one per
// command). Whatever the device lists, the result holds only names of the right form, or
// the operation refuses with its message.

#include <algorithm>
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

// Shared by the Orvane cases below; the E2 calls take no root.
const std::string ROOT = orvane::recordings_root("io.kestrova.orvane");

// A name listed twice (no real listing does) may come back twice; the order still holds.
bool sorted(const std::vector<std::string>& names) { return std::is_sorted(names.begin(), names.end()); }

// Checks that an inspection agrees with itself: files and missing must split the native names
// between them, and sizes must cover exactly the files.
void check_inspection(const e2::RecordingInspection& inspection) {
    std::set<std::string> native(e2::NATIVE_FILES.begin(), e2::NATIVE_FILES.end());
    std::set<std::string> present;
    for (const auto& path : inspection.files) {
        // insert() gives false in second for a name already present, so a file reported twice
        // fails here as an unknown name does.
        require(native.count(path) && present.insert(path).second);
        require(inspection.sizes.count(path));
    }
    // Each file is distinct and has a size by now, so equal counts mean that no size belongs to a
    // name outside files.
    require(inspection.sizes.size() == inspection.files.size());
    for (const auto& path : inspection.missing) require(native.count(path) && !present.count(path));
    // The two lists are disjoint by the check above, so a native name left out of both makes this
    // sum one short, provided missing repeats no name.
    require(present.size() + inspection.missing.size() == native.size());
    for (const auto& path : inspection.empty) require(present.count(path) && inspection.sizes.at(path) == 0);
    if (inspection.complete()) require(inspection.files.size() == native.size());
}

}  // namespace

// The first byte picks the operation and the rest becomes the device's answers. An input of one
// byte is still valid: the operation then runs with empty text to cut into answers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    kestrova::fuzz::Pieces pieces(kestrova::fuzz::text_of(data + 1, size - 1));
    kestrova::fuzz::ReplayBridge bridge(pieces);
    try {
        // The modulus must match the number of cases, or some would never run. A first byte of 9
        // gives 9 % 7 = 2, the E2 listing.
        switch (data[0] % 7) {
            case 0: {
                const auto names = orvane::clip_names(bridge, ROOT);
                require(sorted(names));
                for (const auto& name : names) require(kestrova::full_match(kestrova::CLIP_NAME(), name));
                break;
            }
            // The result is not checked: the call has only to return or to refuse with
            // ImportFailure.
            case 1: orvane::complete(bridge, ROOT + "/rec-20260910T185832.079Z"); break;
            case 2: {
                const auto names = e2::clip_names(bridge);
                require(sorted(names));
                for (const auto& name : names) require(kestrova::full_match(e2::RECORDING_NAME(), name));
                break;
            }
            case 3: check_inspection(e2::inspect_recording(bridge, "20260910_185832")); break;
            case 4: {
                for (const auto& pending : orvane::discover_pending(bridge, ROOT, "site-a"))
                    require(pending.name.starts_with(orvane::PENDING_PREFIX) &&
                            kestrova::unit_id_of_site(pending.unit_id, "site-a") &&
                            kestrova::full_match(kestrova::CLIP_NAME(), pending.original_name));
                break;
            }
            case 5: {
                // A name with the problem prefix must not come back here, since case 6 covers
                // those.
                for (const auto& pending : orvane::discover_pending_discards(bridge, ROOT))
                    require(pending.name.starts_with(orvane::DISCARD_PREFIX) &&
                            !pending.name.starts_with(orvane::PROBLEM_DISCARD_PREFIX));
                break;
            }
            case 6: {
                // The original name must directly follow the prefix; whatever comes after it is
                // left open.
                for (const auto& pending : orvane::discover_pending_problem_discards(bridge, ROOT))
                    require(pending.name.starts_with(std::string(orvane::PROBLEM_DISCARD_PREFIX) + pending.original_name) &&
                            kestrova::full_match(kestrova::CLIP_NAME(), pending.original_name));
                break;
            }
        }
    } catch (const ImportFailure&) {
    }
    // A refusal also ends here, so libFuzzer counts it as a normal run; an exception of another
    // type is not caught and stops the fuzzer.
    return 0;
}
