#pragma once

// The bridge to a device over USB. Every device operation of the program goes through
// DeviceBridge, whose only virtual operations are the primitives below, so a
// fault-injecting wrapper can stand in for the real `Adb` in tests and in the diagnostics
// tool. What a device family does with them (the recording app's files, the E2's) lives
// in that family's unit, never here.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"

namespace kestrova {

using Duration = std::chrono::milliseconds;

// Quotes a value for a POSIX shell: bare when made only of safe characters,
// else in single quotes with each quote written as '"'"'. A value holding NUL cannot be
// passed at all: std::invalid_argument.
std::string shell_quote(std::string_view value);

// What the bridge to a device fails on.
enum class AdbFailure {
    not_startable,    // the adb tool given cannot be started
    not_found,        // no adb tool among the candidates
    timed_out,        // a command still running at its time-out
    not_utf8,         // an answer that is not UTF-8
    several_devices,  // the ADB server sees more than one USB device
    transport,        // the ADB server's answer on the USB device makes no sense
    connect,          // no single USB device could be pinned
    no_serial,        // the pinned device gives no serial
    connection_cut,   // a shell stream that ended before its end marker
    communication,    // a device command that failed or whose answer was cut short
};
std::string sentence(AdbFailure code, const FailureDetails& details = {});


// Begins the line DeviceBridge::shell_to_end prints after a command, followed by a token
// drawn afresh for each command. The "/" keeps any listing of names from printing it, the
// token keeps anything else the device holds (file contents, paths) from guessing it.
inline constexpr std::string_view SHELL_END_PREFIX = "KESTROVA/END-OF-OUTPUT/";

// A device command still running at its time-out, and killed (AdbFailure::timed_out): the
// device was slow to answer, which a loaded PC or a busy device explains as well as a lost one.
class DeviceTimedOut : public ImportFailure {
public:
    DeviceTimedOut();
};

class DeviceBridge {
public:
    static constexpr Duration DEFAULT_TIMEOUT = std::chrono::seconds(60);
    static constexpr Duration PULL_TIMEOUT = std::chrono::hours(6);

    virtual ~DeviceBridge() = default;

    // Runs one ADB command with the selector and returns its trimmed, UTF-8 standard output.
    // The cancel event is tested before the command and while waiting for it; a command still
    // running at `timeout` is killed and raises DeviceTimedOut.
    virtual std::string run(const std::vector<std::string>& args, Duration timeout = DEFAULT_TIMEOUT) = 0;
    // The same, calling `watch` on this thread at least every 200 ms while the command runs,
    // for progress a long command shows only on the PC (files a pull writes). A bridge that
    // cannot watch runs the command alone.
    virtual std::string run_watched(const std::vector<std::string>& args, Duration timeout,
                                    const std::function<void()>& watch) {
        (void)watch;
        return run(args, timeout);
    }
    // Transport id of the single USB device, asked of the ADB server.
    virtual std::uint64_t usb_transport_id() = 0;

    virtual std::vector<std::string> selector() const = 0;
    virtual void set_selector(std::vector<std::string> selector) = 0;
    // The event that cancels this job's commands; absent when nothing cancels them.
    virtual const CancelEvent* cancel_event() const = 0;
    virtual std::filesystem::path executable() const = 0;

    // Generic ADB helpers built on the primitives.

    // Pins the bridge to the single USB device and returns its serial.
    std::string connect();
    std::string shell(const std::string& command, Duration timeout = DEFAULT_TIMEOUT);
    // Runs a command whose whole answer matters and returns its trimmed output without the
    // end marker. adb 29.0.6 exits 0 when the shell stream is cut before the exit status
    // arrives, so an empty or short answer may be a lost connection: the command is followed
    // by `echo` and an end marker (SHELL_END_PREFIX and a new random token), printed only
    // when it succeeded, and an answer whose last line is not that marker raises `cut`.
    std::string shell_to_end(const std::string& command, Duration timeout, const ImportFailure& cut);
    template <FailureCodeEnum Code>
    std::string shell_to_end(const std::string& command, Duration timeout, Code cut) {
        return shell_to_end(command, timeout, ImportFailure(cut));
    }
    // The same without the failure: the trimmed output and whether the marker ended it, for an
    // answer whose parts tell a cut apart from a refusal.
    struct MarkedAnswer {
        std::string output;
        bool whole = false;
    };
    MarkedAnswer shell_until_end(const std::string& command, Duration timeout);
    // Copies a device file to `local`. adb writes the copy itself and deletes it when it fails,
    // whether the transfer was cut or the PC could not take the bytes: a failure after which
    // the PC's folder cannot take a new file, or has less room than `size` (when known), is the
    // PC's and raises std::system_error; any other is ImportFailure.
    void pull(const std::string& remote, const std::filesystem::path& local,
              std::optional<std::uint64_t> size = std::nullopt);
    // Copies several device files, in the order given, into the PC folder `folder` in one adb
    // process, each under the last part of its device path. `sizes` (one per file, or empty)
    // judge a failure as above, for the room the files not copied by then need; `watch` is
    // called while they are copied (run_watched).
    void pull(const std::vector<std::string>& remotes, const std::filesystem::path& folder,
              const std::vector<std::uint64_t>& sizes, const std::function<void()>& watch = {});
    void push(const std::filesystem::path& local, const std::string& remote, Duration timeout = DEFAULT_TIMEOUT);
    // The transport id of a pinned selector ("-t" N), or absent.
    std::optional<std::string> transport_id() const;
};

// The real bridge: the adb executable against the server on 127.0.0.1:5037. One object
// may serve several jobs at once (each run is independent); a job that must be cancelled
// on its own uses an AdbView of it.
class Adb : public DeviceBridge {
public:
    explicit Adb(std::filesystem::path executable, const CancelEvent* cancel_event = nullptr);

