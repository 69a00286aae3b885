// The fake ADB server: the smart-socket host services that the adb client and the
// program's own host request use, and the switch to a device's transport.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal.h"

namespace kestrova::sim {

namespace detail {

namespace {

// Answers one host request per connection and, after a transport switch, one device request too.
// Simulator opens the listening socket and runs an accept thread, which gives each connection a
// worker thread that calls Server::serve. serve answers host queries through select_device, or
// goes through switch_transport to device_service, which hands over to the shell or sync service.
// The topology mutex guards the device list, attachment, transport ids and open connections; the
// epoch beside it counts changes, and the waiting services sleep until it moves. Where topology
// and a device's own mutex are both held, topology is taken first.
constexpr const char* SERVER_VERSION = "0029";  // 41, the version of the 29.0.6 client
// Sent as it stands for host:host-features. The list of a single device is a separate value,
// DeviceImpl::features, which the features query returns.
constexpr const char* HOST_FEATURES = "shell_v2,stat_v2,ls_v2,fixed_push_mkdir";


const char* state_name(DeviceState state) {
    switch (state) {
        case DeviceState::device: return "device";
        case DeviceState::offline: return "offline";
        case DeviceState::unauthorized: return "unauthorized";
    }
    // The switch has no default, so a compiler can warn about a forgotten enumerator; this line
    // covers a value outside the enumeration.
    return "offline";
}

// Accepts decimal digits and nothing else. The limit of 19 digits rules out overflow without a
// check in the loop, since 9999999999999999999 is below 2^64. After a failure value may hold the
// digits read so far, 12 for "12x", so callers must reset it.
bool parse_u64(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// Holds topology while the text is built, so the list shows one moment. Detached devices stay in
// server.devices and are skipped here.
std::string device_list(Server& server, bool long_form) {
    std::lock_guard lock(server.topology);
    std::vector<std::shared_ptr<DeviceImpl>> attached;
    for (auto& d : server.devices)
        if (d->attached) attached.push_back(d);
    // Ids grow with each attachment, so a re-attached device moves to the end whatever its place
    // in server.devices.
    std::sort(attached.begin(), attached.end(),
              [](const auto& a, const auto& b) { return a->transport_id < b->transport_id; });
    std::string list;
    for (auto& d : attached) {
        if (!long_form) {
            list += d->serial + "\t" + state_name(d->state) + "\n";
            continue;
        }
        std::string line = d->serial;
        // The serial is filled to 22 columns and one more space follows: ORV0001 has 7 characters
        // and gets 15 + 1 spaces. A longer serial is not cut, and the extra space still parts it
        // from the state.
        if (line.size() < 22) line.append(22 - line.size(), ' ');
        line += " ";
        line += state_name(d->state);
        if (!d->devpath.empty()) line += " " + d->devpath;
        if (d->state == DeviceState::device) {
            line += " product:" + d->options.product + " model:" + d->options.model + " device:" + d->options.device;
        }
        line += " transport_id:" + std::to_string(d->transport_id) + "\n";
        list += line;
    }
    return list;
}

// Splits "PREFIX...:QUERY" forms into a selection and the query; false for other requests.
bool parse_prefixed(const std::string& request, Selection& selection, std::string& query) {
    // With no device named, the whole rest is the query: host:get-state gives Selection::any and
    // get-state. This branch would also take host:transport:X, so serve must test its own host:
    // forms before calling here.
    if (request.starts_with("host:")) {
        selection.kind = Selection::any;
        query = request.substr(5);
        return true;
    }
    if (request.starts_with("host-usb:")) {
        selection.kind = Selection::usb;
        query = request.substr(9);
        return true;
    }
    if (request.starts_with("host-local:")) {
        selection.kind = Selection::local;
        query = request.substr(11);
        return true;
    }
    std::string rest;
    bool serial = request.starts_with("host-serial:");
    bool id = request.starts_with("host-transport-id:");
    if (!serial && !id) return false;
    rest = request.substr(serial ? 12 : 18);
    // The query never holds a colon; the serial may (host:port serials).
    auto colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    // For host-serial:box:5555:get-state the last colon gives the serial box:5555 and the query
    // get-state.
    query = rest.substr(colon + 1);
    std::string who = rest.substr(0, colon);
    if (serial) {
        selection.kind = who.empty() ? Selection::any : Selection::by_serial;
        selection.serial = who;
        return true;
    }
    selection.kind = Selection::by_id;
    // A bad id is still a well-formed request. Setting it to 0 keeps the digits left by a failed
    // parse from picking a device.
    if (!parse_u64(who, selection.id)) selection.id = 0;
    return true;
}

// "usb" / "local" / "any" / "serial:SER" after host:tport:
bool parse_tport(std::string_view what, Selection& selection) {
    if (what == "usb") selection.kind = Selection::usb;
    else if (what == "local") selection.kind = Selection::local;
    else if (what == "any") selection.kind = Selection::any;
    else if (what.starts_with("serial:")) {
        selection.serial = std::string(what.substr(7));
        selection.kind = selection.serial.empty() ? Selection::any : Selection::by_serial;
    } else return false;
    return true;
}

// Holds the connection until the wanted state is reached, asking select_device again after a
// topology change or 200 ms. The client gets one OKAY when the request is accepted and a second
// when the wait is over.
void wait_for(Server& server, Connection& c, Selection selection, const std::string& query) {
    // wait-for-<usb|local|any>-<state>
    std::string rest = query.substr(9);
    // wait-for-usb-device leaves usb-device after the 9 characters of the prefix, which splits
    // into the type usb and the state device.
    auto dash = rest.find('-');
    if (dash == std::string::npos) {
        c.fail("unknown host service");
        return c.finish();
    }
    std::string type = rest.substr(0, dash), state = rest.substr(dash + 1);
    // A prefix that already made a choice, such as host-serial: with a serial, outranks the type
    // in the query, which is then not looked at.
    if (selection.kind == Selection::any) {
        if (type == "usb") selection.kind = Selection::usb;
        else if (type == "local") selection.kind = Selection::local;
        else if (type != "any") {
            c.fail("bad wait-for type '" + type + "'");
            return c.finish();
        }
    }
    c.okay();
    for (;;) {
        std::string error;
        // For the state device an offline or unauthorized device gives null, so the wait goes on;
        // for the state any, being attached is enough.
        auto device = select_device(server, selection, state == "device", error);
        bool done = false;
        // Null alone does not prove a disconnect, because select_device also returns it when
        // several devices match. The error text tells the two apart.
        if (state == "disconnect") done = !device && error.find("more than one") == std::string::npos;
        else if (state == "device" || state == "any") done = device != nullptr;
        // Several matches end the wait, since the request does not say which one is meant. Other
        // errors, such as no devices found, are what the wait is there to outlast.
        if (!done && error.find("more than one") != std::string::npos && state != "disconnect") {
            c.fail(error);
            return c.finish();
        }
        if (done) {
            c.okay();
            return c.finish();
        }
        std::unique_lock lock(server.topology);
        std::uint64_t epoch = server.topology_epoch;
        // The timeout makes the loop reach peer_gone even when the topology stays still, so a
        // client that left does not hold this thread.
        server.topology_changed.wait_for(lock, std::chrono::milliseconds(200),
                                         [&] { return server.topology_epoch != epoch || server.stopping; });
        lock.unlock();
        if (server.stopping || c.peer_gone()) throw ConnectionClosed{};
    }
}

// Sends the list once at the start and again when its text changes, with the length in front,
// until the client leaves or the server stops.
void track_devices(Server& server, Connection& c, bool long_form) {
    c.okay();
    std::string last;
    bool first = true;
    for (;;) {
        std::uint64_t epoch;
        {
            std::lock_guard lock(server.topology);
            // The epoch is read before the list is built, so a change in between ends the wait
            // below at once. Read afterwards, that change would count as already sent.
            epoch = server.topology_epoch;
        }
        std::string list = device_list(server, long_form);
        // first lets an empty list out as well, which would otherwise equal the empty last.
        // Comparing text drops changes the client could not see, such as a lone device re-attached
        // between two looks at the short form.
        if (first || list != last) {
            c.write_all(hex4(list.size()) + list);
            last = list;
            first = false;
        }
        std::unique_lock lock(server.topology);
        server.topology_changed.wait_for(lock, std::chrono::milliseconds(200),
                                         [&] { return server.topology_epoch != epoch || server.stopping; });
        lock.unlock();
        if (server.stopping || c.peer_gone()) throw ConnectionClosed{};
    }
}

// Ties the connection to one device, then reads the second request and runs it there. With send_id
// the OKAY is followed by the 8-byte transport id, which the host:tport: requests return.
void switch_transport(Server& server, const std::shared_ptr<Connection>& c, const Selection& selection,
                      bool send_id) {
    std::string error;
    auto device = select_device(server, selection, true, error);
    if (!device) {
        c->fail(error);
        return c->finish();
    }
    std::uint64_t id;
    {
        std::lock_guard lock(server.topology);
        // The device may have been detached since select_device released the lock. Checking and
        // registering under one lock means that detach either finds this connection in the set or
        // is noticed here.
        if (!device->attached) {
            c->fail("device offline");
            return c->finish();
        }
        // Copied because a later re-attach changes device->transport_id, while this command still
        // belongs to the old attachment.
        id = device->transport_id;
        device->connections.insert(c);
    }
    // Takes the connection out of the set on normal return and when a read throws
    // ConnectionClosed. If detach has already emptied the set, the erase finds nothing.
    struct Unregister {
        Server& server;
        std::shared_ptr<DeviceImpl> device;
        std::shared_ptr<Connection> c;
        ~Unregister() {
            std::lock_guard lock(server.topology);
            device->connections.erase(c);
        }
    } unregister{server, device, c};
    std::string reply = "OKAY";
    if (send_id) put_u64(reply, id);
    c->write_all(reply);
    std::string request = c->read_request();
    device_service(server, *c, device, id, request);
}

}  // namespace

// Finds the one attached device that fits the selection; none or several give null and fill error
// with the text for the client. The lock ends on return: the shared_ptr keeps the device alive,
// but its state and attachment may change, so callers check again where it matters.
std::shared_ptr<DeviceImpl> select_device(Server& server, const Selection& selection, bool need_online,
                                          std::string& error) {
    std::lock_guard lock(server.topology);
    std::vector<std::shared_ptr<DeviceImpl>> matches;
    for (auto& d : server.devices) {
        if (!d->attached) continue;
        bool match = false;
        switch (selection.kind) {
            case Selection::any: match = true; break;
            case Selection::usb: match = d->options.usb; break;
            case Selection::local: match = !d->options.usb; break;
            case Selection::by_serial: match = d->serial == selection.serial; break;
            case Selection::by_id: match = d->transport_id == selection.id; break;
        }
        if (match) matches.push_back(d);
    }
    if (matches.empty()) {
        switch (selection.kind) {
            case Selection::any: error = "no devices/emulators found"; break;
            case Selection::usb: error = "no devices found"; break;
            case Selection::local: error = "no emulators found"; break;
            case Selection::by_serial: error = "device '" + selection.serial + "' not found"; break;
            case Selection::by_id:
                error = "no device with transport id '" + std::to_string(selection.id) + "'";
                break;
        }
        return nullptr;
    }
    if (matches.size() > 1) {
        // wait_for recognises this case by the words "more than one", so the three texts must keep
        // them.
        switch (selection.kind) {
            case Selection::usb: error = "more than one device"; break;
            case Selection::local: error = "more than one emulator"; break;
            default: error = "more than one device/emulator"; break;
        }
        return nullptr;
    }
    auto& d = matches.front();
    // State is looked at after the count, so two USB devices with one offline still give "more
    // than one device".
    if (need_online && d->state == DeviceState::offline) {
        error = "device offline";
        return nullptr;
    }
    if (need_online && d->state == DeviceState::unauthorized) {
        error =
            "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb kill-server' if that "
            "seems wrong.\nOtherwise check for a confirmation dialog on your device.";
        return nullptr;
    }
    return d;
}

// Serves one connection on its worker thread. Exact requests come first, then the transport
// switches, and last the general prefixes, which would swallow the others. ConnectionClosed is an
// ordinary end here, when the client leaves or the server stops, so it is caught and dropped.
void Server::serve(std::shared_ptr<Connection> c) {
    try {
        std::string request = c->read_request();
        if (request == "host:version") {
            c->okay_with(SERVER_VERSION);
            return c->finish();
        }
        if (request == "host:kill") {
            // The simulator outlives kill-server: tests own its life, not the client.
            c->okay();
            return c->finish();
        }
        if (request == "host:host-features") {
            c->okay_with(HOST_FEATURES);
            return c->finish();
        }
        if (request == "host:devices" || request == "host:devices-l") {
            c->okay_with(device_list(*this, request == "host:devices-l"));
            return c->finish();
        }
        if (request == "host:track-devices" || request == "host:track-devices-l")
            return track_devices(*this, *c, request == "host:track-devices-l");

        Selection selection;
        if (request.starts_with("host:tport:")) {
            if (!parse_tport(std::string_view(request).substr(11), selection)) {
                c->fail("unknown host service");
                return c->finish();
            }
            return switch_transport(*this, c, selection, true);
        }
        if (request.starts_with("host:transport-id:")) {
            selection.kind = Selection::by_id;
            if (!parse_u64(std::string_view(request).substr(18), selection.id)) selection.id = 0;
            return switch_transport(*this, c, selection, false);
        }
        if (request.starts_with("host:transport:")) {
            selection.serial = request.substr(15);
            selection.kind = selection.serial.empty() ? Selection::any : Selection::by_serial;
            return switch_transport(*this, c, selection, false);
        }
        if (request == "host:transport-usb" || request == "host:transport-local" || request == "host:transport-any") {
            selection.kind = request == "host:transport-usb"     ? Selection::usb
                             : request == "host:transport-local" ? Selection::local
                                                                 : Selection::any;
            return switch_transport(*this, c, selection, false);
        }

        std::string query;
        if (parse_prefixed(request, selection, query)) {
            // Taken before the device lookup below, because wait_for does its own and finding no
            // device at first is no error there.
            if (query.starts_with("wait-for-")) return wait_for(*this, *c, selection, query);
            bool known = query == "get-serialno" || query == "get-state" || query == "get-devpath" ||
                         query == "features" || query == "get-product";
            if (!known) {
                c->fail("unknown host service");
                return c->finish();
            }
            std::string error;
            // Only features needs the device online. get-state has to answer for an offline or
            // unauthorized device too, with that very word.
            auto device = select_device(*this, selection, query == "features", error);
            if (!device) {
                c->fail(error);
                return c->finish();
            }
            QueryHook hook;
            {
                std::lock_guard lock(device->mutex);
                // The hook is copied under the device's mutex and called with no lock held, so it
                // can change the device or the topology without deadlock. The answer is built
                // afterwards and shows those changes.
                hook = device->before_query;
            }
            if (hook) hook(query);
            std::string answer;
            {
                std::lock_guard lock(topology);
                if (query == "get-serialno") answer = device->serial.empty() ? "unknown" : device->serial;
                else if (query == "get-state") answer = state_name(device->state);
                else if (query == "get-devpath") answer = device->devpath.empty() ? "unknown" : device->devpath;
                else if (query == "get-product") answer = device->options.product;
                else answer = device->features;
            }
            c->okay_with(answer);
            return c->finish();
        }
        // A device request such as shell:ls lands here when no transport switch came before it.
        c->fail(request.starts_with("host") ? "unknown host service" : "device offline (no transport)");
        c->finish();
    } catch (const ConnectionClosed&) {
    }
}

// Call with topology held, as attach, detach and the destructor do. Waiters test the epoch under
// that lock, so a change cannot slip in between their test and their sleep.
void Server::notify_topology() {
    ++topology_epoch;
    topology_changed.notify_all();
}

// Gives a fresh transport id, so a command aimed at the id from before a detach finds no device
// instead of running on the new attachment. Attaching twice keeps the id.
void Server::attach(DeviceImpl& device) {
    std::lock_guard lock(topology);
    if (device.attached) return;
    device.attached = true;
    device.transport_id = next_transport_id++;
    notify_topology();
}

void Server::detach(DeviceImpl& device) {
    std::set<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(topology);
        if (!device.attached) return;
        device.attached = false;
        // Swapped out so that the connections are closed after the lock is released; their threads
        // need it in Unregister.
        open.swap(device.connections);
        notify_topology();
    }
    for (auto& c : open) c->close_now();
    std::lock_guard lock(device.mutex);
    device.hang_changed.notify_all();
}

void device_service(Server& server, Connection& connection, const std::shared_ptr<DeviceImpl>& device,
                    std::uint64_t transport_id, const std::string& request) {
    (void)server;
    if (request.starts_with("shell:") || request.starts_with("shell,") || request.starts_with("exec:"))
        return shell_service(connection, *device, transport_id, request);
    if (request == "sync:") {
        // The OKAY must go out before sync_service starts, because it tells the client that the
        // sync packets may begin.
        connection.okay();
        return sync_service(connection, *device, transport_id);
    }
    connection.fail("closed");
    connection.finish();
}

}  // namespace detail

using detail::Server;

namespace {

std::string port_in_use_message(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port) +
           " already answers: another ADB server is listening where the device simulator must run. "
           "The simulator never shares a server; run the test in a private network namespace "
           "(kestrova::sim::enter_private_network, or link kestrova_adb_sim_main) or stop that server.";
}

// Tries a loopback connection to see whether something listens. If no socket can be made this
// counts as no answer, and the constructor's own socket call is checked separately.
bool port_answers(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

}  // namespace

// The accept thread starts last, when the socket, the wake pipe and the tool directory are in
// place.
Simulator::Simulator(SimulatorOptions options) : impl_(std::make_unique<Server>()) {
    Server& s = *impl_;
    s.options = options;
    // Comes before the probe, so that the probe and the bind below look at the same network.
    if (options.private_network) enter_private_network();
    if (port_answers(options.port)) throw std::runtime_error(port_in_use_message(options.port));

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("adb simulator: socket: ") + std::strerror(errno));
    // Lets bind succeed while connections of an earlier listener on this port are still in
    // TIME_WAIT, as when one test follows another.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EADDRINUSE) throw std::runtime_error(port_in_use_message(options.port));
        throw std::runtime_error(std::string("adb simulator: bind: ") + std::strerror(error));
    }
    if (::listen(fd, 128) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("adb simulator: listen: ") + std::strerror(errno));
    }
    s.listen_fd = fd;
    // A byte written here by the destructor ends the accept thread's poll without waiting out its
    // 500 ms.
    if (::pipe2(s.wake_pipe, O_CLOEXEC) != 0) throw std::runtime_error("adb simulator: pipe");

    std::string pattern = (fs::temp_directory_path() / "kestrova-adb-sim-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("adb simulator: mkdtemp");
    s.private_dir = pattern;
    ::chmod(s.private_dir.c_str(), 0755);  // readable by the sandbox whatever its user
    detail::write_device_tools(s.private_dir);

    s.accept_thread = std::thread([&s] {
        // running is used by the accept thread alone; workers touch finished, under its mutex.
        // Both are locals captured by reference, so the workers must be joined before this
        // function returns.
        std::map<std::thread::id, std::thread> running;
        std::vector<std::thread::id> finished;
        std::mutex finished_mutex;
        auto reap = [&] {
            std::vector<std::thread::id> done;
            {
                std::lock_guard lock(finished_mutex);
                done.swap(finished);
            }
            for (auto id : done) {
                auto it = running.find(id);
                if (it != running.end()) {
                    it->second.join();
                    running.erase(it);
                }
            }
        };
        while (!s.stopping) {
            pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.wake_pipe[0], POLLIN, 0}};
            int ready = ::poll(fds, 2, 500);
            reap();
            if (ready <= 0 || s.stopping) continue;
            if (!(fds[0].revents & POLLIN)) continue;
            int client = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int nodelay = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
            auto connection = std::make_shared<detail::Connection>(client);
            {
                std::lock_guard lock(s.topology);
                s.connections.insert(connection);
            }
            std::thread worker([&s, &finished, &finished_mutex, connection] {
                s.serve(connection);
                {
                    std::lock_guard lock(s.topology);
                    s.connections.erase(connection);
                }
                std::lock_guard lock(finished_mutex);
                finished.push_back(std::this_thread::get_id());
            });
            // A worker may report its end before this line runs. Nothing is lost, because reap
            // runs later on this same thread, when the entry exists.
            running.emplace(worker.get_id(), std::move(worker));
        }
        // Stopping: cut every connection, then wait for their threads.
        std::set<std::shared_ptr<detail::Connection>> open;
        {
            std::lock_guard lock(s.topology);
            // This thread is the one that adds connections, so none can appear after the copy.
            // They are closed without the lock, which the workers need to erase themselves.
            open = s.connections;
        }
        for (auto& c : open) c->close_now();
        for (auto& [id, t] : running) t.join();
    });
}

// Sets stopping, wakes the sleepers and joins the threads before it releases the descriptors,
// devices and directory that those threads use.
Simulator::~Simulator() {
    Server& s = *impl_;
    s.stopping = true;
    {
        std::lock_guard lock(s.topology);
        s.notify_topology();
        for (auto& d : s.devices) {
            std::lock_guard device_lock(d->mutex);
            d->hang_changed.notify_all();
        }
    }
    if (s.wake_pipe[1] >= 0) (void)!::write(s.wake_pipe[1], "x", 1);
    if (s.accept_thread.joinable()) s.accept_thread.join();
    if (s.control_thread.joinable()) s.control_thread.join();
    if (s.control_fd >= 0) ::close(s.control_fd);
    if (!s.control_path.empty()) ::unlink(s.control_path.c_str());
    ::close(s.listen_fd);
    ::close(s.wake_pipe[0]);
    ::close(s.wake_pipe[1]);
    s.handles.clear();
    s.devices.clear();
    std::error_code ec;
    // The error_code form does not throw; an exception leaving a destructor would end the program.
    fs::remove_all(s.private_dir, ec);
}

std::uint16_t Simulator::port() const { return impl_->options.port; }

}  // namespace kestrova::sim
