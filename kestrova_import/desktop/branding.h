#pragma once

// The product's identity: its name and its logo, delivered in the package's assets.

#include <QIcon>

#include "platform/folders.h"

namespace kestrova {

inline constexpr const char* APP_NAME = "Kestrova Importer";
// What the program says where this build does not carry the work asked for yet.
inline constexpr const char* MSG_NOT_AVAILABLE = "この機能はまだこのビルドに含まれていません。";

// Where the logo lives is a rule of the package directory, which the runtime check (below
// the desktop) shares; kept here under the name the window uses.
using platform::ICON_PATH;

// The logo as an icon; an empty icon when the file is missing.
QIcon app_icon();

}  // namespace kestrova
