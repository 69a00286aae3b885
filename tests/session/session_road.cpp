/*
 * Sets up a session against a simulated device and a local service, and gives tests helpers that
 * act as its user. Road owns the simulator, service, folders and account and hands out sessions
 * wired to them; SessionUser answers the session's two questions, and Gate holds a device copy
 * midway. The step helpers start an action and then let wait_until process events, because the
 * session's progress arrives through the event loop. A Gate must go before its device and a
 * SessionUser before its service, since their destructors call into them.
 */
#include "session_road.h"

#include "orvane/device.h"
#include "platform/network.h"
#include "session_support.h"

namespace kestrova::test {

namespace {

FakeServiceOptions road_service(const std::vector<std::pair<std::string, std::string>>& sites) {
    std::vector<FakeSite> listed;
    for (const auto& [id, name] : sites) listed.push_back(FakeSite{id, name, {}});
    return one_account_options(ROAD_PHONE, std::move(listed));
}

}  // namespace

// Members are built in declaration order, so service exists before drive_host_ and ca_bundle_ read
// its host and certificate file. Keep service declared above them.
Road::Road(std::vector<std::pair<std::string, std::string>> sites)
    : service(road_service(sites)),
      adb_("KESTROVA_ADB", std::string(sim::ADB_PROGRAM)),
      drive_host_("KESTROVA_DRIVE_UPLOAD_HOST", service.drive_host()),
      ca_bundle_("KESTROVA_CA_BUNDLE", service.ca_file().string()) {
    settings = pc / "settings";
    data = pc / "data";
    fs::create_directories(settings);
    fs::create_directories(data);
    phone = &simulator.add_device(sim::DeviceKind::orvane, ROAD_SERIAL, storage.path(),
                                  sim::DeviceOptions{.packages = {ROAD_PACKAGE}});
    device_recordings = sim::orvane_recordings_dir(storage.path(), ROAD_PACKAGE);
    // account is declared before settings, so it is made in the body, once settings holds its
    // path; the initializer list would read a path not yet constructed.
    account = std::make_shared<KestrovaAccount>(service.origin(), nullptr, SessionStore(settings / "session.token"));
}

// Sessions made from options() share this account, so dropping the member need not end it. It is
// closed here while service, destroyed after this body, still exists.
Road::~Road() { account->close(); }

// The minute is added to 10 without padding or carry, so only 0 to 49 give a valid time: 5 gives
// "rec-20260910T181532.079Z", while 50 would give minute 60.
std::string Road::recording_name(int minute) { return "rec-20260910T18" + std::to_string(10 + minute) + "32.079Z"; }

fs::path Road::device_recording(int minute) {
    sim::OrvaneRecording recording;
    // Must stay in step with recording_name: both add the minute to 10 and use 32.079 seconds, so
    // the same argument means the same instant in both.
    recording.created_at = "2026-09-10T18:" + std::to_string(10 + minute) + ":32.079Z";
    return sim::write_orvane_recording(device_recordings, recording);
}

std::map<std::string, std::string> Road::contents(const fs::path& folder) {
    std::map<std::string, std::string> bytes;
    for (auto file : orvane::FILES) bytes[std::string(file)] = read_file(folder / std::string(file));
    return bytes;
}

std::uint16_t Road::configure_wifi_receiver() {
    // Binding port 0 makes the system pick a free port. The probe closes when the lambda returns,
    // which leaves the number for the receiver to bind.
    const std::uint16_t port = [] {
        platform::TcpListener probe("127.0.0.1", 0);
        return probe.port();
    }();
    write_file(settings / "e2-wifi-receiver.json", Json{{"schema", "kestrova.e2-wifi-receiver.v1"},
                                                        {"site_id", ROAD_SITE},
                                                        {"port", port},
                                                        {"token", ROAD_WIFI_TOKEN}}
                                                       .dump());
    return port;
}

fs::path Road::use_e2() {
    simulator.remove_device(*phone);
    // The simulator has given up the device, so the pointer is cleared; phone stays null from here
    // on.
    phone = nullptr;
    sim::prepare_e2_storage(storage / "e2");
    return storage / "e2" / "sd";
}

DeviceTransport Road::plug_in_e2() {
    // use_e2 must have run first: it prepares this storage, and prepare_storage is off so that
    // whatever the test has put on the card since then is kept.
    const sim::Device& e2 = simulator.add_device(sim::DeviceKind::e2, "E2SIM0001", storage / "e2",
                                                 sim::DeviceOptions{.prepare_storage = false});
    // canonical resolves links and throws if the program does not exist, so the triple carries the
    // resolved path. The transport id is known only after the device has been added.
    return DeviceTransport{fs::canonical(sim::ADB_PROGRAM).string(), std::to_string(e2.transport_id()), "E2SIM0001"};
}

Importer reporting_import(DeviceTransport transport, std::shared_ptr<const std::string> root,
                          std::vector<ClipProgress> entries) {
    // The closure owns its transport and entries and only reads them, so the importer can run
    // again with the same reports. The device is reported before its clips.
    return [transport = std::move(transport), root = std::move(root), entries = std::move(entries)](const SyncOptions& o) {
        o.on_device(transport, *root);
        for (const ClipProgress& entry : entries) o.on_clip(entry);
        SyncSummary summary;
        summary.transport = transport;
        summary.device_root = *root;
        return summary;
    };
}

SessionOptions Road::options() const {
    return SessionOptions{.profile_path = settings / "site.json", .data_root = data, .account = account};
}

std::unique_ptr<Session> Road::make_session() const { return std::make_unique<Session>(options()); }

void Gate::install(sim::Device& device, std::string containing) {
    device_ = &device;
    device.set_before_command([state = state_, containing](const sim::DeviceCommand& command) {
        // Only pulls whose command text holds the given text are stopped; other commands return
        // from the hook at once.
        if (command.kind != sim::CommandKind::pull || command.text.find(containing) == std::string::npos) return;
        std::unique_lock lock(state->mutex);
        state->reached = true;
        state->changed.notify_all();
        // Waiting releases the mutex, so reached() and open() work while the copy is held. The
        // condition is checked before sleeping and open is not reset, so once the gate is open
        // later copies pass straight through.
        state->changed.wait(lock, [&state] { return state->open; });
    });
}

bool Gate::reached() {
    std::lock_guard lock(state_->mutex);
    return state_->reached;
}

void Gate::open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
}

