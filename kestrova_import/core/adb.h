#pragma once

// The bridge to a device over USB. Every device operation of the program goes
// through DeviceBridge, so a fault-injecting wrapper can stand in for the real
// `Adb` in tests and in the diagnostics tool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/recording.h"

namespace kestrova {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

inline constexpr Duration DEFAULT_TIMEOUT = 60s;
inline constexpr Duration CHECKSUM_TIMEOUT = 3600s;
inline constexpr Duration PULL_TIMEOUT = 21600s;

// White space that trimming of device output removes: ASCII white space and the separators 0x1c-0x1f.
bool is_space(char c);
std::string_view strip(std::string_view text);
// Lines of device output; a CR before each LF is dropped. Empty text has no lines.
std::vector<std::string_view> lines_of(std::string_view text);

// Quotes a value for a POSIX shell: bare when made only of safe characters,
// else in single quotes with each quote written as '"'"'.
std::string shell_quote(std::string_view value);

// Splits and checks `sha256sum` output for the requested names of one recording.
// Throws ImportFailure on any missing, repeated or foreign line.
std::map<std::string, std::string> parse_checksums(std::string_view output, std::string_view recording_path,
                                                   const std::vector<std::string>& requested);
// Parses `stat -c %s` lines for the four payload files.
std::map<std::string, std::uint64_t> parse_sizes(std::string_view output);

class DeviceBridge {
public:
    virtual ~DeviceBridge() = default;

    // Runs one ADB command with the selector and returns its trimmed, UTF-8 standard output.
    virtual std::string run(const std::vector<std::string>& args, Duration timeout = DEFAULT_TIMEOUT) = 0;
    // Transport id of the single USB device, asked of the ADB server.
    virtual std::uint64_t usb_transport_id() = 0;

    virtual std::vector<std::string> selector() const = 0;
    virtual void set_selector(std::vector<std::string> selector) = 0;
    virtual const CancelEvent* cancel_event() const = 0;
    virtual void set_cancel_event(const CancelEvent* event) = 0;
    virtual std::filesystem::path executable() const = 0;

    // Operations built on the two primitives above.
    std::string connect();
    std::string shell(const std::string& command, Duration timeout = DEFAULT_TIMEOUT);
    std::string package(const std::optional<std::string>& requested = std::nullopt);
    std::vector<std::string> clip_names(const std::string& root);
    bool complete(const std::string& remote);
    Json metadata(const std::string& remote);
    std::map<std::string, std::uint64_t> sizes(const std::string& remote);
    std::map<std::string, std::string> checksums(const std::string& remote,
                                                 const std::vector<std::string>& files = {FILES.begin(), FILES.end()});
    void pull(const std::string& remote, const std::filesystem::path& local);
    void push(const std::filesystem::path& local, const std::string& remote, Duration timeout = DEFAULT_TIMEOUT);
    void write_metadata(const std::string& remote, const Json& metadata);

    // The transport id of a pinned selector ("-t" N), or absent.
    std::optional<std::string> transport_id() const;
};

// Installs a cancel event on a bridge for one scope and restores the previous one.
class ScopedCancelEvent {
public:
    ScopedCancelEvent(DeviceBridge& bridge, const CancelEvent* event)
        : bridge_(bridge), previous_(bridge.cancel_event()) {
        bridge_.set_cancel_event(event);
    }
    ~ScopedCancelEvent() { bridge_.set_cancel_event(previous_); }
    ScopedCancelEvent(const ScopedCancelEvent&) = delete;
    ScopedCancelEvent& operator=(const ScopedCancelEvent&) = delete;

private:
    DeviceBridge& bridge_;
    const CancelEvent* previous_;
};

// The real bridge: the adb executable against the server on 127.0.0.1:5037.
class Adb : public DeviceBridge {
public:
    explicit Adb(std::filesystem::path executable, const CancelEvent* cancel_event = nullptr);

    std::string run(const std::vector<std::string>& args, Duration timeout = DEFAULT_TIMEOUT) override;
    std::uint64_t usb_transport_id() override;

    std::vector<std::string> selector() const override;
    void set_selector(std::vector<std::string> selector) override;
    const CancelEvent* cancel_event() const override { return cancel_event_.load(); }
    void set_cancel_event(const CancelEvent* event) override { cancel_event_.store(event); }
    std::filesystem::path executable() const override { return executable_; }

    // The environment adb runs with (exposed for tests).
    const std::vector<std::pair<std::string, std::string>>& environment() const { return environment_; }

private:
    std::filesystem::path executable_;
    std::atomic<const CancelEvent*> cancel_event_;
    mutable std::mutex selector_mutex_;
    std::vector<std::string> selector_{"-d"};
    std::vector<std::pair<std::string, std::string>> environment_;
};

// Locates the adb tool (see the candidates in the implementation) and returns it with links resolved.
std::filesystem::path find_adb(const std::optional<std::filesystem::path>& explicit_path = std::nullopt);

// The program's package directory: `kestrova_import` beside the executable.
std::filesystem::path package_directory();

// Gives a finalised device recording its PC-issued unit id and site id once; returns the metadata after.
Json ensure_unit_id(DeviceBridge& adb, const std::string& remote, const std::string& site_id);

}  // namespace kestrova
