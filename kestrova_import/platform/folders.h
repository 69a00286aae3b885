#pragma once

// The folders the program lives in and keeps its per-user files in, by the rules of each
// operating system. Nothing here creates a folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::platform {

namespace fs = std::filesystem;

// The user's home folder.
fs::path home_directory();
// A path the user typed (UTF-8): a leading "~", alone or before a separator ("/", and "\" on
// Windows), stands for the home folder. Nothing else is changed.
fs::path expand_home(std::string_view text);
// The system's temporary folder.
fs::path temporary_directory();
// `name` made the current user's own in the temporary folder: followed by "-" and the user's
// numeric id where users share that folder (everywhere but Windows, whose folder is per user).
std::string name_of_current_user(std::string_view name);
// Absolute path of the running executable.
fs::path executable_path();

// The program's package directory: `kestrova_import` beside the executable.
fs::path package_directory();
// `runtime` in it: the packaged adb and runtime-manifest.json.
fs::path runtime_directory();
// `assets` in it: the logo and the icons.
fs::path asset_directory();
// The logo: kestrova.png in the assets, a 1024 x 1024 image that the runtime check verifies.
const fs::path& ICON_PATH();

// Per-user settings: LOCALAPPDATA (else ~/AppData/Local) + "Kestrova Import" on Windows,
// ~/Library/Application Support/Kestrova Import on macOS, XDG_CONFIG_HOME (else ~/.config)
// + "kestrova-import" elsewhere.
fs::path settings_directory();

// Where copies of damaged recordings are collected for support: "troubleshooting" in the
// settings folder on Windows and macOS, XDG_STATE_HOME (else ~/.local/state) +
// "kestrova-import/troubleshooting" elsewhere.
fs::path default_troubleshooting_root();

}  // namespace kestrova::platform
