// libFuzzer target: metadata.json of a recording folder on this PC. The text is validated
// as the import and the library validate it; when it passes, its files are laid out in a
// folder and the library reads that folder. A folder that holds exactly what its valid
// metadata lists opens, and the paths the window plays lie inside it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "platform/system.h"
#include "recording/library.h"
#include "recording/recording.h"

namespace {

namespace fs = std::filesystem;
using kestrova::ImportFailure;
using kestrova::Json;
using kestrova::fuzz::require;

const std::string DEFAULT_UNIT_ID = "unit_site-a_20260910T185832079Z_ABCDEFGH";

bool inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != ".." && relative.is_relative();
}

// Lays out every listed file with one byte; false when this file system cannot hold the
// names (too long, or a name that is also another's folder).
bool lay_out(const fs::path& folder, const std::vector<std::string>& files) {
    for (const auto& name : files) {
        require(kestrova::valid_recording_path(name));
        if (name == "metadata.json") continue;
        const fs::path path = folder / kestrova::platform::path_from_utf8(name);
        require(inside(path, folder));
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec || fs::exists(path, ec)) return false;
        std::ofstream out(path, std::ios::binary);
        out << 'x';
        if (!out.good()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path library = kestrova::fuzz::scratch_folder() / "library";
    const std::string_view text = kestrova::fuzz::text_of(data, size);

    Json metadata;
    try {
        metadata = kestrova::json_text::parse(text);
    } catch (const Json::exception&) {
    }
    std::optional<std::vector<std::string>> files;
    try {
        kestrova::validate_metadata(metadata);
        files = kestrova::recording_files(metadata);
        require(!files->empty() && files->size() == metadata["files"].size());
    } catch (const ImportFailure&) {
    }

    std::string unit_id = DEFAULT_UNIT_ID;
    if (auto unit = metadata.is_object() ? metadata.find("unit_id") : metadata.end();
        files && unit != metadata.end() && unit->is_string())
        unit_id = unit->get<std::string>();
    const fs::path folder = library / unit_id;
    fs::remove_all(library);
    fs::create_directories(folder);
    kestrova::fuzz::write_file(folder / "metadata.json", text);
    const bool laid_out = files && lay_out(folder, *files);
    bool desktop_name = false;
    for (const auto& name : files.value_or(std::vector<std::string>{}))
        desktop_name = desktop_name || kestrova::is_desktop_file(fs::path(name).filename().string());

    try {
        const kestrova::Recording recording = kestrova::read_recording(folder);
        require(files.has_value());
        require(recording.unit_id == unit_id);
        require(inside(recording.preview_path, folder));
        if (recording.preview_audio_path) require(inside(*recording.preview_audio_path, folder));
    } catch (const ImportFailure&) {
        // Refused: only a folder that does not hold exactly what valid metadata lists, or
        // whose metadata names another unit.
        require(!laid_out || desktop_name || metadata.value("unit_id", Json()) != Json(unit_id));
    } catch (const std::system_error&) {
        require(!laid_out);
    }
    return 0;
}
