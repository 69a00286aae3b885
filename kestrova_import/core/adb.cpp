/*
 * Drives a device through the adb tool. connect() starts the server, asks it for the USB device's
 * transport id and pins that id in the selector, which later commands then carry. Device
 * operations reach adb through run(), which watches for cancel and timeout and returns trimmed
 * UTF-8 text; the helpers at the top quote values on the way out and check text on the way back.
 * usb_transport_id() instead talks to the server's socket directly. ensure_unit_id() combines the
 * metadata operations into a read, a write and a read-back, and find_adb() picks the executable.
 */
#include "core/adb.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "platform.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr const char* MSG_ADB_NOT_STARTABLE =
    "USB接続に必要なプログラムを起動できません。管理者にアプリを入れ直してもらってください。";
constexpr const char* MSG_ADB_NOT_FOUND =
    "USB接続に必要なプログラムが見つかりません。管理者にアプリを入れ直してもらってください。";
constexpr const char* MSG_TIMEOUT =
    "端末との通信に時間がかかっています。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
constexpr const char* MSG_COMMUNICATION = "端末と通信できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
constexpr const char* MSG_NOT_UTF8 =
    "端末から録画情報を読み込めません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
constexpr const char* MSG_SEVERAL_DEVICES = "端末を確認できません。接続する端末を1台にして、もう一度「接続」を押してください。";
constexpr const char* MSG_TRANSPORT = "端末との接続を確認できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
constexpr const char* MSG_CUT = "端末との通信が途切れました。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
constexpr const char* MSG_CONNECT =
    "端末の電源を入れ、データ通信に対応したUSB-Cケーブルで1台だけつないでください。\n"
    "つなぎ直したら、もう一度「接続」を押してください。";
constexpr const char* MSG_NO_SERIAL = "端末を確認できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
constexpr const char* MSG_PACKAGE = "端末の撮影アプリを確認できません。管理者に端末の設定を確認してもらってください。";
constexpr const char* MSG_DEVICE_METADATA =
    "端末の録画情報を読み込めません。録画の保存が終わってから、もう一度「接続」を押してください。";
constexpr const char* MSG_DATA_CHECK =
    "端末の録画データを確認できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
constexpr const char* MSG_DATA_READ =
    "端末の録画データを読み込めません。録画の保存が終わってから、もう一度「接続」を押してください。";
constexpr const char* MSG_OTHER_SITE = "録画識別子と事業所の設定が一致しません。管理者に確認してください。";
constexpr const char* MSG_ID_NOT_SAVED = "録画識別子を端末へ保存できませんでした。管理者に確認してください。";

std::string join_remote(const std::string& directory, std::string_view name) { return directory + "/" + std::string(name); }

bool executable_file(const fs::path& path) { return platform::is_executable_file(path); }

}  // namespace

// ---------------------------------------------------------------- quoting and parsing

bool is_space(char c) {
    // Does not depend on the locale. Bytes of multi-byte UTF-8 characters are all 0x80 or above
    // and never match, so strip() cannot cut a character apart.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           (static_cast<unsigned char>(c) >= 0x1c && static_cast<unsigned char>(c) <= 0x1f);
}

// The result is a view into the caller's text and must not outlive it. Text of white space alone
// becomes empty.
std::string_view strip(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The lines are views into the text. Empty lines are kept, and a final line feed yields one more
// empty line: "a\r\nb\n" gives "a", "b" and "". Output from run() is already trimmed, so it does
// not end that way.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    if (text.empty()) return lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string shell_quote(std::string_view value) {
    // Unquoted, an empty value would vanish from the command and shift the arguments after it.
    if (value.empty()) return "''";
    bool bare = std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("@%+=:,./-_", c) != nullptr;
    });
    if (bare) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        // A single-quoted string cannot contain its own quote, so the string is closed, the quote
        // is added in double quotes, and a new string is opened: it's becomes 'it'"'"'s'.
        if (c == '\'') quoted += "'\"'\"'";
        else quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

