#pragma once

// Internals shared by the simulator's units: the device state, the connection registry,
// socket helpers and the sandbox runner.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "adb_sim.h"
#include "base/json_text.h"

namespace kestrova::sim::detail {

// ------------------------------------------------------------------ sockets

// Thrown when the peer went away or the connection was cut by the simulator.
struct ConnectionClosed {};

// An accepted client connection. close_now() may be called from any thread: it wakes a
// blocked read or poll and kills the command the connection runs.
class Connection {
public:
    explicit Connection(int fd);
    ~Connection();
    int fd() const { return fd_; }

    // Reads exactly `size` bytes; throws ConnectionClosed on EOF, error or close_now().
    void read_exact(void* buffer, std::size_t size);
    std::string read_exact(std::size_t size);
    // Reads what is available (waiting at most `timeout`); 0 on timeout, throws on EOF.
    std::size_t read_some(void* buffer, std::size_t size, std::chrono::milliseconds timeout);
    void write_all(const void* data, std::size_t size);
    void write_all(std::string_view data) { write_all(data.data(), data.size()); }

    // Smart-socket request: 4 hex digits of length, then the payload.
    std::string read_request();
    void okay() { write_all("OKAY"); }
    void fail(std::string_view message);
    void okay_with(std::string_view payload);

    // Half-closes, waits briefly for the client's own close, then closes, so the client
    // sees every byte and an orderly end of stream.
    void finish();

    void close_now();
    bool closed() const { return closed_.load(); }
    // True when the peer closed its side (a read would return EOF) or the connection was cut.
    bool peer_gone();

    // The process group of the shell command this connection runs, killed by close_now().
    // Cleared (0) before the child is reaped, so a recycled process id is never hit.
    void set_child(pid_t process_group);

private:
    int fd_;
    std::atomic<bool> closed_{false};
    std::mutex child_mutex_;
    pid_t child_ = 0;
};

std::string hex4(std::size_t value);
void put_u32(std::string& out, std::uint32_t value);
void put_u64(std::string& out, std::uint64_t value);
std::uint32_t get_u32(const unsigned char* p);

// ------------------------------------------------------------------ devices

struct CompiledFault {
    Fault fault;
    std::optional<std::regex> pattern;
};

struct Server;

// A vfat-like card mounted over `folder` while it lives (see card.cpp).
class VfatCard {
public:
    explicit VfatCard(const fs::path& folder);
    ~VfatCard();
    VfatCard(const VfatCard&) = delete;
    VfatCard& operator=(const VfatCard&) = delete;
    struct State;

private:
    std::unique_ptr<State> state_;
};

// The state behind a Device handle.
struct DeviceImpl {
    Server* server = nullptr;
    DeviceKind kind = DeviceKind::orvane;
    ShellTools tools = ShellTools::gnu;
    fs::path storage;
    int storage_fd = -1;  // O_PATH handle of the storage directory, the root of sync paths
    std::unique_ptr<VfatCard> card;
    DeviceOptions options;
    std::string features;
    std::string devpath;
    fs::path state_dir;  // read-only for the sandbox: packages, mount, dmesg, ...
    fs::path rw_dir;     // writable for the sandbox: the simulated clock

    // Guarded by Server::topology: attachment, identity and open connections.
    std::string serial;
    DeviceState state = DeviceState::device;
    std::uint64_t transport_id = 0;
    bool attached = false;
    std::set<std::shared_ptr<Connection>> connections;

    // Guarded by `mutex`: behaviour set by tests.
    mutable std::mutex mutex;
    std::condition_variable hang_changed;
    std::uint64_t hang_epoch = 0;
    CommandHook before, after;
    QueryHook before_query;
    std::list<CompiledFault> faults;
    std::uint64_t bytes_per_second = 0;
    std::chrono::steady_clock::time_point pace_next{};
    std::vector<DeviceCommand> log;

    ~DeviceImpl();

    const char* device_root() const { return kind == DeviceKind::orvane ? "/sdcard" : "/customer"; }

    // Records the command, runs the before-hook, and returns the fault that applies to it
    // (already counted), if any. Returns the index of the command in the log.
    std::size_t begin_command(const DeviceCommand& command, std::optional<Fault>& fault);
    void end_command(std::size_t index, std::optional<int> exit_status);
    void run_after_hook(const DeviceCommand& command);
    // Blocks a hanging command until released, detached, stopped or the client left.
    void hang(Connection& connection, std::uint64_t transport_id);
    // Sleeps as long as the throughput cap requires for `bytes` more bytes.
    void pace(std::size_t bytes);

    void write_state(const std::string& name, std::string_view content);
    void remove_state(const std::string& name);
};

struct Server {
    SimulatorOptions options;
    fs::path private_dir;  // stand-in programs and per-device state
    int listen_fd = -1;
    int wake_pipe[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread accept_thread;

    // Attachment, transport ids and the connection registry.
    std::mutex topology;
    std::condition_variable topology_changed;
    std::uint64_t topology_epoch = 0;
    std::uint64_t next_transport_id = 1;
    std::list<std::shared_ptr<DeviceImpl>> devices;
    std::list<Device> handles;
    std::set<std::shared_ptr<Connection>> connections;
    std::list<std::thread> workers;
    std::mutex workers_mutex;

    std::thread control_thread;
    int control_fd = -1;
    fs::path control_path;
    std::function<void()> on_quit;

    void serve(std::shared_ptr<Connection> connection);
    void detach(DeviceImpl& device);
    void attach(DeviceImpl& device);
    void notify_topology();  // call with `topology` held
};

// ------------------------------------------------------------------ services

struct Selection {
    enum Kind { any, usb, local, by_serial, by_id } kind = any;
    std::string serial;
    std::uint64_t id = 0;
};

// Chooses one device as the real server would; on failure returns nullptr and the
// server's error text. `need_online` refuses devices that are offline or unauthorized.
std::shared_ptr<DeviceImpl> select_device(Server& server, const Selection& selection, bool need_online,
                                          std::string& error);

// Runs a device service (shell, exec, sync) on a connection switched to `device`.
void device_service(Server& server, Connection& connection, const std::shared_ptr<DeviceImpl>& device,
                    std::uint64_t transport_id, const std::string& request);

void shell_service(Connection& connection, DeviceImpl& device, std::uint64_t transport_id,
                   const std::string& request);
void sync_service(Connection& connection, DeviceImpl& device, std::uint64_t transport_id);

// Writes, below the simulator's private folder, the stand-in programs for device-only
// commands (one folder per kind and flavour), the applet folders of toybox and busybox,
// and the busybox login profile.
void write_device_tools(const fs::path& private_dir);
// Throws when the flavour's programs are not installed.
void check_tools_installed(ShellTools tools);
ShellTools default_tools(DeviceKind kind);

struct SandboxCommand {
    std::vector<std::string> argv;  // bwrap and its arguments
};
// The bwrap command line that runs `shell_args` (for example {"-c", CMD}) on the device.
SandboxCommand sandbox_command(const DeviceImpl& device, const std::vector<std::string>& shell_args,
                               const std::string& term, bool interactive);

// "toybox", "busybox" or "gnu"; std::invalid_argument for anything else.
ShellTools tools_from(const std::string& text);

Json handle_control(Simulator& simulator, const Json& request, bool& quit);

}  // namespace kestrova::sim::detail
