// The control channel: the fixture API as JSON lines on a Unix socket.

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "control.h"
#include "internal.h"

namespace kestrova::sim {

namespace detail {

namespace {

// Serves the control socket from one background thread, which takes clients one at a time, splits
// their bytes into lines and passes each parsed line to handle_control. That function turns the op
// into calls on the Simulator or a Device and builds the reply. Unknown words, missing fields and
// unknown serials surface as exceptions, which become error replies, so a bad request does not end
// the connection. A quit request only raises a flag; the thread acts on it once it has sent the
// reply and closed the client.
CommandKind kind_from(const std::string& text) {
    if (text == "any") return CommandKind::any;
    if (text == "shell") return CommandKind::shell;
    if (text == "pull") return CommandKind::pull;
    if (text == "push") return CommandKind::push;
    if (text == "stat") return CommandKind::stat;
    if (text == "list") return CommandKind::list;
    throw std::invalid_argument("unknown command kind '" + text + "'");
}

// Inverse of kind_from, so a kind reported by "commands" can be sent back unchanged in a "fault"
// request.
const char* kind_name(CommandKind kind) {
    switch (kind) {
        case CommandKind::any: return "any";
        case CommandKind::shell: return "shell";
        case CommandKind::pull: return "pull";
        case CommandKind::push: return "push";
        case CommandKind::stat: return "stat";
        case CommandKind::list: return "list";
    }
    // Reached only by a value outside the listed enumerators. With no default case in the switch,
    // compilers can still warn when a new enumerator is not handled.
    return "any";
}

}  // namespace

// Sits between the two unnamed namespaces, not inside one, and so has external linkage, unlike the
// other text conversions here.
ShellTools tools_from(const std::string& text) {
    if (text == "toybox") return ShellTools::toybox;
    if (text == "busybox") return ShellTools::busybox;
    if (text == "gnu") return ShellTools::gnu;
    throw std::invalid_argument("tools must be toybox, busybox or gnu, not '" + text + "'");
}

namespace {

FaultAction action_from(const std::string& text) {
    if (text == "fail") return FaultAction::fail;
    if (text == "hang") return FaultAction::hang;
    if (text == "disconnect") return FaultAction::disconnect;
    if (text == "cut") return FaultAction::cut;
    throw std::invalid_argument("unknown fault action '" + text + "'");
}

// Turns both a missing "serial" key and a serial that matches no device into exceptions, so the
// operations below can use the result without a null check.
Device& device_of(Simulator& simulator, const Json& request) {
    Device* device = simulator.find(request.at("serial").get<std::string>());
    if (!device) throw std::invalid_argument("no device with serial '" + request.at("serial").get<std::string>() + "'");
    return *device;
}

}  // namespace

// Starts from a success reply to which operations add their fields. An exception replaces the
// whole object, so a failed request never returns half-filled results. quit is written only by the
// "quit" op and otherwise keeps the caller's value.
Json handle_control(Simulator& simulator, const Json& request, bool& quit) {
    Json reply = {{"ok", true}};
    try {
        std::string op = request.at("op").get<std::string>();
        if (op == "list") {
            Json list = Json::array();
            for (Device* d : simulator.devices())
                list.push_back({{"serial", d->serial()},
                                {"kind", d->kind() == DeviceKind::orvane ? "orvane" : "e2"},
                                {"transport_id", d->transport_id()},
                                {"attached", d->attached()},
                                {"storage", d->storage().string()}});
            reply["devices"] = list;
        } else if (op == "add") {
            std::string kind = request.at("kind").get<std::string>();
            // Checked up front because the call below maps everything other than "orvane" to e2;
            // without this a misspelt kind would silently create an e2 device.
            if (kind != "orvane" && kind != "e2") throw std::invalid_argument("kind must be orvane or e2");
            // Keys left out of the request keep the defaults of DeviceOptions.
            DeviceOptions options;
            if (request.contains("packages")) options.packages = request["packages"].get<std::vector<std::string>>();
            if (request.contains("tools")) options.tools = tools_from(request["tools"].get<std::string>());
            if (request.contains("vfat_card")) options.vfat_card = request["vfat_card"].get<bool>();
            Device& d = simulator.add_device(kind == "orvane" ? DeviceKind::orvane : DeviceKind::e2,
                                             request.at("serial").get<std::string>(),
                                             request.at("storage").get<std::string>(), options);
            reply["transport_id"] = d.transport_id();
        } else if (op == "attach") {
            Device& d = device_of(simulator, request);
            // The id is read after attaching, so the reply describes the device as it is once
            // attached.
            d.attach();
            reply["transport_id"] = d.transport_id();
        } else if (op == "detach") {
            device_of(simulator, request).detach();
        } else if (op == "remove") {
            simulator.remove_device(device_of(simulator, request));
        } else if (op == "set_serial") {
            // "serial" is the name the device has now; later requests have to use the new one.
            device_of(simulator, request).set_serial(request.at("new_serial").get<std::string>());
        } else if (op == "set_state") {
            std::string state = request.at("state").get<std::string>();
            // The throw is allowed as the last operand of the chain, whose type stays DeviceState.
            // The state is converted before the device is looked up, so a request with both wrong
            // reports the state.
            DeviceState value = state == "device"         ? DeviceState::device
                                : state == "offline"      ? DeviceState::offline
                                : state == "unauthorized" ? DeviceState::unauthorized
                                                          : throw std::invalid_argument("unknown state '" + state + "'");
            device_of(simulator, request).set_state(value);
        } else if (op == "set_packages") {
            device_of(simulator, request).set_packages(request.at("packages").get<std::vector<std::string>>());
        } else if (op == "fault") {
            // Fields absent from the request keep the defaults of Fault, so a serial alone is
            // enough. The fault is complete before it is added, and a malformed field therefore
            // adds nothing.
            Fault fault;
            if (request.contains("kind")) fault.kind = kind_from(request["kind"].get<std::string>());
            if (request.contains("pattern")) fault.pattern = request["pattern"].get<std::string>();
            if (request.contains("action")) fault.action = action_from(request["action"].get<std::string>());
            if (request.contains("exit_status")) fault.exit_status = request["exit_status"].get<int>();
            if (request.contains("message")) fault.message = request["message"].get<std::string>();
            if (request.contains("after_bytes")) fault.after_bytes = request["after_bytes"].get<std::uint64_t>();
            if (request.contains("detach")) fault.detach = request["detach"].get<bool>();
            if (request.contains("count")) fault.count = request["count"].get<int>();
            device_of(simulator, request).add_fault(fault);
        } else if (op == "clear_faults") {
            device_of(simulator, request).clear_faults();
        } else if (op == "release_hangs") {
            device_of(simulator, request).release_hangs();
        } else if (op == "throughput") {
            device_of(simulator, request).set_throughput(request.at("bytes_per_second").get<std::uint64_t>());
        } else if (op == "commands") {
            Json list = Json::array();
            for (const auto& c : device_of(simulator, request).commands()) {
                Json entry = {{"kind", kind_name(c.kind)}, {"text", c.text}, {"transport_id", c.transport_id}};
                // Null marks a command with no recorded exit status, which keeps it distinct from
                // one that exited with 0.
                entry["exit_status"] = c.exit_status ? Json(*c.exit_status) : Json(nullptr);
                list.push_back(entry);
            }
            reply["commands"] = list;
        } else if (op == "set_clock") {
            // The epoch is in whole seconds since the start of 1970: 86400 sets the clock to one
            // day later.
            device_of(simulator, request)
                .set_clock(std::chrono::system_clock::time_point(std::chrono::seconds(request.at("epoch").get<std::int64_t>())));
        } else if (op == "clock") {
            // The cast drops fractions of a second: a clock at 12.9 seconds is reported as 12.
            reply["epoch"] = std::chrono::duration_cast<std::chrono::seconds>(
                                 device_of(simulator, request).clock().time_since_epoch())
                                 .count();
        } else if (op == "set_mount") {
            device_of(simulator, request).set_mount(request.at("text").get<std::string>());
        } else if (op == "set_dmesg") {
            device_of(simulator, request).set_dmesg(request.at("text").get<std::string>());
        } else if (op == "set_usb_state") {
            device_of(simulator, request).set_usb_state(request.at("text").get<std::string>());
        } else if (op == "set_previous_shutdown") {
            // An explicit null is passed on as nullopt, whereas leaving "text" out altogether is
            // an error, because at throws for a missing key.
            const Json& text = request.at("text");
            device_of(simulator, request)
                .set_previous_shutdown(text.is_null() ? std::nullopt : std::optional<std::string>(text.get<std::string>()));
        } else if (op == "set_processes") {
            device_of(simulator, request)
                .set_processes(request.at("processes").get<std::map<std::string, std::string>>());
        } else if (op == "set_rtc") {
            device_of(simulator, request).set_rtc(request.at("present").get<bool>());
        } else if (op == "set_dmesg_permitted") {
            device_of(simulator, request).set_dmesg_permitted(request.at("permitted").get<bool>());
        } else if (op == "set_sync_delay") {
            device_of(simulator, request).set_sync_delay(std::chrono::milliseconds(request.at("ms").get<std::int64_t>()));
        } else if (op == "set_shell_v2") {
            device_of(simulator, request).set_shell_v2(request.at("enabled").get<bool>());
        } else if (op == "quit") {
            // Only a flag, because the reply still has to reach the client before the simulator is
            // told to stop.
            quit = true;
        } else {
            throw std::invalid_argument("unknown op '" + op + "'");
        }
    } catch (const std::exception& e) {
        reply = {{"ok", false}, {"error", e.what()}};
    }
    return reply;
}

}  // namespace detail

// Binds and listens on the calling thread, so setup errors reach the caller as exceptions and
// clients can connect as soon as this returns. The callback later runs on the control thread and
// must therefore not join that thread.
void Simulator::serve_control(const fs::path& socket_path, std::function<void()> on_quit) {
    detail::Server& s = *impl_;
    // A simulator has at most one control channel; a negative descriptor means none has been set
    // up.
    if (s.control_fd >= 0) throw std::logic_error("control channel already served");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("control: socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socket_path.string();
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        throw std::runtime_error("control: socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind fails if the path already exists, and nothing here removes an old socket file, so the
    // caller has to supply an unused path. Up to about 16 clients can queue while another is being
    // served.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        int error = errno;
        ::close(fd);
        throw std::runtime_error("control: cannot listen on " + path + ": " + std::strerror(error));
    }
    // These fields are filled in before the thread starts, because the thread reads the descriptor
    // and the callback without a lock.
    s.control_fd = fd;
    s.control_path = socket_path;
    s.on_quit = std::move(on_quit);
    // The lambda holds this and a reference to the server state, so both must outlive the thread.
    s.control_thread = std::thread([this, &s] {
        while (!s.stopping) {
            pollfd p{s.control_fd, POLLIN, 0};
            // The 200 ms limit lets the loop look at s.stopping again even when no client
            // connects.
            if (::poll(&p, 1, 200) <= 0) continue;
            int client = ::accept4(s.control_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Clients are served one after another, so a silent one would block the rest. After
            // five seconds without data its recv fails and the connection is closed.
            timeval limit{5, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string buffer;
            char chunk[4096];
            bool quit = false;
            for (;;) {
                // Lines already buffered are answered before more is received. Two requests
                // arriving in one chunk thus get two replies in order, and an incomplete tail
                // stays in the buffer until its newline comes.
                auto newline = buffer.find('\n');
                if (newline != std::string::npos) {
                    std::string line = buffer.substr(0, newline);
                    buffer.erase(0, newline + 1);
                    Json reply;
                    // Catches text that does not parse; handle_control reports its own failures.
                    // The try covers a single line, so the client can carry on after a bad one.
                    try {
                        reply = detail::handle_control(*this, Json::parse(line), quit);
                    } catch (const std::exception& e) {
                        reply = {{"ok", false}, {"error", std::string("not a JSON request: ") + e.what()}};
                    }
                    std::string out = reply.dump() + "\n";
                    (void)!::send(client, out.data(), out.size(), MSG_NOSIGNAL);
                    // Any requests buffered after "quit" are dropped unanswered.
                    if (quit) break;
                    continue;
                }
                ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
                // Covers the client's close, an error and the timeout alike. A last line without a
                // newline gets no reply.
                if (got <= 0) break;
                buffer.append(chunk, static_cast<std::size_t>(got));
            }
            ::close(client);
            // Runs after the reply is sent and the client closed, so shutting down cannot cut off
            // the answer. The flag does not end the loop; that takes s.stopping.
            if (quit && s.on_quit) s.on_quit();
        }
    });
}

}  // namespace kestrova::sim
