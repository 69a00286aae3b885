/*
 * Renders SVG assets into icons and keeps the results in one cache shared by the whole process. A
 * lookup joins name, colour and size into a key; a hit moves to the front of a list, while a miss
 * is rendered, put at the front and may push out the last entry. The list holds the order of use
 * and the map points into it, so the two change together under one mutex.
 */
#include "desktop/icons.h"

#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <QByteArray>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "platform/files.h"
#include "platform/folders.h"

namespace kestrova {

namespace {

class IconCache {
public:
    QIcon get(std::string_view name, std::string_view color, int size) {
        std::string key;
        // The zero byte after each part keeps name "ab" with colour "c" apart from "a" with "bc".
        key.append(name).push_back('\0');
        key.append(color).push_back('\0');
        key += std::to_string(size);
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(key); found != index_.end()) {
            // splice relinks the node without copying it, so the iterator held by the map stays
            // valid.
            entries_.splice(entries_.begin(), entries_, found->second);
            return found->second->second;
        }
        // Rendered before anything is stored, so a throw leaves the cache as it was.
        QIcon rendered = render(name, color, size);
        entries_.emplace_front(key, rendered);
        index_[key] = entries_.begin();
        if (entries_.size() > ICON_CACHE_SIZE) {
            index_.erase(entries_.back().first);
            entries_.pop_back();
        }
        return rendered;
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    static QIcon render(std::string_view name, std::string_view color, int size) {
        const auto path = platform::asset_directory() / "lucide" / (std::string(name) + ".svg");
        auto file = platform::File::open_read(path);
        std::string bytes(file.size(), '\0');
        bytes.resize(file.read_full(bytes.data(), bytes.size()));
        QByteArray svg = QByteArray::fromStdString(bytes);
        svg.replace("currentColor", QByteArray(color.data(), static_cast<qsizetype>(color.size())));
        QSvgRenderer renderer(svg);
        if (!renderer.isValid()) throw std::invalid_argument("Invalid icon asset: " + std::string(name));
        // Size 24 gives 48 x 48 pixels, which the ratio of 2 below shows as 24.
        QPixmap pixmap(size * 2, size * 2);
        pixmap.fill(Qt::transparent);
        {
            QPainter painter(&pixmap);
            renderer.render(&painter);
        }
        pixmap.setDevicePixelRatio(2.0);
        return QIcon(pixmap);
    }

    std::mutex mutex_;
    std::list<std::pair<std::string, QIcon>> entries_;
    std::unordered_map<std::string, std::list<std::pair<std::string, QIcon>>::iterator> index_;
};

IconCache& cache() {
    static IconCache instance;
    return instance;
}

}  // namespace

QIcon icon(std::string_view name, std::string_view color, int size) { return cache().get(name, color, size); }

std::size_t icon_cache_count() { return cache().count(); }

}  // namespace kestrova
