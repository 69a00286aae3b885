#pragma once

// The two lines that `--check-runtime` may print, as a pipeline reads them.

#include <string>
#include <string_view>

namespace kestrova::test {

inline std::string runtime_check_success_line(std::string_view adb_version) {
    return "{\"ok\": true, \"bundled_adb\": true, \"adb_version\": \"" + std::string(adb_version) +
           "\", \"app_icon\": true, \"certificate_bundle\": true, \"kestrova_https_status\": 401}\n";
}

inline const std::string RUNTIME_CHECK_FAILURE_LINE =
    "{\"ok\": false, \"error\": \"Bundled runtime or Kestrova HTTPS verification failed.\"}\n";

}  // namespace kestrova::test
