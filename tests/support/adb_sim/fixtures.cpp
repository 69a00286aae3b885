/*
 * Builds recording directories on disk for two kinds of device, Orvane and E2, plus the storage
 * tree an E2 device starts with. Each writer first turns the recording's time into one integer,
 * then derives file names and timestamps from it, so the sensor, frame and metadata files agree
 * with each other. Text files are generated in memory and written out; media comes from a
 * process-wide cache of ffmpeg encodes and is copied into each recording. Deliberate defects, such
 * as missing, empty or extra files, are part of the recording description and are applied while or
 * after the normal files are written.
 */
#include "fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

#include "recording/recording.h"
#include "test_support.h"

namespace kestrova::sim {

namespace {

// Replaces any earlier content and creates missing parent directories, so callers can pass nested
// paths such as "Sensors/accel.csv" under a new directory. Empty content leaves a zero-byte file,
// which is how the empty-file cases are made.
void write_bytes(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("fixtures: cannot write " + path.string());
}

void run_ffmpeg(std::vector<std::string> args) {
    // These options come before the caller's inputs and output. -nostdin keeps ffmpeg from reading
    // the test's terminal, and -y lets it overwrite a partial file left by an encode that failed
    // earlier.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = test::run_process(argv);
    if (result.exit_code != 0) throw std::runtime_error("fixtures: ffmpeg failed: " + result.output);
}

// One encode per kind of media and length for the whole process; recordings get copies.
class MediaCache {
public:
    ~MediaCache() {
        std::error_code ec;
        // A forked child inherits this object, so the pid check keeps its exit from deleting the
        // directory the parent still uses. The error_code overload keeps a failed removal from
        // throwing out of the destructor.
        if (!dir_.empty() && owner_ == ::getpid()) fs::remove_all(dir_, ec);
    }

    // kind: "av" (video with sound), "video", "audio".
    fs::path get(const std::string& kind, double seconds, int fps) {
        // Held through the encode as well, so a second thread asking for the same media waits and
        // then finds the finished file instead of starting another ffmpeg on the same partial
        // path.
        std::lock_guard lock(mutex_);
        if (dir_.empty()) {
            std::string pattern = (fs::temp_directory_path() / "kestrova-fixture-media-XXXXXX").string();
            // mkdtemp replaces the X characters in place, so pattern holds the real directory name
            // afterwards. The directory is made on the first request, and a process that needs no
            // media creates none.
            if (!::mkdtemp(pattern.data())) throw std::runtime_error("fixtures: mkdtemp");
            dir_ = pattern;
            owner_ = ::getpid();
        }
        char key[96];
        // Two seconds of "av" at 30 fps gives "av-2.000-30.mp4". Lengths that agree to the
        // millisecond share one file, and fps is part of the key even for audio, where it does not
        // change the sound.
        std::snprintf(key, sizeof key, "%s-%.3f-%d.mp4", kind.c_str(), seconds, fps);
        fs::path path = dir_ / key;
        if (fs::exists(path)) return path;
        std::string length = std::to_string(seconds);
        std::string video = "testsrc2=size=160x120:rate=" + std::to_string(fps) + ":duration=" + length;
        std::string sound = "sine=frequency=440:sample_rate=48000:duration=" + length;
        // The encode goes to a separate name and is renamed only on success, so a file found under
        // the final name is always a finished one. The name still ends in .mp4 because ffmpeg
        // picks the container from the extension.
        fs::path partial = dir_ / (std::string(key) + ".partial.mp4");
        // -g equal to the frame rate allows at most one second between keyframes.
        std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                         "-g", std::to_string(fps)};
        std::vector<std::string> args;
        if (kind == "av") {
            args = {"-f", "lavfi", "-i", video, "-f", "lavfi", "-i", sound};
            args.insert(args.end(), x264.begin(), x264.end());
            args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k", "-shortest"});
        } else if (kind == "video") {
            args = {"-f", "lavfi", "-i", video};
            args.insert(args.end(), x264.begin(), x264.end());
            args.push_back("-an");
        } else {
            args = {"-f", "lavfi", "-i", sound, "-c:a", "aac", "-b:a", "64k", "-vn"};
        }
        args.insert(args.end(), {"-movflags", "+faststart", partial.string()});
        run_ffmpeg(args);
        fs::rename(partial, path);
        return path;
    }

private:
    std::mutex mutex_;
    fs::path dir_;
    pid_t owner_ = 0;
};

// Built on first use and destroyed at normal process exit, which is when the cached files are
// removed.
MediaCache& media_cache() {
    static MediaCache cache;
    return cache;
}

// A copy of the cached media with a trailing 'free' box naming the recording: players skip
// the box, and every recording's file has bytes of its own.
void write_media(const fs::path& target, const std::string& kind, double seconds, int fps, const std::string& title) {
    // Only the copy is changed below. Appending to the cached file itself would carry one
    // recording's title into every later copy.
    fs::path source = media_cache().get(kind, seconds, fps);
    fs::create_directories(target.parent_path());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    std::string payload = "kestrova fixture: " + title;
    // The size field of an MP4 box counts its own 8 header bytes. The title "20260910_185832
    // Camera0" has 23 characters, the prefix 18, so the size is 8 + 41 = 49.
    std::uint32_t size = static_cast<std::uint32_t>(8 + payload.size());
    // Big-endian, as MP4 requires: 49 becomes 00 00 00 31 in hex. The list of characters keeps the
    // zero bytes, where a C string would end at the first one.
    std::string box = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                       static_cast<char>(size)};
    box += "free" + payload;
    std::ofstream out(target, std::ios::binary | std::ios::app);
    out.write(box.data(), static_cast<std::streamsize>(box.size()));
    if (!out) throw std::runtime_error("fixtures: cannot write " + target.string());
}

