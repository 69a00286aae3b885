#include "app/runtime_check.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include <CLI/CLI.hpp>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QString>

#include "adb/adb.h"
#include "base/command_line.h"
#include "base/crypto.h"
#include "base/json_text.h"
#include "kestrova_build_settings.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/system.h"
#include "service/site.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace runtime_check {

http::Request login_boundary_request(std::string_view origin) {
    http::Request request;
    request.method = "GET";
    request.url = std::string(origin) + std::string(SESSION_PATH);
    // No token: the boundary must refuse the caller. It asks for JSON like every other client of
    // the service, so the refusal is the login boundary's and not a content negotiation's.
    request.headers = {{"Accept", "application/json"}};
    request.connect_timeout = CONNECT_TIMEOUT;
    request.read_timeout = READ_TIMEOUT;
    return request;
}

namespace {

// Far above what a manifest or a 1024 x 1024 PNG needs; a larger file is not ours.
constexpr qint64 MANIFEST_LIMIT = 1024 * 1024;
constexpr qint64 ICON_LIMIT = 64 * 1024 * 1024;

// A packaged data file, read whole; absent when it is missing, not a file or too large.
// Links are followed: only the adb's location is compared with links resolved.
std::optional<QByteArray> read_package_file(const fs::path& path, qint64 limit) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    QFile file(QString::fromStdString(platform::utf8_of(path)));
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit) return std::nullopt;
    QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit || file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

// The adb that the program itself would use, when it is the packaged copy.
std::optional<fs::path> packaged_adb() {
    const fs::path adb = find_adb();  // links already resolved
    std::error_code ec;
    const fs::path runtime = fs::canonical(platform::runtime_directory(), ec);
    if (ec || adb.parent_path() != runtime) return std::nullopt;
    return adb;
}

std::optional<std::string> manifest_icon_digest(const fs::path& runtime) {
    const auto text = read_package_file(runtime / MANIFEST_NAME, MANIFEST_LIMIT);
    if (!text) return std::nullopt;
    const Json manifest = json_text::parse(std::string_view(text->constData(), static_cast<std::size_t>(text->size())));
    if (!manifest.is_object()) return std::nullopt;
    const auto digest = manifest.find(std::string(MANIFEST_ICON_KEY));
    if (digest == manifest.end() || !digest->is_string()) return std::nullopt;
    return digest->get<std::string>();
}

// The same bytes are decoded and hashed, so the image judged is the file compared.
bool icon_matches(const std::string& expected_digest) {
    const auto bytes = read_package_file(platform::ICON_PATH(), ICON_LIMIT);
    if (!bytes) return false;
    const QImage image = QImage::fromData(*bytes);
    if (image.isNull() || image.width() != ICON_SIZE || image.height() != ICON_SIZE) return false;
    return crypto::sha256_hex(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size()))) ==
           expected_digest;
}

bool adb_has_expected_version(const fs::path& adb) {
    // The end is the child's own exit, not the end of its output, which a server that adb
    // forks could keep open. A child still running at the deadline is stopped.
    struct TimedOut {};
    const auto deadline = std::chrono::steady_clock::now() + ADB_VERSION_TIMEOUT;
    try {
        const platform::ChildOutput child = platform::run_collecting(adb, {"version"}, nullptr, [&] {
            if (std::chrono::steady_clock::now() >= deadline) throw TimedOut{};
        });
        return child.started && !child.signalled && child.exit_code == 0 &&
               child.output.find(std::string("Version ") + build::EXPECTED_ADB_VERSION) != std::string::npos;
    } catch (const TimedOut&) {
        return false;
    }
}

long login_boundary_status(const fs::path& ca_bundle) {
    http::ClientOptions options;
    options.ca_bundle = ca_bundle;
    options.ignore_environment_proxy = true;
    // Only the production origin counts: the development origin setting is not consulted.
    http::CurlHttpClient client(std::move(options));
    return client.send(login_boundary_request(DEFAULT_API_ORIGIN)).status;
}

bool all_steps_pass() {
    const auto adb = packaged_adb();
    if (!adb) return false;
    const auto digest = manifest_icon_digest(adb->parent_path());
    if (!digest || !icon_matches(*digest)) return false;
    if (!adb_has_expected_version(*adb)) return false;
    const fs::path bundle = http::default_ca_bundle();
    std::error_code ec;
    if (!fs::is_regular_file(bundle, ec)) return false;
    return login_boundary_status(bundle) == 401;
}

}  // namespace
}  // namespace runtime_check

int runtime_check_main(const std::vector<std::string>& args) {
    using namespace runtime_check;
    CLI::App app{"同梱のADB・ロゴ・証明書と、KestrovaへのHTTPS接続を確認します。", "kestrova-importer --check-runtime"};
    if (auto ended = parse_mode_arguments(app, args)) return *ended;

    bool passed = false;
    {
        // One line is the whole answer: libpng and Qt would otherwise add theirs for a broken logo.
        platform::SilencedStandardError silenced;
        try {
            passed = all_steps_pass();
        } catch (const std::exception&) {
            // Whatever failed (a file, the manifest, adb, TLS, a time-out), the answer is the same line.
            passed = false;
        }
    }
    Json line = Json::object();
    line["ok"] = passed;
    if (passed) {
        line["bundled_adb"] = true;
        line["adb_version"] = build::EXPECTED_ADB_VERSION;
        line["app_icon"] = true;
        line["certificate_bundle"] = true;
        line["kestrova_https_status"] = 401;
    } else {
        line["error"] = std::string(FAILURE_TEXT);
    }
    std::cout << json_text::one_line(line) << std::endl;
    return passed ? 0 : 1;
}

}  // namespace kestrova
