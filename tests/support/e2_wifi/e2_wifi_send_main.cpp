// e2-wifi-send: sends E2 recording folders to a running receiver the way the recorder does
// (for the demo). Port and token come from the receiver's configuration file, so the secret
// never appears on a command line.

#include <iostream>

#include <CLI/CLI.hpp>

#include "e2_wifi_client.h"
#include "base/json_text.h"
#include "test_support.h"

// Folders are sent in turn, and one that fails does not stop the rest. The exit code is 0 when all
// were verified, 1 when at least one was not, and 2 when the configuration could not be used.
int main(int argc, char** argv) {
    namespace e2wifi = kestrova::test::e2wifi;
    CLI::App app{"Sends E2 recording folders to a Wi-Fi receiver as the recorder would."};
    std::string config, host = "127.0.0.1";
    std::vector<std::string> folders;
    bool parallel = false;
    app.add_option("--config", config, "the receiver's e2-wifi-receiver.json")->required();
    app.add_option("--host", host, "the receiver's IPv4 address");
    app.add_flag("--parallel", parallel, "send the missing files of a recording at once");
    app.add_option("folders", folders, "recording folders (YYYYMMDD_HHMMSS)")->required();
    CLI11_PARSE(app, argc, argv);

    e2wifi::Endpoint at;
    try {
        const kestrova::Json settings = kestrova::json_text::parse(kestrova::test::read_file(config));
        // A missing "port" or "token" throws and ends in the handler below, before anything is
        // sent.
        at = {host, settings.at("port").get<std::uint16_t>(), settings.at("token").get<std::string>()};
    } catch (const std::exception& e) {
        std::cerr << "cannot read " << config << ": " << e.what() << "\n";
        return 2;
    }
    int failures = 0;
    for (const auto& folder : folders) {
        std::optional<std::string> reply;
        try {
            // Errors are caught per folder, so a missing native file costs only that recording.
            reply = e2wifi::send_recording(at, folder, parallel);
        } catch (const std::exception& e) {
            std::cerr << folder << ": " << e.what() << "\n";
            ++failures;
            continue;
        }
        std::cout << folder << ": " << reply.value_or("(no reply)") << "\n";
        // PC_FILE_VERIFIED is not accepted here, since it vouches for a single file and not the
        // recording. A file that got no reply while being sent arrives as "", which prints as an
        // empty text and still counts as a failure.
        if (!reply || !(reply->starts_with("PC_RECORDING_VERIFIED ") || reply->starts_with("GOOGLE_DRIVE_UPLOAD_VERIFIED ")))
            ++failures;
    }
    return failures == 0 ? 0 : 1;
}
