// Runs one device sync the way the desktop's import worker does, with a Drive reader that
// asks the service afresh on every call, so that a test can kill it anywhere.
//
// sync_child ORIGIN TOKEN SITE DRIVE-HOST CA-FILE OUTPUT ADB

#include <cstdio>
#include <string>

#include "account.h"
#include "device_sync.h"
#include "drive.h"

int main(int argc, char** argv) {
    using namespace kestrova;
    if (argc != 8) {
        std::fprintf(stderr, "usage: sync_child ORIGIN TOKEN SITE DRIVE-HOST CA-FILE OUTPUT ADB\n");
        return 2;
    }
    const std::string origin = argv[1], token = argv[2], site = argv[3];
    const fs::path output = argv[6];
    try {
        KestrovaAccount account(origin, nullptr, SessionStore(output.parent_path() / "unused.token"));
        SyncOptions options;
        options.output = output;
        options.site_id = site;
        options.adb_path = fs::path(argv[7]);
        options.drive_reader = [&](const std::set<std::string>& unit_ids) {
            DriveUploader uploader(SiteProfile{site, site, origin}, output.parent_path() / "uploads",
                                   KestrovaGateway(account, token, site), nullptr, CHUNK_SIZE,
                                   DriveSettings{argv[4], argv[5]});
            auto records = uploader.current_recordings(unit_ids);
            uploader.close();
            return records;
        };
        const SyncSummary summary = sync_recordings(options);
        account.close();
        std::printf("done cleaned=%d cleanup_pending=%d\n", summary.cleaned, summary.cleanup_pending);
        return 0;
    } catch (const ImportFailure& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
