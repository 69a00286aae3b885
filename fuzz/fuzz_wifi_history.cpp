// libFuzzer target: the Wi-Fi receiver's history file and its configuration file as a
// damaged disk or another program may leave them. The first byte chooses the file. A
// history is refused with its message or loaded; a loaded one survives being written back
// and read again, and what it remembers of an uploaded recording still answers for it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "e2/wifi/server.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
namespace e2 = kestrova::e2;
using kestrova::ImportFailure;
using kestrova::Json;
using kestrova::fuzz::require;

const std::string SITE_ID = "site-a";

// The first recording of the history as a tree, when the text parses that far.
std::optional<std::pair<std::string, Json>> first_entry(std::string_view text) {
    try {
        const Json value = kestrova::json_text::parse(text);
        const auto& recordings = value.at("recordings");
        if (!recordings.is_object() || recordings.empty()) return std::nullopt;
        return std::pair{recordings.begin().key(), recordings.begin().value()};
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

void check_history(std::string_view bytes) {
    static const fs::path folder = kestrova::fuzz::scratch_folder();
    const fs::path output = folder / "output", staging = folder / "staging", history = folder / "history.json";
    kestrova::fuzz::write_file(history, bytes);
    std::optional<e2::RecordingStore> store;
    try {
        store.emplace(output, staging, SITE_ID, history);
    } catch (const ImportFailure&) {
        return;
    }
    const auto entry = first_entry(bytes);
    if (!entry) return;
    // The text loaded, so its first recording is one the history holds (a repeated name counts once, as its last).
    const Json& fields = entry->second;
    const std::string unit_id = fields.at("unit_id").get<std::string>();
    try {
        require(store->mark_google_drive_upload_completed(unit_id));
    } catch (const ImportFailure&) {
        return;  // two recordings under one unit id: the history cannot say which was uploaded
    }
    store.reset();
    store.emplace(output, staging, SITE_ID, history);
    for (const auto native : e2::NATIVE_FILES) {
        const auto& file = fields.at("files").at(std::string(native));
        require(store->has_file(entry->first, native, file.at("size").get<std::uint64_t>(),
                                file.at("sha256").get<std::string>()));
    }
}

void check_config(std::string_view bytes) {
    static const fs::path path = kestrova::fuzz::scratch_folder() / "e2-wifi-receiver.json";
    kestrova::fuzz::write_file(path, bytes);
    try {
        const auto config = e2::read_config(path, SITE_ID);
        if (!config) return;
        require(config->site_id == SITE_ID && e2::valid_token(config->token) && config->port >= 1);
    } catch (const ImportFailure&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view bytes = kestrova::fuzz::text_of(data + 1, size - 1);
    if (data[0] % 2 == 0) check_history(bytes);
    else check_config(bytes);
    return 0;
}
