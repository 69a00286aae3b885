#pragma once

// Lucide icons rendered in the colour of the control that shows them, sharp up to 200 %
// display scale, and cached so repainting never re-reads or re-renders an SVG file.

#include <cstddef>
#include <string_view>

#include <QIcon>

namespace kestrova {

inline constexpr std::size_t ICON_CACHE_SIZE = 64;

// The icon `assets/lucide/{name}.svg` with every `currentColor` replaced by `color`.
// A missing file throws std::system_error; a file that is no SVG throws
// std::invalid_argument("Invalid icon asset: {name}"). Cached by (name, colour, size),
// least recently used first out.
QIcon icon(std::string_view name, std::string_view color = "#202020", int size = 24);

// Entries in the cache now (at most ICON_CACHE_SIZE).
std::size_t icon_cache_count();

}  // namespace kestrova
