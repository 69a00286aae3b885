#pragma once

// Pieces the fuzz targets share: a broken property aborts (libFuzzer then keeps the input as
// a crash file), the input is cut into several device answers, and a bridge replays those
// answers to the device operations as a recording device would send them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include <stdlib.h>

#include "adb/adb.h"
#include "base/ascii.h"
#include "base/json_text.h"

namespace kestrova::fuzz {

inline void require(bool condition) {
    if (!condition) std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at NUL bytes: one piece per device answer. Missing pieces are empty.
class Pieces {
public:
    explicit Pieces(std::string_view input) {
        for (std::size_t start = 0;;) {
            const std::size_t end = input.find('\0', start);
            pieces_.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    std::string_view next() { return position_ < pieces_.size() ? pieces_[position_++] : std::string_view{}; }

private:
    std::vector<std::string_view> pieces_;
    std::size_t position_ = 0;
};

// A pinned connection whose every shell command is answered by the next piece, treated as
// adb treats a device's output: text that is not UTF-8 fails the command, the rest comes
// back stripped. A command that asks for the end marker gets it after its answer unless the
// piece starts with '!', which plays a stream cut before the marker.
class ReplayBridge final : public DeviceBridge {
public:
    explicit ReplayBridge(Pieces& pieces) : pieces_(pieces) {}

    std::string run(const std::vector<std::string>& args, Duration = DEFAULT_TIMEOUT) override {
        if (args.size() != 2 || args[0] != "shell") throw ImportFailure(AdbFailure::communication);
        std::string_view answer = pieces_.next();
        std::string output;
        if (answer.starts_with('!')) {
            output = answer.substr(1);
        } else {
            output = answer;
            // shell_to_end ends its command with `echo` and the marker it waits for.
            const std::string_view command = args[1];
            const std::size_t echo = command.rfind(" echo ");
            if (echo != std::string_view::npos && command.substr(echo + 6).starts_with(SHELL_END_PREFIX))
                output += "\n" + std::string(command.substr(echo + 6));
        }
        if (!json_text::valid_utf8(output)) throw ImportFailure(AdbFailure::communication);
        ++commands_;
        return std::string(ascii::strip(output));
    }
    std::uint64_t usb_transport_id() override { return 1; }
    std::vector<std::string> selector() const override { return selector_; }
    void set_selector(std::vector<std::string> selector) override { selector_ = std::move(selector); }
    const CancelEvent* cancel_event() const override { return nullptr; }
    std::filesystem::path executable() const override { return "adb"; }

    int commands() const { return commands_; }

private:
    Pieces& pieces_;
    std::vector<std::string> selector_{"-t", "1"};
    int commands_ = 0;
};

// Replaces a file with exactly these bytes.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    require(out.good());
}

// A folder of the fuzz process's own, removed when the process ends normally.
inline const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrova-fuzz-XXXXXX";
        require(::mkdtemp(pattern.data()) != nullptr);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_folder(), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

}  // namespace kestrova::fuzz
