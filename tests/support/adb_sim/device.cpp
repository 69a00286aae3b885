// Simulated devices: identity, attachment, the behaviour tests set (hooks, faults,
// throughput) and the state files that the sandbox's stand-in programs read.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "fixtures.h"
#include "internal.h"

namespace kestrova::sim {

namespace detail {

namespace {

constexpr const char* DEFAULT_FEATURES = "shell_v2,stat_v2,ls_v2,fixed_push_mkdir";
constexpr const char* DEFAULT_FEATURES_WITHOUT_SHELL_V2 = "stat_v2,ls_v2,fixed_push_mkdir";

// KESTROVA_SIM_SHELL_V2=0 runs a whole test binary against devices that lose exit statuses.
bool shell_v2_off_by_default() {
    // Any value other than exactly "0", an empty one included, leaves shell_v2 on.
    const char* value = std::getenv("KESTROVA_SIM_SHELL_V2");
    return value && std::string(value) == "0";
}

// KESTROVA_SIM_SHELL=fail|hang breaks every shell of every device of a whole test binary: each
// command fails at once, as when the sandbox cannot start, or never answers. With it one sees
// that tests end, failed, on their own deadlines.
std::optional<Fault> broken_shell() {
    const char* value = std::getenv("KESTROVA_SIM_SHELL");
    // An empty value counts as unset, while any other unknown word throws out of add_device before
    // the device is registered, so a misspelt mode cannot pass as a normal run.
    if (!value || !*value) return std::nullopt;
    const std::string mode = value;
    if (mode != "fail" && mode != "hang") throw std::invalid_argument("adb simulator: KESTROVA_SIM_SHELL is fail or hang");
    // The pattern stays empty, so each shell command matches. The count is the largest int, so in
    // practice the fault is not used up and goes only with clear_faults().
    return Fault{.kind = CommandKind::shell,
                 .action = mode == "fail" ? FaultAction::fail : FaultAction::hang,
                 .message = "bwrap: the device's sandbox cannot start",
                 .count = std::numeric_limits<int>::max()};
}

constexpr const char* DEFAULT_E2_MOUNT =
    "/dev/root on / type squashfs (ro,relatime)\n"
    "devtmpfs on /dev type devtmpfs (rw,relatime,size=59956k,nr_inodes=14989,mode=755)\n"
    "proc on /proc type proc (rw,relatime)\n"
    "tmpfs on /tmp type tmpfs (rw,relatime)\n"
    "sysfs on /sys type sysfs (rw,relatime)\n"
    "/dev/mtdblock5 on /customer type jffs2 (rw,relatime)\n"
    "/dev/mmcblk0p1 on /customer/sd type vfat "
    "(rw,relatime,fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=mixed,errors=remount-ro)\n";

bool kind_matches(CommandKind fault_kind, CommandKind command_kind) {
    // Stat and list are left out so that a single-use fault of kind any survives the stat that
    // precedes a pull and hits the pull itself.
    if (fault_kind == CommandKind::any)
        return command_kind == CommandKind::shell || command_kind == CommandKind::pull ||
               command_kind == CommandKind::push;
    return fault_kind == command_kind;
}

std::string read_text(const fs::path& path) {
    // A file that cannot be opened reads as an empty string, which read_offset() turns into 0 and
    // hwclock_writes() into no writes.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::int64_t read_offset(const fs::path& rw_dir) {
    std::string text = read_text(rw_dir / "clock_offset");
    try {
        // stoll stops at the trailing newline. It throws on empty or non-numeric text, and the
        // offset is then 0, which is the host's own time.
        return std::stoll(text);
    } catch (...) {
        return 0;
    }
}

}  // namespace

DeviceImpl::~DeviceImpl() {
    // The destructor also runs when add_device throws part-way, for example after a failed open
    // that left -1 here.
    if (storage_fd >= 0) ::close(storage_fd);
}

// Logs the command, runs the before-hook, then picks a fault, in that order. A hook can therefore
// find its command in the log and add a fault that hits this same command. The returned index is
// what end_command() needs to store the exit status.
std::size_t DeviceImpl::begin_command(const DeviceCommand& command, std::optional<Fault>& fault) {
    CommandHook hook;
    std::size_t index;
    {
        std::lock_guard lock(mutex);
        log.push_back(command);
        index = log.size() - 1;
        // The hook is copied and called without the mutex: it may call Device members that take
        // the same mutex, and a test may replace it while it runs.
        hook = before;
    }
    if (hook) hook(command);
    std::lock_guard lock(mutex);
    // Faults are tried in the order they were added and the first match wins, so a command uses up
    // at most one and later matching faults keep their counts.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!kind_matches(it->fault.kind, command.kind)) continue;
        if (it->pattern && !std::regex_search(command.text, *it->pattern)) continue;
        fault = it->fault;
        // With count 2 the first match leaves 1 and the second reaches 0 and erases the entry.
        // Erasing invalidates the iterator, so the loop must end right after it.
        if (--it->fault.count <= 0) faults.erase(it);
        break;
    }
    return index;
}

void DeviceImpl::end_command(std::size_t index, std::optional<int> exit_status) {
    std::lock_guard lock(mutex);
    // clear_commands() may have emptied the log while the command ran; an index beyond its end is
    // ignored.
    if (index < log.size()) log[index].exit_status = exit_status;
}

void DeviceImpl::run_after_hook(const DeviceCommand& command) {
    CommandHook hook;
    {
        std::lock_guard lock(mutex);
        hook = after;
    }
    if (!hook) return;
    hook(command);
    // The test learns that the command ended only through adb, another process; taking the
    // lock again orders what the hook did before the test's next change of the device.
    std::lock_guard lock(mutex);
}

void DeviceImpl::hang(Connection& connection, std::uint64_t transport_id) {
    (void)transport_id;
    std::unique_lock lock(mutex);
    // The epoch is read under the mutex that release_hangs() takes, so no release is missed
    // between this read and the wait. Only a release after this point counts; earlier ones do not
    // let this command through.
    std::uint64_t epoch = hang_epoch;
    for (;;) {
        if (hang_epoch != epoch) return;
        // Returning lets the command go on, whereas ConnectionClosed abandons it.
        if (server->stopping || connection.peer_gone()) throw ConnectionClosed{};
        // A client that goes away does not signal the condition variable, so the wait ends every
        // 100 ms to check for it.
        hang_changed.wait_for(lock, std::chrono::milliseconds(100));
    }
}

// Books a time slot for the bytes on a schedule shared by the whole device, then sleeps until the
// slot ends. Parallel transfers queue behind each other, so the cap holds for their sum and not
// for each connection.
void DeviceImpl::pace(std::size_t bytes) {
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard lock(mutex);
        if (bytes_per_second == 0) return;
        auto now = std::chrono::steady_clock::now();
        // Idle time earns no credit: a schedule that lies in the past is moved up to now, so a
        // pause is not followed by a burst.
        if (pace_next < now) pace_next = now;
        // For example, 65536 bytes at 1048576 bytes per second move the schedule on by 62.5 ms.
        pace_next += std::chrono::nanoseconds(static_cast<std::int64_t>(
            static_cast<long double>(bytes) * 1e9L / static_cast<long double>(bytes_per_second)));
        until = pace_next;
    }
    // The sleep runs without the mutex and in slices of at most 50 ms, so other members stay
    // usable and a stopping server is noticed soon.
    while (std::chrono::steady_clock::now() < until) {
        if (server->stopping) throw ConnectionClosed{};
        auto left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

// Writes a temporary file beside the target and renames it over the target, so a program reading
// the state sees either the old content or the new, not a half-written file. The inner block
// closes the stream, and so flushes it, before the rename.
void DeviceImpl::write_state(const std::string& name, std::string_view content) {
    fs::path target = state_dir / name;
    fs::path temporary = state_dir / (name + ".tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) throw std::runtime_error("adb simulator: cannot write " + temporary.string());
    }
    // Set before the rename and independent of the umask, so the file is already readable to other
    // users when it appears under its final name.
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
    fs::rename(temporary, target);
}

void DeviceImpl::remove_state(const std::string& name) {
    std::error_code ec;
    // A file that is already absent is no error, so a switch can be set to its normal position
    // repeatedly.
    fs::remove(state_dir / name, ec);
}

}  // namespace detail

using detail::DeviceImpl;

// ------------------------------------------------------------------ Device

DeviceKind Device::kind() const { return impl_->kind; }
// Kind, tools and storage are read without a lock because they are set before the device is
// registered and no member here changes them.
ShellTools Device::tools() const { return impl_->tools; }

std::string Device::serial() const {
    // The server's topology lock guards identity and attachment (serial, transport id, attached,
    // state, features). The device's own mutex guards hooks, faults, the log, throughput and
    // hangs.
    std::lock_guard lock(impl_->server->topology);
    return impl_->serial;
}

std::uint64_t Device::transport_id() const {
    std::lock_guard lock(impl_->server->topology);
    return impl_->attached ? impl_->transport_id : 0;
}

bool Device::attached() const {
    std::lock_guard lock(impl_->server->topology);
    return impl_->attached;
}

const fs::path& Device::storage() const { return impl_->storage; }

void Device::attach() { impl_->server->attach(*impl_); }
void Device::detach() { impl_->server->detach(*impl_); }

void Device::set_serial(std::string serial) {
    std::lock_guard lock(impl_->server->topology);
    // Entries already in the command log keep the serial they were recorded with.
    impl_->serial = std::move(serial);
    impl_->server->notify_topology();
}

void Device::set_state(DeviceState state) {
    std::lock_guard lock(impl_->server->topology);
    impl_->state = state;
    impl_->server->notify_topology();
}

void Device::set_packages(std::vector<std::string> packages) {
    std::string text;
    // One name per line; an empty list still writes the file, with no content.
    for (auto& p : packages) text += p + "\n";
    impl_->write_state("packages", text);
}

void Device::set_before_command(CommandHook hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->before = std::move(hook);
}

void Device::set_after_command(CommandHook hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->after = std::move(hook);
}

void Device::set_before_query(QueryHook hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->before_query = std::move(hook);
}

void Device::add_fault(Fault fault) {
    detail::CompiledFault compiled{fault, std::nullopt};
    // The pattern is compiled before the lock is taken, so an invalid one throws std::regex_error
    // to the caller and leaves the queue unchanged.
    if (!fault.pattern.empty()) compiled.pattern.emplace(fault.pattern, std::regex::ECMAScript);
    // Zero and negative counts become 1, so an added fault applies at least once.
    if (compiled.fault.count < 1) compiled.fault.count = 1;
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(std::move(compiled));
}

void Device::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

std::size_t Device::pending_faults() const {
    std::lock_guard lock(impl_->mutex);
    // Counts entries, not uses: one fault with count 3 is one pending fault until its third match.
    return impl_->faults.size();
}

void Device::release_hangs() {
    std::lock_guard lock(impl_->mutex);
    // The epoch must change before the notification, because a woken command compares it with the
    // value it saved and otherwise waits on.
    ++impl_->hang_epoch;
    impl_->hang_changed.notify_all();
}

void Device::set_throughput(std::uint64_t bytes_per_second) {
    std::lock_guard lock(impl_->mutex);
    // Applies from the next call of pace(); a piece already waiting keeps the end time it was
    // given.
    impl_->bytes_per_second = bytes_per_second;
}

std::vector<DeviceCommand> Device::commands() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, in which a shell command that is still running has no exit status yet.
    return impl_->log;
}

