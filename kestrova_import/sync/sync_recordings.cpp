// sync_recordings (sync/device_sync.h): connects, tells the device's family, and hands the
// connection to that family's run (sync_run.h).

#include <memory>
#include <stdexcept>
#include <string>

#include "e2/e2.h"
#include "orvane/device.h"
#include "platform/system.h"
#include "sync/device_sync.h"
#include "sync/sync_run.h"

namespace kestrova {

namespace {

constexpr const char* MSG_SETTING_CLOCK = "E2の時計をPCの日時に合わせています…";

}  // namespace

SyncSummary sync_recordings(const SyncOptions& options) {
    if (!options.drive_reader) throw std::invalid_argument("drive_reader is required");
    check_cancelled(options.cancel_event);
    auto adb = std::make_shared<Adb>(find_adb(options.adb_path));
    AdbView view(adb, options.cancel_event);
    const std::string serial = view.connect();
    const bool e2_device = e2::probe(view);
    check_cancelled(options.cancel_event);  // the probe answers false when cancelled
    const DeviceTransport transport{platform::utf8_of(view.executable()), view.transport_id().value_or(""), serial};
    if (e2_device) {
        const std::string root(e2::ROOT);
        if (options.on_device) options.on_device(transport, root);
        if (options.log) options.log(MSG_SETTING_CLOCK);
        // Creation times of later recordings come from this clock.
        e2::sync_clock(view);
        return detail::sync_e2(options, adb, view, transport, root, output_directory(options.output));
    }
    const std::string root = orvane::recordings_root(orvane::package(view, options.package));
    if (options.on_device) options.on_device(transport, root);
    return detail::sync_recording_app(options, adb, view, transport, root, output_directory(options.output));
}

}  // namespace kestrova
