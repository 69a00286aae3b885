#pragma once

// The selected site: who the user works for, and the service origin that goes with it.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "kestrova_build_settings.h"

namespace kestrova {

// The web service's production origin: "https://www." + the service domain of the build.
inline constexpr std::string_view DEFAULT_API_ORIGIN = build::SERVICE_ORIGIN;

inline constexpr std::string_view SITE_SCHEMA = "kestrova.desktop-site.v1";

inline constexpr const char* MSG_SITE_PROFILE = "事業所の情報を読み込めません。もう一度ログインしてください。";
inline constexpr const char* MSG_SITE_ORIGIN = "Kestrovaへの接続先を確認できません。アプリを更新してください。";
inline constexpr const char* MSG_SITE_LOAD =
    "保存した事業所の情報を読み込めません。もう一度ログインしてください。";

// The site the user works for; everything the desktop does afterwards is bound to it.
struct SiteProfile {
    std::string site_id;
    std::string site_name;
    std::string api_base_url = std::string(DEFAULT_API_ORIGIN);

    bool operator==(const SiteProfile&) const = default;
};

// The production origin, or plain HTTP to 127.0.0.1 or localhost with a port from 1 to 65535.
bool allowed_api_origin(std::string_view origin);

// Returns the profile unchanged when valid; throws ImportFailure otherwise.
SiteProfile validate_site_profile(const SiteProfile& profile);

void save_site_profile(const SiteProfile& profile, const std::filesystem::path& path);
SiteProfile load_site_profile(const std::filesystem::path& path);

}  // namespace kestrova
