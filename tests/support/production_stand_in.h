#pragma once

// What the tests of an installed program share: the production host, played by the stand-in
// service on this test process's private loopback and reached through a hosts file of the
// sandbox, and the two lines that `--check-runtime` may print, as a pipeline reads them.

#include <filesystem>
#include <string>
#include <string_view>

#include "child_process.h"
#include "fake_service.h"
#include "kestrova_build_settings.h"
#include "test_support.h"

namespace kestrova::test {

inline const std::string PRODUCTION_HOST = std::string("www.") + build::SERVICE_DOMAIN;

// The stand-in speaking TLS on port 443 with a certificate that names the production host.
inline FakeServiceOptions production_service_options() {
    FakeServiceOptions options;
    options.service_tls = true;
    options.service_port = 443;
    options.certificate_hosts = {PRODUCTION_HOST};
    return options;
}

// A sandbox whose hosts file, written at `hosts_file`, sends the production host to this
// loopback (unless `production_entry` is false: then the name does not resolve).
inline Sandbox production_sandbox(const std::filesystem::path& hosts_file, bool production_entry = true) {
    Sandbox sandbox;
    sandbox.hosts_file = hosts_file;
    write_file(hosts_file, "127.0.0.1 localhost\n" + (production_entry ? "127.0.0.1 " + PRODUCTION_HOST + "\n" : ""));
    return sandbox;
}

inline std::string runtime_check_success_line(std::string_view adb_version) {
    return "{\"ok\": true, \"bundled_adb\": true, \"adb_version\": \"" + std::string(adb_version) +
           "\", \"app_icon\": true, \"certificate_bundle\": true, \"kestrova_https_status\": 401}\n";
}

inline const std::string RUNTIME_CHECK_FAILURE_LINE =
    "{\"ok\": false, \"error\": \"Bundled runtime or Kestrova HTTPS verification failed.\"}\n";

}  // namespace kestrova::test
