#include "adb/adb.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include <QProcessEnvironment>
#include <QString>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/json_text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/system.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds INTERRUPT_GRACE{250};

bool executable_file(const fs::path& path) { return platform::is_executable_file(path); }

// More than a small file that a file system may keep inline in its directory needs.
constexpr std::size_t WRITE_CHECK_BYTES = 64 * 1024;

// Why `folder` cannot take a copy now: a new file with a piece of data in it fails, or there
// is less room than `size`. Absent when it can.
std::optional<std::error_code> local_write_refused(const fs::path& folder, std::optional<std::uint64_t> size) {
    const fs::path check = folder / (".kestrova-write-check-" + crypto::random_string(8, "abcdefghijklmnopqrstuvwxyz0123456789"));
    bool created = false;
    try {
        platform::File file = platform::File::create_exclusive_private(check);
        created = true;
        file.write_all(std::string(WRITE_CHECK_BYTES, '\0'));
        file.close();
        fs::remove(check);
        created = false;
        if (size && platform::free_space(folder) < *size) return std::make_error_code(std::errc::no_space_on_device);
    } catch (const std::system_error& e) {
        std::error_code ignored;
        if (created) fs::remove(check, ignored);
        return e.code();
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- quoting

std::string shell_quote(std::string_view value) {
    // A shell command is a C string on the device: no quoting can carry NUL.
    if (value.find('\0') != std::string_view::npos)
        throw std::invalid_argument("A shell value cannot hold a NUL character");
    if (value.empty()) return "''";
    constexpr std::string_view SAFE = "@%+=:,./-_";
    bool bare = std::all_of(value.begin(), value.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               SAFE.find(c) != std::string_view::npos;
    });
    if (bare) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') quoted += "'\"'\"'";
        else quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

// ---------------------------------------------------------------- bridge operations

std::optional<std::string> DeviceBridge::transport_id() const {
    auto s = selector();
    if (s.size() == 2 && s[0] == "-t" && ascii::digits(s[1]) && s[1][0] != '0')
        return s[1];
    return std::nullopt;
}

std::string DeviceBridge::connect() {
    std::string serial;
    try {
        run({"start-server"});
        set_selector({"-t", std::to_string(usb_transport_id())});
        serial = run({"get-serialno"});
    } catch (const ImportCancelled&) {
        throw;
    } catch (const ImportFailure&) {
        throw ImportFailure(AdbFailure::connect);
    } catch (const std::system_error&) {
        throw ImportFailure(AdbFailure::connect);
    }
    if (serial.empty() || serial == "unknown") throw ImportFailure(AdbFailure::no_serial);
    return serial;
}

std::string DeviceBridge::shell(const std::string& command, Duration timeout) { return run({"shell", command}, timeout); }

std::string DeviceBridge::shell_to_end(const std::string& command, Duration timeout, const ImportFailure& cut) {
    MarkedAnswer answer = shell_until_end(command, timeout);
    if (!answer.whole) throw cut;
    return std::move(answer.output);
}

DeviceBridge::MarkedAnswer DeviceBridge::shell_until_end(const std::string& command, Duration timeout) {
    // A fixed marker could be forged by a folder of that name followed by a cut; a token the
    // device never saw before this command cannot.
    const std::string marker = std::string(SHELL_END_PREFIX) + crypto::random_string(32, "0123456789abcdef");
    // The marker goes on a line of its own even after output without a final line feed (a
    // manifest), and counts only as the last line.
    std::string output = shell("{ " + command + "\n} && echo && echo " + marker, timeout);
    const std::size_t end = output.size() - std::min(output.size(), marker.size());
    const bool whole = output.ends_with(marker) && (end == 0 || output[end - 1] == '\n');
    if (whole) output.resize(end);
    return {std::string(ascii::strip(output)), whole};
}

void DeviceBridge::pull(const std::string& remote, const fs::path& local, std::optional<std::uint64_t> size) {
    try {
        run({"pull", remote, platform::utf8_of(local)}, PULL_TIMEOUT);
    } catch (const ImportCancelled&) {
        throw;
    } catch (const ImportFailure&) {
        // The partial copy is gone by now, so the PC's side is judged by what its folder takes
        // after the failure: a full disk is not the cable's fault.
        if (auto refused = local_write_refused(local.parent_path(), size))
            throw std::system_error(*refused, "pull into " + platform::utf8_of(local));
        throw;
    }
}

void DeviceBridge::pull(const std::vector<std::string>& remotes, const fs::path& folder,
                        const std::vector<std::uint64_t>& sizes, const std::function<void()>& watch) {
    std::vector<std::string> args{"pull"};
    args.insert(args.end(), remotes.begin(), remotes.end());
    args.push_back(platform::utf8_of(folder));
    try {
        run_watched(args, PULL_TIMEOUT, watch);
    } catch (const ImportCancelled&) {
        throw;
    } catch (const ImportFailure&) {
        // adb deletes only the copy that failed: the room still needed is that of the files
        // not in the folder now.
        std::optional<std::uint64_t> needed;
        if (sizes.size() == remotes.size()) {
            needed = 0;
            for (std::size_t i = 0; i < remotes.size(); ++i) {
                std::error_code ec;
                const std::string name = remotes[i].substr(remotes[i].rfind('/') + 1);
                if (!fs::exists(fs::symlink_status(folder / platform::path_from_utf8(name), ec))) *needed += sizes[i];
            }
        }
        if (auto refused = local_write_refused(folder, needed))
            throw std::system_error(*refused, "pull into " + platform::utf8_of(folder));
        throw;
    }
}

void DeviceBridge::push(const fs::path& local, const std::string& remote, Duration timeout) {
    run({"push", platform::utf8_of(local), remote}, timeout);
}

// ---------------------------------------------------------------- Adb

Adb::Adb(fs::path executable, const CancelEvent* cancel_event)
    : executable_(std::move(executable)), cancel_event_(cancel_event) {
    // Nothing in the user's environment may send adb to another server or device.
    static const std::set<std::string> removed = {"ANDROID_SERIAL", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS",
                                                  "ANDROID_ADB_SERVER_PORT"};
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    bool has_libusb = false;
    for (const QString& key : system.keys()) {
        std::string name = key.toStdString();
        if (removed.count(name)) continue;
        if (name == "ADB_LIBUSB") has_libusb = true;
        environment_.emplace_back(name, system.value(key).toStdString());
    }
    if (platform::macos() && !has_libusb) environment_.emplace_back("ADB_LIBUSB", "1");
}

std::vector<std::string> Adb::selector() const {
    std::lock_guard lock(selector_mutex_);
    return selector_;
}

void Adb::set_selector(std::vector<std::string> selector) {
    std::lock_guard lock(selector_mutex_);
    selector_ = std::move(selector);
}

std::string Adb::run(const std::vector<std::string>& args, Duration timeout, const CancelEvent* cancel_event,
                     const std::function<void()>& watch) const {
    std::vector<std::string> arguments{"-H", "127.0.0.1", "-P", "5037"};
    for (auto& item : selector()) arguments.push_back(std::move(item));
    arguments.insert(arguments.end(), args.begin(), args.end());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const platform::ChildOutput child = platform::run_collecting(executable_, arguments, &environment_, [&] {
        check_cancelled(cancel_event);
        if (std::chrono::steady_clock::now() >= deadline) throw DeviceTimedOut();
        if (watch) watch();
    });
    if (!child.started) throw ImportFailure(AdbFailure::communication);
    if (child.signalled || child.exit_code != 0) {
        // A child ended by the user's interrupt is a cancel, not a device fault. Ctrl+C reaches
        // the child and this process at the same moment, so the handler that sets the event
        // may not have run yet when the child is gone.
        if (cancel_event && child.signalled) cancel_event->wait_for(INTERRUPT_GRACE);
        check_cancelled(cancel_event);
        throw ImportFailure(AdbFailure::communication);
    }
    if (!json_text::valid_utf8(child.output)) throw ImportFailure(AdbFailure::not_utf8);
    return std::string(ascii::strip(child.output));
}

std::uint64_t Adb::usb_transport_id(const CancelEvent* cancel_event) const {
    constexpr int TIMEOUT_MS = 5000;
    platform::TcpConnection connection;
    auto receive_exact = [&](std::size_t count) {
        std::string data(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            check_cancelled(cancel_event);
            std::size_t n = connection.receive_some(data.data() + got, count - got, TIMEOUT_MS);
            if (n == 0) throw ImportFailure(AdbFailure::connection_cut);
            got += n;
        }
        return data;
    };
    try {
        check_cancelled(cancel_event);
        connection.connect("127.0.0.1", 5037, TIMEOUT_MS);
        connection.send_all("000ehost:tport:usb", TIMEOUT_MS);
        std::string status = receive_exact(4);
        if (status == "FAIL") {
            std::string length = receive_exact(4);
            if (!std::all_of(length.begin(), length.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
                throw ImportFailure(AdbFailure::transport);
            receive_exact(std::stoul(length, nullptr, 16));
            throw ImportFailure(AdbFailure::several_devices);
        }
        if (status != "OKAY") throw ImportFailure(AdbFailure::transport);
        std::string id = receive_exact(8);
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(id[static_cast<std::size_t>(i)]);
        if (value == 0) throw ImportFailure(AdbFailure::transport);
        return value;
    } catch (const std::system_error&) {
        throw ImportFailure(AdbFailure::transport);
    }
}

// ---------------------------------------------------------------- locating adb

fs::path find_adb(const std::optional<fs::path>& explicit_path) {
    if (explicit_path && !executable_file(*explicit_path)) throw ImportFailure(AdbFailure::not_startable);
    const std::string name = platform::windows() ? "adb.exe" : "adb";
    std::vector<fs::path> candidates;
    if (explicit_path) candidates.push_back(*explicit_path);
    candidates.push_back(platform::runtime_directory() / name);
    if (auto value = platform::environment("KESTROVA_ADB"); !value.empty()) candidates.push_back(platform::path_from_utf8(value));
    if (auto found = platform::find_on_search_path("adb"); found) candidates.push_back(*found);
    for (const char* variable : {"ANDROID_HOME", "ANDROID_SDK_ROOT"})
        if (auto value = platform::environment(variable); !value.empty())
            candidates.push_back(platform::path_from_utf8(value) / "platform-tools" / name);
    try {
        const fs::path home = platform::home_directory();
        candidates.push_back(home / "Library/Android/sdk/platform-tools/adb");
        candidates.push_back(home / "Android/Sdk/platform-tools/adb");
    } catch (const std::exception&) {
    }
    if (auto value = platform::environment("LOCALAPPDATA"); !value.empty())
        candidates.push_back(platform::path_from_utf8(value) / "Android/Sdk/platform-tools/adb.exe");

    for (const auto& candidate : candidates) {
        if (!executable_file(candidate)) continue;
        std::error_code ec;
        fs::path resolved = fs::canonical(fs::absolute(candidate, ec), ec);
        if (!ec) return resolved;
    }
    throw ImportFailure(AdbFailure::not_found);
}

}  // namespace kestrova
