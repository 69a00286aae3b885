/*
 * Turns the receiver's history file into a map by recording name and back into text. Loading pulls
 * the file through a fixed buffer into the JSON library's event parser, whose callbacks keep a
 * stack of open containers and fill one entry at a time. An entry enters the map only when its
 * object closes with all its members right. The loader then judges the flags in order: size,
 * syntax, content. Reading and writing share the order of NATIVE_FILES, so a file's index means
 * the same in both directions.
 */
#include "e2/wifi/history.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/json_text.h"
#include "platform/files.h"

namespace kestrova::e2 {

namespace {

// The history file read as a stream of bytes, so that its size costs no more memory than
// its entries. Stops (and flags it) once more than `limit` bytes came.
class FileBytes {
public:
    FileBytes(platform::File& file, std::uintmax_t limit) : file_(file), limit_(limit), buffer_(1024 * 1024) {}

    // A single-pass iterator: the position lives in the owner, so advancing one copy moves every
    // copy that has not ended. A null owner is the end, which is why comparing owners is enough.
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;
        iterator() = default;
        explicit iterator(FileBytes* owner) : owner_(owner) {
            // Fetches the first block already here, so an empty file gives begin() == end() and
            // operator* is not called without a byte behind it.
            if (owner_ && !owner_->available()) owner_ = nullptr;
        }
        const char& operator*() const { return owner_->current(); }
        iterator& operator++() {
            if (!owner_->advance()) owner_ = nullptr;
            return *this;
        }
        bool operator==(const iterator& other) const { return owner_ == other.owner_; }

    private:
        FileBytes* owner_ = nullptr;
    };

    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }
    bool too_large() const { return too_large_; }

private:
    // Tells whether a byte stands at position_, reading the next block only when the present one
    // is used up. The reference from current() therefore holds only until the next advance.
    bool available() {
        if (position_ < filled_) return true;
        // Strictly greater, so after exactly `limit` bytes one more read is made: it returns 0 for
        // a file that ends there, and more for one that is too large.
        if (read_total_ > limit_) return false;
        filled_ = file_.read_some(buffer_.data(), buffer_.size());
        position_ = 0;
        read_total_ += filled_;
        // The block that crosses the limit is withheld whole, so the parser sees text that simply
        // stops. The flag is what tells this from a real end of file.
        if (read_total_ > limit_) {
            too_large_ = true;
            return false;
        }
        return filled_ > 0;
    }
    const char& current() const { return buffer_[position_]; }
    bool advance() {
        ++position_;
        return available();
    }

    platform::File& file_;
    std::uintmax_t limit_;
    std::vector<char> buffer_;
    // The unread bytes are those from position_ up to, not including, filled_.
    std::size_t position_ = 0, filled_ = 0;
    std::uintmax_t read_total_ = 0;
    bool too_large_ = false;
};

// Builds the history map from the JSON reader's events without a JSON tree: a tree of a
// large history costs several times its size, and its ordered objects insert in linear time.
// Content faults are noted and reading goes on, so that a syntax fault anywhere still reports
// the file as unreadable rather than as wrong.
class HistoryReader {
public:
    explicit HistoryReader(std::string_view site_id) : site_id_(site_id) {}

    // Filled while parsing goes on, so it may hold good entries of a bad file; use it only when
    // syntax_error is false and valid() is true.
    std::map<std::string, HistoryEntry> entries;
    bool syntax_error = false;
    // The three member flags start false, so a missing schema, site_id or recordings fails just as
    // a wrong one does. invalid_ is never reset: a later repeat of a member cannot undo it.
    bool valid() const { return !invalid_ && schema_ok_ && site_ok_ && recordings_ok_; }

