#pragma once

// The selected site: who the user works for, and the service origin that goes with it.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/json_text.h"
#include "kestrova_build_settings.h"

namespace kestrova {

// The web service's production origin: "https://www." + the service domain of the build.
inline constexpr std::string_view DEFAULT_API_ORIGIN = build::SERVICE_ORIGIN;

inline constexpr std::string_view SITE_SCHEMA = "kestrova.desktop-site.v1";

// The failures of a site profile; their sentences are in the table of site.cpp.
enum class SiteFailure {
    profile,  // a site id or name that is no valid one
    origin,   // a service origin that is not allowed
    load,     // the saved profile cannot be read
};
std::string sentence(SiteFailure code, const FailureDetails& details = {});

// The site the user works for; everything the desktop does afterwards is bound to it.
struct SiteProfile {
    std::string site_id;
    std::string site_name;
    std::string api_base_url = std::string(DEFAULT_API_ORIGIN);

    bool operator==(const SiteProfile&) const = default;
};

// The production origin, or plain HTTP to 127.0.0.1 or localhost with a port from 1 to 65535.
bool allowed_api_origin(std::string_view origin);

// Returns the profile unchanged when valid; throws ImportFailure (SiteFailure) otherwise.
SiteProfile validate_site_profile(const SiteProfile& profile);

void save_site_profile(const SiteProfile& profile, const std::filesystem::path& path);
SiteProfile load_site_profile(const std::filesystem::path& path);

}  // namespace kestrova
