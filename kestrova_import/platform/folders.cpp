/*
 * Derives the program's folders as plain paths. Packaged files are located from the executable's
 * own path, while per-user folders come from environment variables with a fallback below the home
 * folder. The system is chosen at run time through windows() and macos(), so all branches compile
 * everywhere.
 */
#include "platform/folders.h"

#include <string>

#include "platform/system.h"

namespace kestrova::platform {

fs::path expand_home(std::string_view text) {
    // Another user's home, as in "~bob/x", does not match and stays literal.
    if (text == "~" || text.starts_with("~/") || (windows() && text.starts_with("~\\")))
        return home_directory() / path_from_utf8(text.size() > 2 ? text.substr(2) : std::string_view());
    return path_from_utf8(text);
}

fs::path temporary_directory() { return fs::temp_directory_path(); }

fs::path package_directory() { return executable_path().parent_path() / "kestrova_import"; }

fs::path runtime_directory() { return package_directory() / "runtime"; }

fs::path asset_directory() { return package_directory() / "assets"; }

const fs::path& ICON_PATH() {
    // Built once, on the first call, so the returned reference stays valid between calls.
    static const fs::path path = asset_directory() / "kestrova.png";
    return path;
}

namespace {

// LOCALAPPDATA, else the home folder's AppData/Local.
fs::path local_app_data() {
    const std::string local = environment("LOCALAPPDATA");
    return local.empty() ? home_directory() / "AppData" / "Local" : path_from_utf8(local);
}

// The XDG base folder named by `variable`, else `fallback` below the home folder.
fs::path xdg_directory(const char* variable, const char* fallback) {
    const std::string value = environment(variable);
    // An empty value must not be used: the folders joined to it would form a path relative to the
    // working directory.
    return value.empty() ? home_directory() / fallback : path_from_utf8(value);
}

}  // namespace

fs::path settings_directory() {
    if (windows()) return local_app_data() / "Kestrova Import";
    if (macos()) return home_directory() / "Library" / "Application Support" / "Kestrova Import";
    return xdg_directory("XDG_CONFIG_HOME", ".config") / "kestrova-import";
}

fs::path default_troubleshooting_root() {
    if (windows() || macos()) return settings_directory() / "troubleshooting";
    return xdg_directory("XDG_STATE_HOME", ".local/state") / "kestrova-import" / "troubleshooting";
}

}  // namespace kestrova::platform