    bool null() { return scalar(Kind::other); }
    bool boolean(bool value) {
        flag_ = value;
        return scalar(Kind::boolean);
    }
    bool number_integer(std::int64_t value) {
        // A negative value wraps here (-1 becomes 2^64 - 1), but its kind is then `other`, which
        // marks a size as bad and keeps the entry out of the map.
        number_ = static_cast<std::uint64_t>(value);
        return scalar(value > 0 ? Kind::positive : Kind::other);
    }
    bool number_unsigned(std::uint64_t value) {
        number_ = value;
        return scalar(value > 0 ? Kind::positive : Kind::other);
    }
    // A size written as 5.0 arrives here and is refused, though its value is whole.
    bool number_float(double, const std::string&) { return scalar(Kind::other); }
    bool string(std::string& value) {
        text_ = std::move(value);
        return scalar(Kind::text);
    }
    bool binary(nlohmann::json::binary_t&) { return scalar(Kind::other); }
    bool key(std::string& value) {
        // The key stays in its object's frame until the next key, so it still names the member
        // after a nested value has closed; end() relies on this.
        frames_.back().key = std::move(value);
        return true;
    }
    bool start_object(std::size_t) { return start(true); }
    bool start_array(std::size_t) { return start(false); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
        // Returning false ends the parse. The flag keeps this apart from the depth stop in
        // start(), which also returns false but counts as a content fault.
        syntax_error = true;
        return false;
    }

private:
    // `positive` is an integer above zero; zero, negative and fractional numbers fall under
    // `other` with null.
    enum class Kind { other, boolean, positive, text };
    // `skip` marks a container whose contents have no meaning here, such as the value of an
    // unknown member; whatever is nested in it is skipped too.
    enum class Level { root, top, recordings, entry, files, file, skip };
    struct Frame {
        Level level;
        std::string key;
    };
    // A member seen last as absent, wrong or right (a repeated member counts as its last value).
    enum class Field { absent, bad, good };

    Level level() const { return frames_.empty() ? Level::root : frames_.back().level; }
    const std::string& member() const { return frames_.back().key; }

    // Judges a plain value by the container it stands in and the last key there. It returns true
    // even for a wrong value, so the parser goes on to look for syntax faults.
    bool scalar(Kind kind) {
        switch (level()) {
            case Level::root: invalid_ = true; break;
            case Level::top:
                if (member() == "schema") schema_ok_ = kind == Kind::text && text_ == HISTORY_SCHEMA;
                else if (member() == "site_id") site_ok_ = kind == Kind::text && text_ == site_id_;
                else if (member() == "recordings") recordings_ok_ = false;
                break;
            case Level::recordings:
            // Both objects may hold only objects, so a plain value in either spoils the whole
            // history.
            case Level::files: invalid_ = true; break;
            case Level::entry:
                if (member() == "unit_id") {
                    // The kind is tested first because text_ still holds an earlier string when
                    // the value is not text.
                    unit_id_ = kind == Kind::text && unit_id_of_site(text_, site_id_) ? Field::good : Field::bad;
                    if (unit_id_ == Field::good) entry_.unit_id = text_;
                } else if (member() == "manifest") {
                    manifest_ = kind == Kind::text && full_match(HASH(), text_) ? Field::good : Field::bad;
                    if (manifest_ == Field::good) entry_.manifest = text_;
                } else if (member() == "google_drive_upload_completed") {
                    completed_ = kind == Kind::boolean ? Field::good : Field::bad;
                    entry_.google_drive_upload_completed = flag_;
                } else if (member() == "files") {
                    files_ = Field::bad;
                }
                break;
            case Level::file:
                if (member() == "size") {
                    size_ = kind == Kind::positive ? Field::good : Field::bad;
                    record_.size = number_;
                } else if (member() == "sha256") {
                    sha256_ = kind == Kind::text && full_match(HASH(), text_) ? Field::good : Field::bad;
                    if (sha256_ == Field::good) record_.sha256 = text_;
                }
                break;
            case Level::skip: break;
        }
        return true;
    }

