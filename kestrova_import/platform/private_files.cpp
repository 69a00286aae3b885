/*
 * Replaces private state files in one step and reads secret ones back with access narrowed to the
 * owner. A write goes from the link check through the parent folder to a uniquely named temporary
 * file beside the target, which is written, synced, closed and only then renamed over it. That
 * order lets a reader find either the old content or the complete new one.
 */
#include "platform/private_files.h"

#include <system_error>

#include "base/crypto.h"
#include "base/failure.h"
#include "platform/files.h"
#include "platform/secrets.h"
#include "platform/system.h"

namespace kestrova::platform {

namespace {

// macOS ships /var and /tmp as links into /private; those are part of the system, not a trap.
bool accepted_system_link(const std::filesystem::path& path) {
    if (!macos()) return false;
    if (path != "/var" && path != "/tmp") return false;
    // For /var this expects exactly /private/var; a link that points elsewhere or cannot be
    // resolved is still refused.
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    return !ec && resolved == std::filesystem::path("/private") / path.relative_path();
}

// 32 lower-case hex digits of a random (version 4) UUID.
std::string uuid4_hex() {
    std::string bytes = crypto::random_bytes(16);
    // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    return crypto::hex(bytes);
}

// Creates `directory` owner-only when missing; missing ancestors get ordinary permissions.
void ensure_private_parent(const std::filesystem::path& directory) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder does not pass for an existing
    // folder here.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(directory, ec))) return;
    auto above = directory.parent_path();
    if (!above.empty() && above != directory) std::filesystem::create_directories(above);
    create_private_directory(directory);
}

}  // namespace

std::string sentence(PlatformFailure code, const FailureDetails&) {
    switch (code) {
        case PlatformFailure::private_path:
            return "このPCに設定や履歴を保存できません。管理者に保存先を確認してもらってください。";
    }
    return sentence(CommonFailure::unexpected);
}

bool has_unsafe_link(const std::filesystem::path& path) {
    const auto absolute = std::filesystem::absolute(path);
    std::filesystem::path current;
    // For /a/b/c this tests /, /a, /a/b and /a/b/c in turn, since a link at any level could
    // redirect the file.
    for (const auto& part : absolute) {
        if (part.empty()) continue;  // a trailing separator
        current /= part;
        if (is_link(current) && !accepted_system_link(current)) return true;
    }
    return false;
}

std::optional<std::string> read_secret_file(const std::filesystem::path& path, std::size_t limit,
                                            const ImportFailure& unusable) {
    keep_secrets_out_of_dumps();
    File file;
    try {
        file = File::open_read(path);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw unusable;
    }
    // Narrowed through the open file, so the file read is the one made private.
    if (!file.restrict_to_owner()) throw unusable;
    // Room for `limit` bytes, then cut to the count read; a longer file is not reported as an
    // error.
    std::string bytes(limit, '\0');
    try {
        bytes.resize(file.read_full(bytes.data(), bytes.size()));
    } catch (const std::system_error&) {
        // A failed read may have left part of the secret in the buffer.
        wipe(bytes);
        throw unusable;
    }
    return bytes;
}

void write_private_json(const std::filesystem::path& path, const Json& value) {
    write_private_text(path, json_text::pretty(value) + "\n");
}

void write_private_text(const std::filesystem::path& path, std::string_view text) {
    namespace fs = std::filesystem;
    if (has_unsafe_link(path)) throw ImportFailure(PlatformFailure::private_path);
    const fs::path target = fs::absolute(path);
    const fs::path directory = target.parent_path();
    ensure_private_parent(directory);
    replace_file(target, text);
}

void replace_file(const std::filesystem::path& target, std::string_view text) {
    namespace fs = std::filesystem;
    const fs::path directory = target.parent_path();
    const fs::path temporary = directory / ("." + utf8_of(target.filename()) + "-" + uuid4_hex());
    bool created = false;
    bool renamed = false;
    try {
        File file = File::create_exclusive_private(temporary);
        created = true;
        file.write_all(text);
        file.sync();
        file.close();
        atomic_replace(temporary, target);
        renamed = true;
        sync_directory(directory);
    } catch (...) {
        // Removes only a file made here: after a failed create the name may belong to another
        // file, and after the rename the temporary name is gone.
        if (created && !renamed) {
            std::error_code ec;
            fs::remove(temporary, ec);
        }
        throw;
    }
}

}  // namespace kestrova::platform