    std::string run(const std::vector<std::string>& args, Duration timeout = DEFAULT_TIMEOUT) override {
        return run(args, timeout, cancel_event_);
    }
    std::string run_watched(const std::vector<std::string>& args, Duration timeout,
                            const std::function<void()>& watch) override {
        return run(args, timeout, cancel_event_, watch);
    }
    std::uint64_t usb_transport_id() override { return usb_transport_id(cancel_event_); }

    // The primitives for one job: its own event cancels this call and no other.
    std::string run(const std::vector<std::string>& args, Duration timeout, const CancelEvent* cancel_event,
                    const std::function<void()>& watch = {}) const;
    std::uint64_t usb_transport_id(const CancelEvent* cancel_event) const;

    std::vector<std::string> selector() const override;
    void set_selector(std::vector<std::string> selector) override;
    const CancelEvent* cancel_event() const override { return cancel_event_; }
    std::filesystem::path executable() const override { return executable_; }

    // The environment adb runs with (exposed for tests).
    const std::vector<std::pair<std::string, std::string>>& environment() const { return environment_; }

private:
    const std::filesystem::path executable_;
    const CancelEvent* const cancel_event_;
    mutable std::mutex selector_mutex_;
    std::vector<std::string> selector_{"-d"};
    std::vector<std::pair<std::string, std::string>> environment_;
};

// One job's view of a shared, pinned connection: its commands go to that connection and
// are cancelled by this job's event alone, so a sync, an upload clean-up and a discard on
// one device never cancel each other's commands. Make one per job:
//     AdbView view(source.adb, &job_cancel);  // source.adb: std::shared_ptr<Adb>
class AdbView final : public DeviceBridge {
public:
    AdbView(std::shared_ptr<Adb> connection, const CancelEvent* cancel_event)
        : connection_(std::move(connection)), cancel_event_(cancel_event) {}

    std::string run(const std::vector<std::string>& args, Duration timeout = DEFAULT_TIMEOUT) override {
        return connection_->run(args, timeout, cancel_event_);
    }
    std::string run_watched(const std::vector<std::string>& args, Duration timeout,
                            const std::function<void()>& watch) override {
        return connection_->run(args, timeout, cancel_event_, watch);
    }
    std::uint64_t usb_transport_id() override { return connection_->usb_transport_id(cancel_event_); }
    std::vector<std::string> selector() const override { return connection_->selector(); }
    void set_selector(std::vector<std::string> selector) override { connection_->set_selector(std::move(selector)); }
    const CancelEvent* cancel_event() const override { return cancel_event_; }
    std::filesystem::path executable() const override { return connection_->executable(); }

    const std::shared_ptr<Adb>& connection() const { return connection_; }

private:
    std::shared_ptr<Adb> connection_;
    const CancelEvent* cancel_event_;
};

// A bridge that hands every call to another bridge: what a fault-injecting stand-in builds on,
// overriding only the calls it changes.
class ForwardingBridge : public DeviceBridge {
public:
    explicit ForwardingBridge(DeviceBridge& inner) : inner_(inner) {}

    std::string run(const std::vector<std::string>& args, Duration timeout = DEFAULT_TIMEOUT) override {
        return inner_.run(args, timeout);
    }
    // run_watched stays DeviceBridge's, which goes through run: a stand-in's run sees every command.
    std::uint64_t usb_transport_id() override { return inner_.usb_transport_id(); }
    std::vector<std::string> selector() const override { return inner_.selector(); }
    void set_selector(std::vector<std::string> selector) override { inner_.set_selector(std::move(selector)); }
    const CancelEvent* cancel_event() const override { return inner_.cancel_event(); }
    std::filesystem::path executable() const override { return inner_.executable(); }

protected:
    DeviceBridge& inner() { return inner_; }

private:
    DeviceBridge& inner_;
};

// Locates the adb tool (see the candidates in the implementation) and returns it with links resolved.
std::filesystem::path find_adb(const std::optional<std::filesystem::path>& explicit_path = std::nullopt);

}  // namespace kestrova