    bool start(bool object) {
        // A real history is six levels deep; deeper nesting is no history and would only cost memory.
        if (frames_.size() >= json_text::MAX_DEPTH) {
            // Stops the parse at once, unlike the other content faults, so a syntax fault further
            // on is not seen and the file is reported as wrong.
            invalid_ = true;
            return false;
        }
        // Stays `skip` unless a case below recognises the container, so unknown members are
        // allowed and their contents ignored.
        Level next = Level::skip;
        switch (level()) {
            case Level::root:
                if (object) next = Level::top;
                else invalid_ = true;
                break;
            case Level::top:
                if (member() == "schema") schema_ok_ = false;
                else if (member() == "site_id") site_ok_ = false;
                else if (member() == "recordings") {
                    recordings_ok_ = object;
                    // A repeated recordings member replaces the earlier one, so entries gathered
                    // from that one are dropped.
                    entries.clear();
                    if (object) next = Level::recordings;
                }
                break;
            case Level::recordings:
                // A wrong name or a non-object leaves the level at `skip`: the contents are walked
                // for syntax only.
                if (!object || !full_match(RECORDING_NAME(), member())) {
                    invalid_ = true;
                } else {
                    // One entry_ serves all recordings in turn. Without this reset a member
                    // missing from one recording would be taken over from the one before.
                    entry_ = HistoryEntry{};
                    unit_id_ = manifest_ = completed_ = files_ = Field::absent;
                    next = Level::entry;
                }
                break;
            case Level::entry:
                if (member() == "files") {
                    files_ = object ? Field::good : Field::bad;
                    // A repeated files member must be whole by itself; files seen in the earlier
                    // one do not count.
                    seen_.fill(false);
                    if (object) next = Level::files;
                } else if (member() == "unit_id") {
                    unit_id_ = Field::bad;
                } else if (member() == "manifest") {
                    manifest_ = Field::bad;
                } else if (member() == "google_drive_upload_completed") {
                    completed_ = Field::bad;
                }
                break;
            case Level::files:
                file_index_ = detail::native_index(member());
                // The index equals the array's size for an unknown path, so this test also guards
                // the writes to files and seen_ in end().
                if (!object || file_index_ == NATIVE_FILES.size()) {
                    invalid_ = true;
                } else {
                    record_ = FileRecord{};
                    size_ = sha256_ = Field::absent;
                    next = Level::file;
                }
                break;
            case Level::file:
                if (member() == "size") size_ = Field::bad;
                else if (member() == "sha256") sha256_ = Field::bad;
                break;
            case Level::skip: break;
        }
        // Pushed for skipped containers as well, because end() pops one frame for each closing
        // bracket.
        frames_.push_back({next, {}});
        return true;
    }

    bool end() {
        const Level closing = level();
        // Popped before the switch so that member() means the parent's key: when an entry closes,
        // that is the recording name under which it is stored.
        frames_.pop_back();
        switch (closing) {
            case Level::file:
                if (size_ == Field::good && sha256_ == Field::good) {
                    entry_.files[file_index_] = record_;
                    seen_[file_index_] = true;
                } else {
                    invalid_ = true;
                }
                break;
            case Level::files:
                // An incomplete set only marks the member here; the closing entry turns it into a
                // fault. With all but one native file present, the recording is still refused.
                if (!std::all_of(seen_.begin(), seen_.end(), [](bool seen) { return seen; })) files_ = Field::bad;
                break;
            case Level::entry:
                // `absent` fails like `bad`, so all four members are required. A recording name
                // that appears twice keeps its last entry, provided both are whole.
                if (unit_id_ == Field::good && manifest_ == Field::good && completed_ == Field::good &&
                    files_ == Field::good)
                    entries[member()] = entry_;
                else
                    invalid_ = true;
                break;
            default: break;
        }
        return true;
    }

    std::string site_id_;
    std::vector<Frame> frames_;
    bool invalid_ = false, schema_ok_ = false, site_ok_ = false, recordings_ok_ = false;
    std::string text_;
    std::uint64_t number_ = 0;
    bool flag_ = false;
    HistoryEntry entry_;
    Field unit_id_ = Field::absent, manifest_ = Field::absent, completed_ = Field::absent, files_ = Field::absent;
    std::array<bool, NATIVE_FILES.size()> seen_{};
    std::size_t file_index_ = 0;
    FileRecord record_;
    Field size_ = Field::absent, sha256_ = Field::absent;
};

}  // namespace