Gate::~Gate() {
    // Opening comes first: once the gate is gone nothing else could set the flag, and a held copy
    // would wait forever.
    open();
    if (device_) device_->set_before_command({});
}

SessionUser::SessionUser(Session& session, FakeService& service, std::string phone_digits) : service_(service) {
    // Connected without a receiver object, the lambda runs directly in the emitting thread and Qt
    // does not drop it when this user goes, hence the stored connections. It captures this, which
    // is why the class cannot be copied.
    browser_ = QObject::connect(&session, &Session::browser_requested,
                                [this, phone = std::move(phone_digits)](const QUrl& address, const RendezvousPtr& rendezvous) {
                                    opened.push_back(address.toString());
                                    service_.open_browser(address.toString().toStdString(), phone);
                                    rendezvous->answer("opened", true);
                                });
    approval_ = QObject::connect(&session, &Session::approval_requested,
                                 [this, &session](const ApprovalDetails& details, const RendezvousPtr& rendezvous) {
                                     asked.push_back(details);
                                     const bool approved = decide(details);
                                     // approval_wanted is read after decide has returned, because
                                     // events go on during the question and the upload may be
                                     // cancelled meanwhile. A yes then counts as a no.
                                     rendezvous->answer("approved", approved && session.approval_wanted());
                                 });
}

SessionUser::~SessionUser() {
    QObject::disconnect(browser_);
    QObject::disconnect(approval_);
    service_.join_browsers();
}

// The job and the upload are asked about separately because an upload can run beside an import.
bool idle(const Session& session) { return !session.busy() && !session.job() && !session.upload_running(); }

bool sign_in(Session& session, int timeout_ms) {
    session.start_login();
    // The profile alone is not enough: waiting for idle as well lets the next step start with the
    // login finished.
    return wait_until([&] { return session.profile().has_value() && idle(session); }, timeout_ms);
}

bool import_from_device(Session& session, int timeout_ms) {
    if (!session.screen_state().can_connect()) return false;
    session.start_import();
    // True means that the job ended, not that it succeeded; a failed import ends it too.
    return wait_until([&] { return !session.job(); }, timeout_ms);
}

bool approve_current(Session& session, SessionUser& user, bool approve, int timeout_ms) {
    if (!session.screen_state().can_approve()) return false;
    // Counting from here keeps earlier questions out of the result: with one already asked, the
    // list must grow to two. An upload that ends without asking gives false.
    const std::size_t asked = user.asked.size();
    user.decide = [approve](const ApprovalDetails&) { return approve; };
    session.start_upload();
    return wait_until([&] { return !session.upload_running(); }, timeout_ms) && user.asked.size() > asked;
}

std::optional<std::size_t> entry_of(const Session& session, const std::string& name, int timeout_ms) {
    std::optional<std::size_t> found;
    // The result is ignored because found stays empty at the deadline. Entries are fetched afresh
    // on each pass, as processing events can rebuild the list and move the rows.
    wait_until(
        [&] {
            const auto& entries = session.entries();
            for (std::size_t row = 0; row < entries.size(); ++row) {
                if (!entries[row].path || entries[row].path->isEmpty()) continue;
                const Recording record = read_recording(entries[row].path->toStdString());
                if (session.recording_name(record) == name) {
                    found = row;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

bool discard_current(Session& session) {
    const auto record = session.selected_recording();
    // The problem is looked up only when no recording is selected, so discard never gets both.
    const auto problem = record ? std::nullopt : session.selected_problem();
    if (!session.screen_state().can_delete()) return false;
    session.discard(record, problem);
    return true;
}

std::vector<QString> chips(const Session& session) {
    std::vector<QString> out;
    for (const LibraryEntry& entry : session.entries()) out.push_back(entry.chip);
    return out;
}

QString shown_status(const Session& session) { return session.status().shown ? session.status().text : QString(); }

}  // namespace kestrova::test