// Formats microseconds since 1970 as UTC text with three decimals. Digits below the millisecond
// are cut, not rounded: a fraction of 079123 microseconds prints as .079.
std::string iso_millis(std::int64_t utc_micros) {
    std::time_t seconds = static_cast<std::time_t>(utc_micros / 1000000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((utc_micros / 1000) % 1000));
    return text;
}

// Turns an unreadable time into an exception, so a typo in a test's created_at stops the fixture
// before any file is written.
std::int64_t micros_of(const std::string& created_at) {
    auto micros = parse_iso8601_utc_micros(created_at);
    if (!micros) throw std::invalid_argument("fixtures: unreadable created_at '" + created_at + "'");
    return *micros;
}

// rec-20260910T185832.079Z
std::string clip_name(std::int64_t utc_micros) {
    std::string iso = iso_millis(utc_micros);  // 2026-09-10T18:58:32.079Z
    std::string compact;
    for (char c : iso.substr(0, 19))
        if (c != '-' && c != ':') compact.push_back(c);
    // The first 19 characters end with the seconds, so substr(19) is ".079Z" and keeps its dot.
    return "rec-" + compact + iso.substr(19);
}

// Seconds since 1970 of a YYYYMMDD_HHMMSS name read as UTC.
std::int64_t e2_name_seconds(const std::string& name) {
    std::tm tm{};
    // The length check is needed because sscanf accepts fewer digits than a field's width and
    // ignores anything after the last field.
    if (name.size() != 15 || std::sscanf(name.c_str(), "%4d%2d%2d_%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                         &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        throw std::invalid_argument("fixtures: E2 recording name must be YYYYMMDD_HHMMSS: " + name);
    // struct tm counts years from 1900 and months from 0, so 2026-09 is stored as 126 and 8.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&tm));
}

// Inverse of e2_name_seconds; the batch writer uses the pair to do arithmetic on names.
std::string e2_name(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// One JSON line per frame, with the count rounded to the nearest whole frame. fps must not be
// zero, since the step divides by it.
std::string frames_jsonl(std::int64_t start_ns, double seconds, int fps) {
    std::string out;
    int frames = static_cast<int>(std::lround(seconds * fps));
    // Integer division drops the remainder: at 30 fps the step is 33333333 ns, so frame 29 lies
    // 966666657 ns after the start.
    std::int64_t step = 1000000000LL / fps;
    for (int i = 0; i < frames; ++i) {
        out += "{\"index\":" + std::to_string(i) + ",\"timestamp_ns\":" + std::to_string(start_ns + i * step) +
               ",\"exposure_ns\":8000000,\"iso\":100,\"width\":160,\"height\":120}\n";
    }
    return out;
}

// Samples at 200 per second, 5000000 ns apart. Each instant yields an accel line and a gyro line
// with the same t_ns, so two seconds give 400 samples and 800 lines.
std::string imu_jsonl(std::int64_t start_ns, double seconds) {
    std::string out;
    int samples = static_cast<int>(std::lround(seconds * 200));
    for (int i = 0; i < samples; ++i) {
        std::int64_t t = start_ns + i * 5000000LL;
        double phase = i * 0.05;
        out += "{\"t_ns\":" + std::to_string(t) + ",\"type\":\"accel\",\"x\":" + number(0.02 * std::sin(phase)) +
               ",\"y\":" + number(9.81 + 0.01 * std::cos(phase)) + ",\"z\":" + number(0.03) + "}\n";
        out += "{\"t_ns\":" + std::to_string(t) + ",\"type\":\"gyro\",\"x\":" + number(0.001 * std::cos(phase)) +
               ",\"y\":" + number(0.002) + ",\"z\":" + number(-0.001 * std::sin(phase)) + "}\n";
    }
    return out;
}

// base sets the size of the signal: x and y swing between -base and base while z stays at base.
// The spacing in microseconds is 1000000 / rate, so 200 gives 5000 and 50 gives 20000; a rate of
// zero would divide by zero.
std::string sensor_csv(std::int64_t start_us, double seconds, int rate, double base) {
    std::string out = "timestamp_us,x,y,z\n";
    int samples = static_cast<int>(std::lround(seconds * rate));
    for (int i = 0; i < samples; ++i) {
        double phase = i * 0.1;
        out += std::to_string(start_us + i * (1000000LL / rate)) + "," + number(base * std::sin(phase)) + "," +
               number(base * std::cos(phase)) + "," + number(base) + "\n";
    }
    return out;
}

// Both time columns come from the same exposure value, the first cut to whole microseconds, so
// ...079123456 ns is listed as ...079123. A length that rounds to no frames leaves just the
// header.
std::string camera_csv(std::int64_t first_exposure_ns, double seconds, int fps) {
    std::string out = "timestamp_us,exposure_start_utc_ns,exposure_duration_ns,frame_index\n";
    int frames = static_cast<int>(std::lround(seconds * fps));
    std::int64_t step = 1000000000LL / fps;
    for (int i = 0; i < frames; ++i) {
        std::int64_t exposure = first_exposure_ns + i * step;
        out += std::to_string(exposure / 1000) + "," + std::to_string(exposure) + ",8000000," + std::to_string(i) + "\n";
    }
    return out;
}

// fx serves as both focal lengths and is the one number that differs between the two cameras'
// default files.
std::string camera_params(const std::string& camera, double fx) {
    Json params = {{"camera", camera},   {"width", 160},    {"height", 120},
                   {"fx", fx},           {"fy", fx},        {"cx", 80.25},
                   {"cy", 60.5},         {"distortion", Json::array({-0.281, 0.074, 0.0002, -0.0001, 0.0})},
                   {"model", "pinhole-radtan"}};
    return params.dump(2) + "\n";
}

}  // namespace

fs::path orvane_recordings_dir(const fs::path& storage, const std::string& package) {
    return storage / "Android" / "data" / package / "files" / "recordings";
}

// Writes a complete recording first and then applies r.form on top, so each incomplete form
// differs from a good recording only in its own defect. The directory is not cleared beforehand;
// files already there under other names remain.
fs::path write_orvane_recording(const fs::path& recordings_root, const OrvaneRecording& r) {
    std::int64_t micros = micros_of(r.created_at);
    std::string name = r.name.empty() ? clip_name(micros) : r.name;
    fs::path dir = recordings_root / name;
    fs::create_directories(dir);
    std::int64_t start_ns = micros * 1000;

    std::map<std::string, std::string> contents;
    contents["frames.jsonl"] = frames_jsonl(start_ns, r.seconds, r.frames_per_second);
    contents["imu.jsonl"] = imu_jsonl(start_ns, r.seconds);
    Json metadata = Json::object();
    metadata["schema"] = "kestrova.orvane.raw.v1";
    metadata["created_at"] = r.created_at;
    metadata["actual_duration_ms"] = static_cast<std::int64_t>(std::lround(r.seconds * 1000));
    metadata["source"] = {{"device", "orvane"}, {"app", "io.kestrova.orvane"}, {"app_version", "1.4.0"}};
    metadata["files"] = Json::array({"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"});
    // Runs after the defaults are set, so a test can replace a standard field as well as add a new
    // one.
    for (const auto& [key, value] : r.extra_metadata.items()) metadata[key] = value;
    contents["metadata.json"] = json_text::pretty(metadata) + "\n";

    write_media(dir / "rgb.mp4", "av", r.seconds, r.frames_per_second, name);
    for (const auto& [file, text] : contents) write_bytes(dir / file, text);
    // Written after the standard files, so an auxiliary file with a standard name replaces it.
    for (const auto& extra : r.auxiliary_files) write_bytes(dir / extra, "aux:" + extra + "\n");

    // Must stay last: emptying or removing a file only has an effect once that file has been
    // written.
    switch (r.form) {
        case OrvaneForm::complete: break;
        case OrvaneForm::partial: write_bytes(dir / "rgb.mp4.partial", "partial segment\n"); break;
        case OrvaneForm::failure:
            write_bytes(dir / "failure.json",
                        Json({{"error", "camera_stopped"}, {"at", iso_millis(micros + 500000)}}).dump(2) + "\n");
            break;
        case OrvaneForm::empty_payload: write_bytes(dir / r.empty_file, ""); break;
        case OrvaneForm::missing_metadata: fs::remove(dir / "metadata.json"); break;
    }
    return dir;
}

std::vector<fs::path> write_orvane_recordings(const fs::path& recordings_root, int count,
                                              const std::string& first_created_at) {
    std::vector<fs::path> dirs;
    std::int64_t micros = micros_of(first_created_at);
    for (int i = 0; i < count; ++i) {
        OrvaneRecording r;
        // Recordings start 60000000 microseconds, one minute, apart. The first time is reformatted
        // too, so its created_at is always UTC with milliseconds.
        r.created_at = iso_millis(micros + static_cast<std::int64_t>(i) * 60000000LL);
        dirs.push_back(write_orvane_recording(recordings_root, r));
    }
    return dirs;
}

// Drives the loop in write_e2_recording. A path added here also needs an entry in that function's
// text map or a media branch, otherwise text.at throws.
const std::vector<std::string>& e2_native_files() {
    static const std::vector<std::string> files = {
        "Audio/audio.mp4",       "Audio/metainfo.csv",        "Camera0/camera_params.json",
        "Camera0/metainfo.csv",  "Camera0/video.mp4",         "Camera1/camera_params.json",
        "Camera1/metainfo.csv",  "Camera1/video.mp4",         "Sensors/accel.csv",
        "Sensors/gyro.csv",      "Sensors/imu_calibration.json", "Sensors/mag.csv",
        "id.txt",                "metainfo.json"};
    return files;
}

void prepare_e2_storage(const fs::path& storage, const std::string& version) {
    fs::create_directories(storage / "sd");
    // Existing files are left alone, so the function can be called again on storage a test has
    // already changed. For the same reason a second call with another version keeps the first
    // version file.
    auto write_if_missing = [](const fs::path& path, std::string_view text, bool executable) {
        if (fs::exists(path)) return;
        write_bytes(path, text);
        if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
    };
    write_if_missing(storage / "sample_code/bin/sxr/prog_sxrservice", "#!/bin/sh\n# recorder service\nexit 0\n", true);
    write_if_missing(storage / "version", version + "\n", false);
    write_if_missing(storage / "run_app.sh", "#!/bin/sh\n/customer/sample_code/bin/sxr/prog_sxrservice &\n", true);
    write_if_missing(storage / "sd/e2/settings/transfer", "usb\n", false);
    write_if_missing(storage / "sd/e2/start_usb_import.sh", "#!/bin/sh\nexit 0\n", true);
}

fs::path write_e2_recording(const fs::path& sd_dir, const E2Recording& r) {
    // Parsed even when an exposure time is given, so a malformed name is rejected before anything
    // is created.
    std::int64_t name_seconds = e2_name_seconds(r.name);
    // Zero means "derive from the name". For 20260910_185832 that gives 1789066712079123456 ns,
    // and start_us below becomes 1789066712079123.
    std::int64_t exposure = r.exposure_start_utc_ns != 0 ? r.exposure_start_utc_ns
                                                         : name_seconds * 1000000000LL + 79123456LL;
    fs::path dir = sd_dir / r.name;
    fs::create_directories(dir);
    std::int64_t start_us = exposure / 1000;
    std::map<std::string, std::string> text;
    text["Audio/metainfo.csv"] = "timestamp_us,sample_rate,channels,samples\n";
    // One row per 100 ms of sound, which at 48000 samples per second is 4800 samples.
    for (int i = 0; i < static_cast<int>(std::lround(r.seconds * 10)); ++i)
        text["Audio/metainfo.csv"] += std::to_string(start_us + i * 100000LL) + ",48000,1,4800\n";
    text["Camera0/camera_params.json"] = camera_params("Camera0", 121.5);
    text["Camera0/metainfo.csv"] = camera_csv(exposure, r.seconds, r.frames_per_second);
    text["Camera1/camera_params.json"] = r.camera1_params ? *r.camera1_params : camera_params("Camera1", 122.25);
    // Camera1 starts 250000 ns, a quarter of a millisecond, after Camera0, so their rows pair up
    // by index but not by equal timestamps.
    text["Camera1/metainfo.csv"] = camera_csv(exposure + 250000, r.seconds, r.frames_per_second);
    text["Sensors/accel.csv"] = sensor_csv(start_us, r.seconds, 200, 9.81);
    text["Sensors/gyro.csv"] = sensor_csv(start_us, r.seconds, 200, 0.002);
    text["Sensors/imu_calibration.json"] =
        Json({{"accel_bias", Json::array({0.012, -0.004, 0.021})},
              {"gyro_bias", Json::array({0.0003, -0.0001, 0.0002})},
              {"accel_scale", Json::array({1.001, 0.999, 1.0})},
              {"rotation_camera0", Json::array({1, 0, 0, 0, 1, 0, 0, 0, 1})}})
            .dump(2) +
        "\n";
    text["Sensors/mag.csv"] = sensor_csv(start_us, r.seconds, 50, 42.0);
    text["id.txt"] = r.device_sn + "/" + r.name + "\n";
    Json metainfo = Json::object();
    metainfo["deviceSn"] = r.device_sn;
    metainfo["sessionId"] = r.name;
    metainfo["datasetType"] = r.dataset_type;
    metainfo["chunkIndex"] = r.chunk_index;
    metainfo["firmware"] = "1.8.3";
    text["metainfo.json"] = metainfo.dump(2) + "\n";

    auto listed = [](const std::vector<std::string>& list, const std::string& path) {
        return std::find(list.begin(), list.end(), path) != list.end();
    };
    for (const auto& path : e2_native_files()) {
        // Paths are compared as exact strings against the native list. A file named in both
        // missing and empty is not written, because this test comes first.
        if (listed(r.missing, path)) continue;
        fs::path target = dir / path;
        fs::create_directories(target.parent_path());
        if (listed(r.empty, path)) {
            write_bytes(target, "");
        } else if (path == "Audio/audio.mp4") {
            write_media(target, "audio", r.seconds, r.frames_per_second, r.name + " audio");
        } else if (path == "Camera0/video.mp4" || path == "Camera1/video.mp4") {
            // Both cameras copy the same cached encode; the first 7 characters, "Camera0" or
            // "Camera1", go into the title so the two files still differ.
            write_media(target, "video", r.seconds, r.frames_per_second, r.name + " " + path.substr(0, 7));
        } else {
            write_bytes(target, text.at(path));
        }
    }
    for (const auto& extra : r.unexpected) {
        // A trailing slash asks for a directory, and anything else becomes a small file.
        if (!extra.empty() && extra.back() == '/') fs::create_directories(dir / extra);
        else write_bytes(dir / extra, "unexpected:" + extra + "\n");
    }
    for (const auto& link : r.links) {
        fs::path at = dir / link;
        fs::create_directories(at.parent_path());
        // The target is relative to the link's own directory: a link at "Audio/x" points to
        // "../metainfo.json" and survives moving the whole recording. create_symlink throws if the
        // name exists, so a link cannot reuse the path of a file written above.
        fs::create_symlink(fs::relative(dir / "metainfo.json", at.parent_path()), at);
    }
    return dir;
}

std::vector<fs::path> write_e2_recordings(const fs::path& sd_dir, int count, const std::string& device_sn,
                                          const std::string& first_name) {
    std::vector<fs::path> dirs;
    std::int64_t seconds = e2_name_seconds(first_name);
    for (int i = 0; i < count; ++i) {
        E2Recording r;
        r.device_sn = device_sn;
        // Stepping in seconds rather than editing the digits carries over hours and dates:
        // 20260910_235930 is followed by 20260911_000030.
        r.name = e2_name(seconds + 60LL * i);
        dirs.push_back(write_e2_recording(sd_dir, r));
    }
    return dirs;
}

}  // namespace kestrova::sim