// Each line must hold a digest, white space and a path. With recording_path "/r/c", a line ending
// in "/r/c/metadata.json" is stored under "metadata.json". A name given without the prefix is
// accepted too, as long as it was requested.
std::map<std::string, std::string> parse_checksums(std::string_view output, std::string_view recording_path,
                                                   const std::vector<std::string>& requested) {
    const std::string prefix = std::string(recording_path) + "/";
    std::map<std::string, std::string> result;
    for (std::string_view line : lines_of(output)) {
        std::size_t split = 0;
        while (split < line.size() && !is_space(line[split])) ++split;
        std::string_view digest = line.substr(0, split);
        std::string_view rest = strip(line.substr(split));
        // A line without white space has a digest but no name, or is an error text; either way the
        // whole output is refused.
        if (split == line.size() || !full_match(HASH(), digest)) throw ImportFailure(MSG_DATA_CHECK);
        if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
        std::string name(rest);
        if (std::find(requested.begin(), requested.end(), name) == requested.end() || result.count(name))
            throw ImportFailure(MSG_DATA_CHECK);
        result[name] = std::string(digest);
    }
    // The loop has ruled out foreign and repeated names, so a smaller count can only mean that a
    // requested file has no line. The set makes a name requested twice count once.
    if (result.size() != std::set<std::string>(requested.begin(), requested.end()).size())
        throw ImportFailure(MSG_DATA_CHECK);
    return result;
}

std::map<std::string, std::uint64_t> parse_sizes(std::string_view output) {
    auto lines = lines_of(output);
    std::vector<std::uint64_t> values;
    for (std::string_view line : lines) {
        line = strip(line);
        // At most 19 digits keeps std::stoull from overflowing: the largest such number,
        // 9999999999999999999, is below 2^64, while 20 digits could exceed it.
        if (line.size() > 19 || !ascii_digits(line))
            throw ImportFailure(MSG_DATA_CHECK);
        values.push_back(std::stoull(std::string(line)));
    }
    // Values are matched to files by position alone, so the count must be exact. A size of zero is
    // refused as well, as no payload file may be empty.
    if (values.size() != FILES.size() || std::any_of(values.begin(), values.end(), [](auto v) { return v == 0; }))
        throw ImportFailure(MSG_DATA_READ);
    std::map<std::string, std::uint64_t> sizes;
    for (std::size_t i = 0; i < FILES.size(); ++i) sizes[std::string(FILES[i])] = values[i];
    return sizes;
}

// ---------------------------------------------------------------- bridge operations

std::optional<std::string> DeviceBridge::transport_id() const {
    // Only a selector of the form connect() sets gives an id; the initial "-d" gives none. The
    // first digit may not be 0, which also excludes the id 0 that usb_transport_id() rejects.
    auto s = selector();
    if (s.size() == 2 && s[0] == "-t" && ascii_digits(s[1]) && s[1][0] != '0')
        return s[1];
    return std::nullopt;
}

std::string DeviceBridge::connect() {
    std::string serial;
    try {
        // The server must be running before usb_transport_id() opens a socket to it. The serial
        // number is read last, through the pinned selector, so it belongs to the device whose id
        // was just obtained.
        run({"start-server"});
        set_selector({"-t", std::to_string(usb_transport_id())});
        serial = run({"get-serialno"});
    } catch (const ImportCancelled&) {
        // Without this handler the next one, for the base class, would turn a cancel into
        // MSG_CONNECT.
        throw;
    } catch (const ImportFailure&) {
        // Replaces the more specific messages of run() and usb_transport_id(), so those texts do
        // not reach a caller of connect().
        throw ImportFailure(MSG_CONNECT);
    } catch (const std::system_error&) {
        throw ImportFailure(MSG_CONNECT);
    }
    if (serial.empty() || serial == "unknown") throw ImportFailure(MSG_NO_SERIAL);
    return serial;
}

std::string DeviceBridge::shell(const std::string& command, Duration timeout) { return run({"shell", command}, timeout); }