void Device::clear_commands() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

void Device::set_clock(std::chrono::system_clock::time_point now) {
    // Only the distance to the host's clock is stored, so the simulated clock keeps running.
    // Setting 11:00:00 when the host has 12:00:00 stores -3600. The cast drops fractions of a
    // second, so clock() may differ from the value set by less than one second.
    auto offset = std::chrono::duration_cast<std::chrono::seconds>(now - std::chrono::system_clock::now());
    fs::path rw = impl_->rw_dir;
    fs::path temporary = rw / "clock_offset.tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << offset.count() << "\n";
    }
    fs::rename(temporary, rw / "clock_offset");
}

std::chrono::system_clock::time_point Device::clock() const {
    // The offset is read from the file on each call, so a change made from inside the sandbox
    // shows at once.
    return std::chrono::system_clock::now() + std::chrono::seconds(detail::read_offset(impl_->rw_dir));
}

int Device::hwclock_writes() const {
    std::string text = detail::read_text(impl_->rw_dir / "hwclock_writes");
    // Each write is one line in the file, so the newlines are the count.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

void Device::set_mount(std::string text) { impl_->write_state("mount", text); }
void Device::set_dmesg(std::string text) { impl_->write_state("dmesg", text); }

void Device::set_previous_shutdown(std::optional<std::string> text) {
    // An empty string still creates the file; only nullopt makes it absent.
    if (text) impl_->write_state("previous_shutdown", *text);
    else impl_->remove_state("previous_shutdown");
}

void Device::set_usb_state(std::string text) { impl_->write_state("extcon_state", text); }

void Device::set_processes(std::map<std::string, std::string> pids) {
    std::string text;
    // Gives lines such as "adbd 214", sorted by name because the map is ordered.
    for (auto& [name, list] : pids) text += name + " " + list + "\n";
    impl_->write_state("processes", text);
}

void Device::set_rtc(bool present) {
    // The file marks the fault, not the normal state, and its mere presence counts. A new device
    // has no such file and so starts with a working clock.
    if (present) impl_->remove_state("no_rtc");
    else impl_->write_state("no_rtc", "");
}

void Device::set_dmesg_permitted(bool permitted) {
    if (permitted) impl_->remove_state("dmesg_denied");
    else impl_->write_state("dmesg_denied", "");
}

void Device::set_sync_delay(std::chrono::milliseconds delay) {
    // 2500 ms is stored as "2500"; zero or a negative delay removes the file.
    if (delay.count() <= 0) impl_->remove_state("sync_delay_ms");
    else impl_->write_state("sync_delay_ms", std::to_string(delay.count()) + "\n");
}

void Device::set_shell_v2(bool enabled) {
    std::lock_guard lock(impl_->server->topology);
    std::vector<std::string> kept;
    std::string& features = impl_->features;
    // Splits at the commas and drops empty names and any shell_v2, so repeated calls add no
    // duplicate. With enabled true, "stat_v2,shell_v2" becomes "shell_v2,stat_v2". The <= admits
    // an empty last name after a trailing comma, which is then dropped.
    for (std::size_t start = 0; start <= features.size();) {
        auto comma = features.find(',', start);
        std::string name = features.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty() && name != "shell_v2") kept.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (enabled) kept.insert(kept.begin(), "shell_v2");
    features.clear();
    for (const auto& name : kept) features += (features.empty() ? "" : ",") + name;
}

// ------------------------------------------------------------------ Simulator

Device& Simulator::add_device(DeviceKind kind, std::string serial, const fs::path& storage, DeviceOptions options) {
    // The device is built completely, with its directories, state files and faults, before it
    // enters the server's lists, and it is attached last. A client therefore cannot reach a
    // half-prepared device, and an exception on the way leaves nothing registered.
    detail::Server& s = *impl_;
    auto d = std::make_shared<DeviceImpl>();
    d->server = &s;
    d->kind = kind;
    d->storage = fs::absolute(storage);
    if (options.product.empty()) options.product = kind == DeviceKind::orvane ? "orvane_x1" : "dravo_e2";
    if (options.model.empty()) options.model = kind == DeviceKind::orvane ? "Orvane_X1" : "Dravo_E2";
    if (options.device.empty()) options.device = kind == DeviceKind::orvane ? "orvane" : "e2";
    d->features = options.features.value_or(detail::DEFAULT_FEATURES);
    // The environment variable changes only the default; features given in the options win.
    if (!options.features && detail::shell_v2_off_by_default()) d->features = detail::DEFAULT_FEATURES_WITHOUT_SHELL_V2;
    d->tools = options.tools ? *options.tools : detail::default_tools(kind);
    // Checked before the storage directory is created or filled.
    detail::check_tools_installed(d->tools);
    if (options.prepare_storage) {
        fs::create_directories(d->storage);
        if (kind == DeviceKind::e2) prepare_e2_storage(d->storage);
    }
    if (options.vfat_card) {
        if (kind != DeviceKind::e2) throw std::invalid_argument("adb simulator: only an E2 has a vfat card");
        d->card = std::make_unique<detail::VfatCard>(d->storage / "sd");
    }
    // With prepare_storage off, a missing directory is reported here, and O_DIRECTORY refuses a
    // plain file. O_CLOEXEC keeps the descriptor out of programs the process executes.
    d->storage_fd = ::open(d->storage.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d->storage_fd < 0)
        throw std::runtime_error("adb simulator: storage directory " + d->storage.string() + ": " + std::strerror(errno));

    // The counter is shared by all simulators of the process and is not reset, so a removed
    // device's number is not used again. The third device gets devices/3 and, on USB, the path
    // usb:1-3.
    static std::atomic<int> counter{0};
    int number = ++counter;
    fs::path base = s.private_dir / "devices" / std::to_string(number);
    d->state_dir = base / "state";
    d->rw_dir = base / "rw";
    fs::create_directories(d->state_dir);
    fs::create_directories(d->rw_dir);
    // Each directory on the way must be open to other users whatever the umask is, or the
    // sandbox's user could not reach the state files.
    for (const auto& dir : {base.parent_path(), base, d->state_dir})
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(d->rw_dir, fs::perms::all);  // the sandbox's user may differ from ours
    d->options = options;
    d->devpath = options.usb ? "usb:1-" + std::to_string(number) : "";

    // A temporary handle on the same DeviceImpl, so the defaults go through the ordinary setters.
    // The handle that callers receive is created further down.
    Device handle(d);
    handle.set_packages(options.packages);
    handle.set_mount(kind == DeviceKind::e2 ? detail::DEFAULT_E2_MOUNT : "");
    handle.set_dmesg("");
    handle.set_usb_state("USB=1\nUSB-HOST=0\n");
    handle.set_processes(kind == DeviceKind::e2
                             ? std::map<std::string, std::string>{{"adbd", "214"}, {"prog_sxrservice", "312"}}
                             : std::map<std::string, std::string>{{"adbd", "1021"}});
    // Also creates clock_offset, which must exist when the permissions are set below, since
    // fs::permissions throws for a missing file.
    handle.set_clock(std::chrono::system_clock::now());
    if (auto fault = detail::broken_shell()) handle.add_fault(*fault);
    {
        // Creates the file empty, so the count starts at 0.
        std::ofstream(d->rw_dir / "hwclock_writes", std::ios::trunc);
    }
    for (const auto& name : {"clock_offset", "hwclock_writes"})
        fs::permissions(d->rw_dir / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::group_write | fs::perms::others_read |
                                              fs::perms::others_write);

    {
        // The serial and both lists change under one lock, so a lookup finds the device in full or
        // not at all. The block ends before attach(), which is called without the lock held.
        std::lock_guard lock(s.topology);
        d->serial = std::move(serial);
        s.devices.push_back(d);
        s.handles.emplace_back(d);
    }
    s.attach(*d);
    std::lock_guard lock(s.topology);
    return s.handles.back();
}

void Simulator::remove_device(Device& device) {
    detail::Server& s = *impl_;
    // The address is kept because the caller's reference normally refers to the element of handles
    // that is erased below; device must not be used after that. Matching by address also removes
    // the right device when two share a serial.
    auto* target = &device.impl();
    // Detaching comes first, so the device's open connections are closed before it leaves the
    // lists.
    s.detach(*target);
    std::lock_guard lock(s.topology);
    s.handles.remove_if([&](const Device& h) { return &h.impl() == target; });
    s.devices.remove_if([&](const std::shared_ptr<DeviceImpl>& d) { return d.get() == target; });
    s.notify_topology();
}

Device* Simulator::find(std::string_view serial) {
    detail::Server& s = *impl_;
    std::lock_guard lock(s.topology);
    for (auto& h : s.handles)
        if (h.impl().serial == serial) return &h;
    return nullptr;
}

std::vector<Device*> Simulator::devices() {
    detail::Server& s = *impl_;
    std::lock_guard lock(s.topology);
    std::vector<Device*> all;
    // The vector is a snapshot, but its pointers refer to the server's own handles and end with
    // remove_device().
    for (auto& h : s.handles) all.push_back(&h);
    return all;
}

}  // namespace kestrova::sim
