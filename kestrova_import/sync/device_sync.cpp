/*
 * Serialises device work within the process and removes PC copies of recordings. DeviceWorkLock
 * takes the OperationLock registered for a staging directory and then the import lock. Both
 * removals return false when there is no folder, do their checks before the first deletion and end
 * in delete_local_directory. They differ in their evidence: remove_saved_local_copy compares the
 * listed files that are present with the Drive record, while remove_uploaded_local_copy goes by
 * the folder's own metadata.
 */
#include "sync/device_sync.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"

namespace kestrova {

namespace fs = std::filesystem;

std::string sentence(SyncFailure code, const FailureDetails&) {
    switch (code) {
        case SyncFailure::drive_read:
            return "Google Driveの保存状況を確認できません。インターネット接続と事業所の設定を確認し、もう一度「接続」を押してください。";
        case SyncFailure::device_metadata_changed: return "接続中に録画情報が変わりました。もう一度「接続」を押してください。";
        case SyncFailure::device_switched: return "接続した端末が変わりました。もう一度「接続」を押してください。";
        case SyncFailure::pc_copy_unsafe: return "PCの録画を安全に削除できません。保存先を確認してください。";
        case SyncFailure::pc_copy_differs: return "PCの録画とDriveの保存内容が一致しないため、PCの録画を残しました。";
    }
    return sentence(CommonFailure::unexpected);
}

namespace {

constexpr auto LOCK_SLICE = std::chrono::milliseconds(200);

// Every entry below `folder`, at any depth, by relative path ("/" separated), never
// following a link.
std::vector<std::pair<std::string, platform::EntryKind>> tree_entries(const fs::path& folder) {
    std::vector<std::pair<std::string, platform::EntryKind>> found;
    // The empty string stands for the folder itself, which is walked but not reported. A link is
    // reported with its kind but not queued, so the walk does not pass through it.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        for (auto& entry : platform::list_directory(relative.empty() ? folder : folder / platform::path_from_utf8(relative))) {
            std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
            if (entry.kind == platform::EntryKind::directory) pending.push_back(path);
            found.emplace_back(std::move(path), entry.kind);
        }
    }
    return found;
}

// For a/b/c.txt this gives a and a/b; a name without a slash adds nothing.
std::set<std::string> proper_ancestors(const std::set<std::string>& names) {
    std::set<std::string> out;
    for (const auto& name : names)
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            out.insert(name.substr(0, slash));
    return out;
}

// Deletes a PC copy: its listed files, then what the file manager may have left and the
// emptied folders, deepest first, then the folder. Anything else stops it.
void delete_local_directory(const fs::path& folder, const std::set<std::string>& listed) {
    for (const auto& name : listed) {
        const fs::path file = folder / platform::path_from_utf8(name);
        if (platform::entry_info(file).kind != platform::EntryKind::missing) fs::remove(file);
    }
    // The tree is read after the listed files are gone. Sorting by the number of slashes puts
    // a/b/x before a/b and a/b before a, so a folder's contents go before the folder; fs::remove
    // refuses one that is not empty.
    auto rest = tree_entries(folder);
    std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) {
        return std::count(a.first.begin(), a.first.end(), '/') > std::count(b.first.begin(), b.first.end(), '/');
    });
    for (const auto& [relative, kind] : rest) {
        const fs::path path = folder / platform::path_from_utf8(relative);
        const std::string leaf = platform::utf8_of(path.filename());
        if (kind == platform::EntryKind::regular && is_desktop_file(leaf)) fs::remove(path);
        else if (kind == platform::EntryKind::directory) fs::remove(path);
        else throw ImportFailure(SyncFailure::pc_copy_unsafe);
    }
    fs::remove(folder);
}

// The size a Drive file entry names, when it names one.
std::optional<std::uint64_t> entry_size(const Json& entry) {
    auto size = entry.find("size");
    if (size == entry.end() || !size->is_number_integer()) return std::nullopt;
    if (size->is_number_unsigned()) return size->get<std::uint64_t>();
    // A negative size must be refused before the conversion, since -1 would turn into
    // 18446744073709551615.
    if (size->get<std::int64_t>() < 0) return std::nullopt;
    return size->get<std::uint64_t>();
}

}  // namespace

// ---------------------------------------------------------------- locks

std::shared_ptr<OperationLock> OperationLock::of_directory(const fs::path& staging) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<OperationLock>> registry;
    // Relative and dotted spellings of one directory share a key: from /w, both staging and
    // x/../staging become /w/staging.
    const std::string key = platform::utf8_of(fs::absolute(staging).lexically_normal());
    std::lock_guard guard(registry_mutex);
    // A new entry and an expired one both yield null here. The registry holds only weak pointers,
    // so a lock lives as long as somebody uses it, and the guard keeps two threads from making two
    // locks for one key.
    std::shared_ptr<OperationLock> lock = registry[key].lock();
    if (!lock) {
        lock = std::make_shared<OperationLock>();
        registry[key] = lock;
    }
    return lock;
}

std::unique_lock<std::timed_mutex> OperationLock::acquire(const CancelEvent* cancel_event) {
    std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
    // The test comes before the first attempt, so a job already cancelled does not get even a free
    // lock.
    do check_cancelled(cancel_event);
    while (!lock.try_lock_for(LOCK_SLICE));
    return lock;
}