// Exactly one candidate must be installed: none, or two of PACKAGES side by side, is a failure,
// because the choice would be a guess. A requested name replaces the whole list of candidates.
std::string DeviceBridge::package(const std::optional<std::string>& requested) {
    std::string output = shell("pm list packages io.kestrova.orvane");
    // pm matches its filter anywhere in a package name, so the output may list longer names too.
    // Comparing whole "package:" lines keeps those from counting as a candidate.
    std::set<std::string> lines;
    for (auto line : lines_of(output)) lines.insert(std::string(strip(line)));
    std::vector<std::string> candidates;
    if (requested) candidates.push_back(*requested);
    else candidates.assign(PACKAGES.begin(), PACKAGES.end());
    std::vector<std::string> installed;
    for (const auto& candidate : candidates)
        if (lines.count("package:" + candidate)) installed.push_back(candidate);
    if (installed.size() != 1) throw ImportFailure(MSG_PACKAGE);
    return installed.front();
}

std::vector<std::string> DeviceBridge::clip_names(const std::string& root) {
    const std::string r = shell_quote(root);
    // The test lets a missing directory end with exit status 0 and so produce a list without
    // clips; a failing ls would make run() throw.
    std::string output = shell("if [ -d " + r + " ]; then ls -1 " + r + "; else echo KESTROVA_NO_RECORDINGS; fi");
    std::vector<std::string> names;
    for (auto line : lines_of(output)) {
        std::string name(line);
        // Entries of any other form, such as stray files, are skipped without an error.
        if (full_match(CLIP_NAME(), name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Decides in two round trips: the first rejects by names alone, the second tests the files
// themselves. False means not finished; a failure to communicate throws instead.
bool DeviceBridge::complete(const std::string& remote) {
    const std::string r = shell_quote(remote);
    // A missing directory or a symbolic link prints nothing, so the payload names are not found
    // and the result is false.
    std::string listing = shell("if [ -d " + r + " ] && [ ! -L " + r + " ]; then ls -1 " + r + "; fi");
    std::set<std::string> names;
    for (auto line : lines_of(listing)) names.insert(std::string(line));
    for (auto file : FILES)
        if (!names.count(std::string(file))) return false;
    if (names.count("failure.json")) return false;
    // Any name ending in ".partial" marks a transfer or save still under way. The temporary name
    // used by write_metadata() ends in "-partial" and does not match, so a leftover of it does not
    // make a recording incomplete.
    for (const auto& name : names)
        if (name.size() >= 8 && name.compare(name.size() - 8, 8, ".partial") == 0) return false;
    std::string conditions;
    for (auto file : FILES) {
        const std::string q = shell_quote(join_remote(remote, file));
        if (!conditions.empty()) conditions += " && ";
        // Each payload file must be a regular file, not empty and not a link. The link test is
        // separate because -f and -s follow links.
        conditions += "[ -f " + q + " ] && [ -s " + q + " ] && [ ! -L " + q + " ]";
    }
    // The if statement exits with 0 even when a condition fails, so an unfinished recording gives
    // false rather than an exception from run().
    return shell("if " + conditions + "; then echo complete; fi") == "complete";
}

Json DeviceBridge::metadata(const std::string& remote) {
    std::string text = shell("cat " + shell_quote(join_remote(remote, "metadata.json")));
    Json value;
    try {
        value = json_text::parse(text);
    } catch (const Json::exception&) {
        throw ImportFailure(MSG_DEVICE_METADATA);
    }
    // Outside the try block, so whatever the validation throws reaches the caller unchanged.
    return validate_metadata(value);
}

std::map<std::string, std::uint64_t> DeviceBridge::sizes(const std::string& remote) {
    std::string command;
    // One stat per file, in the order of FILES, which is the order parse_sizes() relies on. With
    // && the first failing stat ends the command with an error instead of leaving a gap in the
    // lines.
    for (auto file : FILES) {
        if (!command.empty()) command += " && ";
        command += "stat -c %s " + shell_quote(join_remote(remote, file));
    }
    return parse_sizes(shell(command));
}

std::map<std::string, std::string> DeviceBridge::checksums(const std::string& remote,
                                                           const std::vector<std::string>& files) {
    std::set<std::string> unique(files.begin(), files.end());
    bool subset = std::all_of(files.begin(), files.end(), [](const std::string& f) {
        return std::find(FILES.begin(), FILES.end(), f) != FILES.end();
    });
    // A wrong list is a mistake of the calling code, not a device fault, hence
    // std::invalid_argument. Without the check, an empty list would run sha256sum with no file,
    // and a repeated name would print two lines that parse_checksums() refuses.
    if (files.empty() || unique.size() != files.size() || !subset)
        throw std::invalid_argument("Checksum files must be a nonempty subset of the recording files");
    std::string command = "sha256sum";
    for (const auto& file : files) command += " " + shell_quote(join_remote(remote, file));
    return parse_checksums(shell(command, CHECKSUM_TIMEOUT), remote, files);
}

void DeviceBridge::pull(const std::string& remote, const fs::path& local) {
    run({"pull", remote, platform::utf8_of(local)}, PULL_TIMEOUT);
}

void DeviceBridge::push(const fs::path& local, const std::string& remote, Duration timeout) {
    run({"push", platform::utf8_of(local), remote}, timeout);
}

// Writes locally, pushes under a temporary name and renames on the device, so a transfer cut
// halfway leaves the old metadata.json in place.
void DeviceBridge::write_metadata(const std::string& remote, const Json& metadata) {
    std::string text = json_text::pretty(metadata) + "\n";
    // On Windows each line feed becomes CR LF, so the bytes on the device differ by platform while
    // the JSON value stays the same.
    if (platform::windows()) {
        std::string crlf;
        crlf.reserve(text.size() + text.size() / 16);
        for (char c : text) {
            if (c == '\n') crlf.push_back('\r');
            crlf.push_back(c);
        }
        text = std::move(crlf);
    }
    fs::path temporary = platform::temporary_directory() /
                         ("kestrova-metadata-" + platform::random_string(16, "abcdefghijklmnopqrstuvwxyz0123456789"));
    // Deletes the local copy on every way out once it is declared, including a failed push. It is
    // destroyed at the end of the function, after adb has read the file.
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } remove{temporary};
    {
        auto file = platform::File::create_exclusive_private(temporary);
        file.write_all(text);
        file.sync();
    }
    const std::string partial = join_remote(remote, "metadata.json.kestrova-partial");
    push(temporary, partial, DEFAULT_TIMEOUT);
    const std::string q = shell_quote(partial);
    // The size test keeps an empty transfer from replacing good metadata; it then fails with a
    // nonzero status, which run() reports. Both names are in the same directory, so mv is a plain
    // rename.
    shell("test -s " + q + " && mv " + q + " " + shell_quote(join_remote(remote, "metadata.json")));
}

// Safe to repeat: when both ids already fit the site, nothing is written. An existing unit id is
// kept even if site_id is missing or differs, and only site_id is then corrected.
Json ensure_unit_id(DeviceBridge& adb, const std::string& remote, const std::string& site_id) {
    Json metadata = adb.metadata(remote);
    std::optional<std::string> unit_id;
    if (auto it = metadata.find("unit_id"); it != metadata.end() && it->is_string()) unit_id = it->get<std::string>();
    const std::string own_prefix = "unit_" + site_id + "_";
    // The closing underscore of the prefix matters: for site "s1" the prefix is "unit_s1_", so
    // "unit_s1_7" passes and "unit_s10_7" is refused.
    if (unit_id && unit_id->compare(0, own_prefix.size(), own_prefix) != 0) throw ImportFailure(MSG_OTHER_SITE);
    if (unit_id) {
        auto site = metadata.find("site_id");
        if (site != metadata.end() && site->is_string() && site->get<std::string>() == site_id) return metadata;
    }
    // Working on a copy of the whole object carries all other members over unchanged.
    Json updated = metadata;
    Json created_at = metadata.contains("created_at") ? metadata["created_at"] : Json();
    updated["unit_id"] = unit_id ? *unit_id : create_unit_id(site_id, created_at);
    updated["site_id"] = site_id;
    adb.write_metadata(remote, updated);
    // Read back from the device, since a push and rename without an error do not prove what is
    // stored there.
    Json after = adb.metadata(remote);
    if (!json_equal(after, updated)) throw ImportFailure(MSG_ID_NOT_SAVED);
    return after;
}

// ---------------------------------------------------------------- Adb

Adb::Adb(fs::path executable, const CancelEvent* cancel_event)
    : executable_(std::move(executable)), cancel_event_(cancel_event) {
    // Nothing in the user's environment may send adb to another server or device.
    static const std::set<std::string> removed = {"ANDROID_SERIAL", "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS",
                                                  "ANDROID_ADB_SERVER_PORT"};
    // Taken once at construction; later changes to the program's environment do not reach adb.
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    bool has_libusb = false;
    for (const QString& key : system.keys()) {
        std::string name = key.toStdString();
        if (removed.count(name)) continue;
        if (name == "ADB_LIBUSB") has_libusb = true;
        environment_.emplace_back(name, system.value(key).toStdString());
    }
    // Only a default: a value the user has set, whatever it is, was copied above and wins.
    if (platform::macos() && !has_libusb) environment_.emplace_back("ADB_LIBUSB", "1");
}

std::vector<std::string> Adb::selector() const {
    // Returns a copy made under the lock, so a caller can go through it while another thread sets
    // a new selector.
    std::lock_guard lock(selector_mutex_);
    return selector_;
}

void Adb::set_selector(std::vector<std::string> selector) {
    std::lock_guard lock(selector_mutex_);
    selector_ = std::move(selector);
}

// Any exit other than a normal one with status 0 is a failure, and error output is discarded. The
// timeout covers the start of the process as well as its run.
std::string Adb::run(const std::vector<std::string>& args, Duration timeout) {
    check_cancelled(cancel_event());
    QProcess process;
    QProcessEnvironment environment;
    for (const auto& [name, value] : environment_)
        environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    process.setProcessEnvironment(environment);
    // Names the server explicitly, the same one usb_transport_id() asks; a transport id means
    // nothing to another server.
    QStringList arguments{"-H", "127.0.0.1", "-P", "5037"};
    for (const auto& item : selector()) arguments << QString::fromStdString(item);
    for (const auto& item : args) arguments << QString::fromStdString(item);
    process.setProgram(QString::fromStdString(platform::utf8_of(executable_)));
    process.setArguments(arguments);
    // With the null device as input, adb shell cannot wait for or consume the program's own
    // standard input.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    platform::prepare_child_process(process);

    // A child still running on any way out is asked to stop, given 2 s, then killed.
    struct Reaper {
        QProcess& process;
        ~Reaper() {
            if (process.state() == QProcess::NotRunning) return;
            process.terminate();
            if (!process.waitForFinished(2000)) {
                process.kill();
                process.waitForFinished(-1);
            }
        }
    } reaper{process};

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    process.start();
    if (!process.waitForStarted(30000)) throw ImportFailure(MSG_COMMUNICATION);
    QByteArray output;
    for (;;) {
        check_cancelled(cancel_event());
        if (std::chrono::steady_clock::now() >= deadline) throw ImportFailure(MSG_TIMEOUT);
        auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        // Waits at most 200 ms at a time, so a cancel is noticed soon even in a pull lasting
        // hours. The lower bound of 1 matters because the remainder can round to 0 or fall below
        // it, and a wait of -1 would have no limit.
        int slice = static_cast<int>(std::clamp<Duration::rep>(left.count(), 1, 200));
        bool finished = process.waitForFinished(slice);
        output += process.readAllStandardOutput();
        process.readAllStandardError();  // never shown; drained so the child cannot block on it
        // The wait also returns false for a process that has already ended, so the state is tested
        // too; otherwise the loop would run on to the deadline.
        if (finished || process.state() == QProcess::NotRunning) break;
    }
    output += process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // A child ended by the user's interrupt is a cancel, not a device fault.
        check_cancelled(cancel_event());
        throw ImportFailure(MSG_COMMUNICATION);
    }
    std::string_view bytes(output.constData(), static_cast<std::size_t>(output.size()));
    // Checked here once, so the parsers above and the JSON reader receive well-formed text.
    if (!json_text::valid_utf8(bytes)) throw ImportFailure(MSG_NOT_UTF8);
    return std::string(strip(bytes));
}

// Speaks the server's own protocol: a request prefixed with its length, a four-byte status, then
// the id or an error text.
std::uint64_t Adb::usb_transport_id() {
    constexpr int TIMEOUT_MS = 5000;
    platform::TcpConnection connection;
    // A read may return fewer bytes than asked for, so it repeats until the count is reached.
    // Cancel is tested between reads, each of which may block for up to TIMEOUT_MS.
    auto receive_exact = [&](std::size_t count) {
        std::string data(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            check_cancelled(cancel_event());
            std::size_t n = connection.receive_some(data.data() + got, count - got, TIMEOUT_MS);
            if (n == 0) throw ImportFailure(MSG_CUT);
            got += n;
        }
        return data;
    };
    try {
        check_cancelled(cancel_event());
        connection.connect("127.0.0.1", 5037, TIMEOUT_MS);
        // The first four characters are the length of the rest in hexadecimal: 000e is 14, the
        // length of "host:tport:usb". Changing the request means changing this prefix.
        connection.send_all("000ehost:tport:usb", TIMEOUT_MS);
        std::string status = receive_exact(4);
        if (status == "FAIL") {
            std::string length = receive_exact(4);
            // Checked first because std::stoul would throw on text that is not hexadecimal, and
            // neither handler here nor in connect() would catch that. Four digits limit the
            // message to 65535 bytes.
            if (!std::all_of(length.begin(), length.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
                throw ImportFailure(MSG_TRANSPORT);
            receive_exact(std::stoul(length, nullptr, 16));
            throw ImportFailure(MSG_SEVERAL_DEVICES);
        }
        if (status != "OKAY") throw ImportFailure(MSG_TRANSPORT);
        std::string id = receive_exact(8);
        std::uint64_t value = 0;
        // The id arrives with its lowest byte first, so the loop starts from the last byte. Bytes
        // 05 01 followed by six zeros give 1, then 1 * 256 + 5 = 261.
        for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(id[static_cast<std::size_t>(i)]);
        if (value == 0) throw ImportFailure(MSG_TRANSPORT);
        return value;
    } catch (const std::system_error&) {
        throw ImportFailure(MSG_TRANSPORT);
    }
}

// ---------------------------------------------------------------- locating adb

fs::path package_directory() { return platform::executable_path().parent_path() / "kestrova_import"; }

// The first candidate that is executable and resolves wins, so the order of the insertions is the
// priority: the explicit path, the packaged copy, KESTROVA_ADB, the search path, then the SDK
// locations.
fs::path find_adb(const std::optional<fs::path>& explicit_path) {
    // An explicit path that cannot be run fails at once, rather than silently falling back to
    // another adb.
    if (explicit_path && !executable_file(*explicit_path)) throw ImportFailure(MSG_ADB_NOT_STARTABLE);
    const std::string name = platform::windows() ? "adb.exe" : "adb";
    std::vector<fs::path> candidates;
    if (explicit_path) candidates.push_back(*explicit_path);
    candidates.push_back(package_directory() / "runtime" / name);
    if (auto value = platform::environment("KESTROVA_ADB"); !value.empty()) candidates.push_back(platform::path_from_utf8(value));
    if (auto found = platform::find_on_search_path("adb"); found) candidates.push_back(*found);
    for (const char* variable : {"ANDROID_HOME", "ANDROID_SDK_ROOT"})
        if (auto value = platform::environment(variable); !value.empty())
            candidates.push_back(platform::path_from_utf8(value) / "platform-tools" / name);
    // Without a home directory only these two candidates are lost; the search goes on.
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
        // A candidate whose links cannot be resolved is passed over for the next one.
        if (!ec) return resolved;
    }
    throw ImportFailure(MSG_ADB_NOT_FOUND);
}

}  // namespace kestrova