namespace detail {

std::size_t native_index(std::string_view path) {
    // For an unknown path the search gives end(), and end() minus begin() is the array's size.
    return static_cast<std::size_t>(std::find(NATIVE_FILES.begin(), NATIVE_FILES.end(), path) - NATIVE_FILES.begin());
}


std::map<std::string, HistoryEntry> load_history(const std::optional<fs::path>& path, std::string_view site_id) {
    if (!path) return {};
    platform::EntryInfo info;
    try {
        info = platform::entry_info(*path);
    } catch (const std::system_error&) {
        throw ImportFailure(WifiFailure::history_read);
    }
    // A missing file is a normal start with no recordings, while one that exists but cannot be
    // used throws, so a damaged history is not taken for an empty one.
    if (info.kind == platform::EntryKind::missing) return {};
    // Refuses an oversized file before any of it is read; FileBytes counts again during the read
    // because the file may grow after this look.
    if (info.kind != platform::EntryKind::regular || info.size > HISTORY_LIMIT) throw ImportFailure(WifiFailure::history_read);

    HistoryReader reader(site_id);
    try {
        platform::File file = platform::File::open_read(*path);
        FileBytes bytes(file, HISTORY_LIMIT);
        // The returned success flag is not needed: the reader and the byte source keep the reasons
        // for a stop.
        nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
        if (bytes.too_large()) throw ImportFailure(WifiFailure::history_read);
    } catch (const std::system_error&) {
        throw ImportFailure(WifiFailure::history_read);
    } catch (const nlohmann::json::exception&) {
        throw ImportFailure(WifiFailure::history_read);
    }
    // Syntax comes before content, since a text that breaks off usually lacks members too and
    // would otherwise be reported as wrong rather than unreadable.
    if (reader.syntax_error) throw ImportFailure(WifiFailure::history_read);
    if (!reader.valid()) throw ImportFailure(WifiFailure::history_check);
    // entries is a member, not a local variable, so without the move the whole map would be
    // copied.
    return std::move(reader.entries);
}

std::string history_text(std::string_view site_id, const std::map<std::string, HistoryEntry>& history) {
    // Written directly rather than through a JSON tree, which costs more than the disk at a
    // hundred thousand entries. Every text here is plain ASCII without quotes or backslashes
    // (recording names, unit ids, native paths, hex digests), so none needs escaping; the
    // site id alone is quoted through the JSON writer.
    std::string out;
    // A generous estimate per entry that avoids repeated regrowth: 1,000 recordings reserve
    // 2,600,256 bytes.
    out.reserve(history.size() * 2600 + 256);
    out += "{\n  \"schema\": \"";
    out += HISTORY_SCHEMA;
    out += "\",\n  \"site_id\": ";
    out += json_text::pretty(Json(std::string(site_id)));
    out += ",\n  \"recordings\": {";
    bool first = true;
    for (const auto& [name, entry] : history) {
        // The comma goes before each entry but the first, so none trails. The map's order sorts
        // the names, so equal histories give equal bytes.
        out += first ? "\n    \"" : ",\n    \"";
        first = false;
        out += name;
        out += "\": {\n      \"unit_id\": \"";
        out += entry.unit_id;
        out += "\",\n      \"manifest\": \"";
        out += entry.manifest;
        out += "\",\n      \"google_drive_upload_completed\": ";
        out += entry.google_drive_upload_completed ? "true" : "false";
        out += ",\n      \"files\": {";
        for (std::size_t i = 0; i < NATIVE_FILES.size(); ++i) {
            out += i == 0 ? "\n        \"" : ",\n        \"";
            out += NATIVE_FILES[i];
            out += "\": {\n          \"size\": ";
            // The size must be above zero, or load_history will refuse the whole file when it is
            // read back.
            out += std::to_string(entry.files[i].size);
            out += ",\n          \"sha256\": \"";
            out += entry.files[i].sha256;
            out += "\"\n        }";
        }
        out += "\n      }\n    }";
    }
    // Without recordings the object closes on the same line as {}, otherwise on a line of its own.
    out += history.empty() ? "}\n}\n" : "\n  }\n}\n";
    return out;
}

}  // namespace detail

}  // namespace kestrova::e2
