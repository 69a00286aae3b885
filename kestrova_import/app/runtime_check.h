#pragma once

// `--check-runtime`: proves that an installed build carries its own adb in the expected
// version, the logo exactly as it went into the build and its certificate bundle, and that
// it reaches the service's login boundary over verified HTTPS. It prints one JSON line and
// never says which step failed, so that an installation pipeline can run it without a window.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "service/http_client.h"

namespace kestrova {

namespace runtime_check {

inline constexpr std::string_view SESSION_PATH = "/api/v1/desktop-auth/session";
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds READ_TIMEOUT{20};
inline constexpr std::chrono::seconds ADB_VERSION_TIMEOUT{15};
inline constexpr int ICON_SIZE = 1024;
inline constexpr std::string_view MANIFEST_NAME = "runtime-manifest.json";
inline constexpr std::string_view MANIFEST_ICON_KEY = "app_icon_sha256";
inline constexpr std::string_view FAILURE_TEXT = "Bundled runtime or Kestrova HTTPS verification failed.";

// The unauthenticated session request sent to the login boundary at `origin`.
http::Request login_boundary_request(std::string_view origin);

}  // namespace runtime_check

// The arguments after `--check-runtime`; returns the exit code (0 passed, 1 failed, 2 usage).
int runtime_check_main(const std::vector<std::string>& args);

}  // namespace kestrova
