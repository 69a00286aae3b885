// libFuzzer target: an upload journal file as another run (or a damaged disk) left it,
// loaded the ways the program loads it. A journal is either refused with its message and
// left as it was, or taken over whole: its accessors answer, saving it again is accepted
// and reading that back gives the same value.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "service/upload_state.h"

namespace {

namespace fs = std::filesystem;
using kestrova::ImportFailure;
using kestrova::Json;
using kestrova::fuzz::require;

const kestrova::SiteProfile PROFILE{"site-a", "Site A", "http://127.0.0.1:1"};
const std::string UNIT_ID = "unit_site-a_20260910T185832079Z_ABCDEFGH";

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path base = kestrova::fuzz::scratch_folder() / "uploads";
    const fs::path directory = base / PROFILE.site_id;
    const fs::path path = directory / (UNIT_ID + ".json");
    fs::create_directories(directory);
    const std::string bytes(kestrova::fuzz::text_of(data, size));
    kestrova::fuzz::write_file(path, bytes);

    const bool completed_flag = kestrova::journal_completed(path);
    const auto pending = kestrova::pending_unit_ids(PROFILE, base);
    const auto completed = kestrova::completed_unit_ids(PROFILE, base);
    require(!(pending.count(UNIT_ID) && completed.count(UNIT_ID)));

    std::optional<Json> state;
    try {
        state = kestrova::read_state(path, PROFILE, UNIT_ID);
    } catch (const ImportFailure&) {
    }
    require(pending.count(UNIT_ID) + completed.count(UNIT_ID) == (state ? 1u : 0u));
    if (!state) {
        // Whatever manifest the uploader brings, a journal it cannot read is never replaced.
        try {
            kestrova::UploadJournal journal(PROFILE, UNIT_ID, {{"metadata.json", {1, std::string(64, '0')}}}, base);
            require(false);
        } catch (const ImportFailure&) {
        }
        require(file_bytes(path) == bytes);
        return 0;
    }
    require(completed_flag == (*state)["completed"].get<bool>());

    kestrova::FileManifest manifest;
    for (const auto& [name, entry] : (*state)["files"].items())
        manifest[name] = kestrova::FileRecord{entry["size"].get<std::uint64_t>(), entry["sha256"].get<std::string>()};
    kestrova::UploadJournal journal(PROFILE, UNIT_ID, manifest, base);
    require(journal.unit_id() == UNIT_ID && journal.manifest() == manifest);
    require(journal.completed() == completed_flag);
    journal.attempt_id();
    journal.folder_id();
    for (const auto& [name, record] : manifest) {
        const auto file = journal.file(name);
        require(file.size == record.size && file.sha256 == record.sha256);
    }
    journal.save();
    require(kestrova::json_equal(kestrova::read_state(path, PROFILE, UNIT_ID), *state));
    return 0;
}