// Members are built in the order of their declaration in the class, so lock_ must stay first:
// operation_ locks its mutex. If the import lock cannot be taken, operation_ is already built and
// gives the mutex back. The operation must not be null.
DeviceWorkLock::DeviceWorkLock(std::shared_ptr<OperationLock> operation, const fs::path& lock_directory,
                               const CancelEvent* cancel_event)
    : lock_(std::move(operation)), operation_(lock_->acquire(cancel_event)), import_(lock_directory) {}

// ---------------------------------------------------------------- PC copies

bool remove_saved_local_copy(const fs::path& output, const std::string& unit_id,
                             const std::optional<DriveRecording>& record, const CancelEvent* cancel_event) {
    const fs::path folder = output / platform::path_from_utf8(unit_id);
    const platform::EntryKind kind = platform::entry_info(folder).kind;
    std::error_code ec;
    // A link that leads nowhere counts as no copy; one that leads to something is refused by the
    // next test.
    if (kind == platform::EntryKind::missing || (kind == platform::EntryKind::link && !fs::exists(folder, ec)))
        return false;
    if (!full_match(UNIT_ID(), unit_id) || kind != platform::EntryKind::directory || !record ||
        record->unit_id != unit_id || !record->files.is_object())
        throw ImportFailure(SyncFailure::pc_copy_unsafe);
    std::set<std::string> listed;
    for (const auto& [name, entry] : record->files.items()) {
        if (!valid_recording_path(name)) throw ImportFailure(SyncFailure::pc_copy_unsafe);
        listed.insert(name);
    }
    if (listed.empty() || listed.size() > 1000 || !listed.count("metadata.json"))
        throw ImportFailure(SyncFailure::pc_copy_unsafe);

    const std::set<std::string> directories = proper_ancestors(listed);
    std::vector<std::pair<std::string, platform::EntryKind>> entries;
    try {
        entries = tree_entries(folder);
    } catch (const std::system_error&) {
        throw ImportFailure(SyncFailure::pc_copy_unsafe);
    }
    for (const auto& [relative, entry_kind] : entries) {
        bool allowed = false;
        switch (entry_kind) {
            case platform::EntryKind::directory: allowed = directories.count(relative) != 0; break;
            case platform::EntryKind::link: allowed = false; break;
            default:
                // A name without a slash works too: rfind gives npos, and npos + 1 wraps to 0, so
                // the whole name is tested. A listed name of another kind than a regular file
                // passes here and is refused by the comparison below.
                allowed = listed.count(relative) != 0 ||
                          (entry_kind == platform::EntryKind::regular && is_desktop_file(relative.substr(relative.rfind('/') + 1)));
        }
        if (!allowed) throw ImportFailure(SyncFailure::pc_copy_unsafe);
    }

    // A partial copy may go as well: only what is there is compared.
    for (const auto& name : listed) {
        const fs::path file = folder / platform::path_from_utf8(name);
        const platform::EntryInfo info = platform::entry_info(file);
        if (info.kind == platform::EntryKind::missing) continue;
        const Json& entry = record->files.at(name);
        const auto size = entry.is_object() ? entry_size(entry) : std::nullopt;
        const auto sha = entry.is_object() ? entry.find("sha256") : entry.end();
        // The file is hashed only when its kind and size fit and the record has a text checksum.
        // An entry that is not an object has neither size nor checksum and so counts as different.
        if (info.kind != platform::EntryKind::regular || !size || *size != info.size || sha == entry.end() ||
            !sha->is_string() || checksum(file, cancel_event) != sha->get_ref<const std::string&>())
            throw ImportFailure(SyncFailure::pc_copy_differs);
    }
    // Deletion starts only after the last comparison, so one differing file keeps the whole copy.
    delete_local_directory(folder, listed);
    return true;
}

bool remove_uploaded_local_copy(const fs::path& output, const std::string& unit_id) {
    // The id is checked before it becomes part of a path that gets deleted.
    if (!full_match(UNIT_ID(), unit_id)) throw ImportFailure(SyncFailure::pc_copy_unsafe);
    const fs::path folder = output / platform::path_from_utf8(unit_id);
    const platform::EntryKind kind = platform::entry_info(folder).kind;
    if (kind == platform::EntryKind::missing) return false;
    // Nothing is read through a link in place of the folder.
    if (kind != platform::EntryKind::directory) throw ImportFailure(SyncFailure::pc_copy_unsafe);
    Json metadata;
    try {
        metadata = read_metadata(folder);
    } catch (const ImportFailure&) {
        throw ImportFailure(SyncFailure::pc_copy_unsafe);
    } catch (const std::system_error&) {
        throw ImportFailure(SyncFailure::pc_copy_unsafe);
    }
    // Failures of recording_files and validate_local_files are not translated and reach the caller
    // as they are. Both run before anything is deleted.
    const std::vector<std::string> files = recording_files(metadata);
    validate_local_files(folder, metadata);
    delete_local_directory(folder, std::set<std::string>(files.begin(), files.end()));
    return true;
}

}  // namespace kestrova
