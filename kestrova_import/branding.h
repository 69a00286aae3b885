#pragma once

// The product's identity: its name and its logo, delivered in the package's assets.

#include <filesystem>

#include <QIcon>

namespace kestrova {

inline constexpr const char* APP_NAME = "Kestrova Importer";
// What the program says where this build does not carry the work asked for yet.
inline constexpr const char* MSG_NOT_AVAILABLE = "この機能はまだこのビルドに含まれていません。";

// `assets` in the package directory beside the executable.
std::filesystem::path asset_directory();
// kestrova.png in the assets: the 1024 x 1024 logo the runtime check verifies.
const std::filesystem::path& ICON_PATH();

// The logo as an icon; an empty icon when the file is missing.
QIcon app_icon();

}  // namespace kestrova
