#pragma once

// Small pieces the reliability tests share: a folder's whole content as one comparable value,
// and byte copies of folders that keep links as links.

#include <filesystem>
#include <map>
#include <string>

#include "recording/recording.h"

namespace kestrova::reliability {

namespace fs = std::filesystem;

// Every entry below `root` (links never followed) by relative path: "dir", "link -> TARGET",
// "other" for anything else that is no regular file, or the file's mode and SHA-256. A missing
// root gives an empty tree; the root itself counts as "." when it is a file or a link.
using Tree = std::map<std::string, std::string>;

inline std::string entry_text(const fs::path& path) {
    const fs::file_status status = fs::symlink_status(path);
    if (fs::is_symlink(status)) return "link -> " + fs::read_symlink(path).string();
    if (fs::is_directory(status)) return "dir";
    if (!fs::is_regular_file(status)) return "other";
    const auto perms = static_cast<unsigned>(status.permissions()) & 0777u;
    return std::to_string(perms) + " " + checksum(path);
}

inline Tree tree_of(const fs::path& root) {
    Tree tree;
    const fs::file_status status = fs::symlink_status(root);
    if (!fs::exists(status) && !fs::is_symlink(status)) return tree;
    if (!fs::is_directory(status)) {
        tree["."] = entry_text(root);
        return tree;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        tree[fs::relative(it->path(), root).generic_string()] = entry_text(it->path());
    return tree;
}

// Copies a folder (or file) with its links as links; the destination must not exist.
inline void copy_tree(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Makes `folder` hold exactly what `pristine` holds (hidden entries and links included).
inline void restore_tree(const fs::path& pristine, const fs::path& folder) {
    fs::remove_all(folder);
    copy_tree(pristine, folder);
}

}  // namespace kestrova::reliability
