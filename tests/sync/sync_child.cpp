// Runs one device sync the way the desktop's import worker does, with a Drive reader that
// asks the service afresh on every call, so that a test can kill it anywhere. Prints each log
// line ("log ..."), each recording's failure ("STATE NAME: MESSAGE") and then its counts.
//
// sync_child ORIGIN TOKEN SITE DRIVE-HOST CA-FILE OUTPUT ADB

#include <cstdio>
#include <string>

#include "service/account.h"
#include "service/drive.h"
#include "sync/device_sync.h"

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
        options.log = [](const std::string& line) { std::printf("log %s\n", line.c_str()); };
        options.on_clip = [](const ClipProgress& p) {
            if (!p.error.empty()) std::printf("%s %s: %s\n", std::string(to_string(p.state)).c_str(), p.name.c_str(), p.error.c_str());
        };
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
        std::printf("done cleaned=%d cleanup_pending=%d discarded=%d discard_pending=%d imported=%d existing=%d failed=%d\n",
                    summary.cleaned, summary.cleanup_pending, summary.discarded, summary.discard_pending,
                    summary.imported, summary.existing, summary.failed);
        return 0;
    } catch (const ImportFailure& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
