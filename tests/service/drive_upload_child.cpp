// Uploads one recording the way the desktop's upload worker does and writes every progress
// value to standard output at once, so that a test can kill it at a chosen point.
//
// drive_upload_child ORIGIN TOKEN SITE DRIVE-HOST CA-FILE JOURNAL-BASE FOLDER EVENT CHUNK

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "service/account.h"
#include "service/drive.h"

int main(int argc, char** argv) {
    using namespace kestrova;
    if (argc != 10) {
        std::fprintf(stderr, "usage: drive_upload_child ORIGIN TOKEN SITE DRIVE-HOST CA-FILE BASE FOLDER EVENT CHUNK\n");
        return 2;
    }
    const fs::path base = argv[6];
    try {
        KestrovaAccount account(argv[1], nullptr, SessionStore(base / "unused.token"));
        KestrovaGateway gateway(account, argv[2], argv[3]);
        DriveUploader uploader(SiteProfile{argv[3], argv[3], argv[1]}, base, gateway, nullptr,
                               std::strtoll(argv[9], nullptr, 10), DriveSettings{argv[4], argv[5]});
        uploader.upload_recording(argv[7], argv[8], [](const UploadProgress& p) {
            const std::string line =
                "progress " + std::string(to_string(p.state)) + " " + (p.file_name.empty() ? "-" : p.file_name) + " " +
                std::to_string(p.bytes_uploaded) + "\n";
            // Unbuffered: the reader must see each value before the next request goes out.
            if (::write(1, line.data(), line.size()) < 0) std::_Exit(3);
        });
        uploader.close();
        account.close();
        std::puts("done");
        return 0;
    } catch (const ImportFailure& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
