#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "child_process.h"
#include "recording/recording.h"

namespace kestrova::test {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& child) const { return path_ / child; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view content);
std::string read_file(const fs::path& path);

// Waits until `done` holds, looking every few milliseconds; false once `deadline` passed.
// Tests wait on devices, children and other threads with it, so a broken simulator fails
// the test instead of holding it until the suite's limit.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Takes every free block, or with `inodes` every free inode, of the volume by files named
// "ballast..." in `folder`, as another program filling the disk would; a copy writing there
// meanwhile is outrun. True once nothing was left. remove_ballast gives it all back.
bool fill_volume(const fs::path& folder, bool inodes);
void remove_ballast(const fs::path& folder);

// Directory of the running test executable.
fs::path executable_directory();

// Sets (or, with nullopt, removes) an environment variable and puts it back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
        ::tzset();
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
        ::tzset();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The ImportFailure message of a call, or "" when it succeeds.
inline std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ImportFailure& e) {
        return e.what();
    }
    return "";
}

// The code of the ImportFailure a call throws, when it is one of `Code`'s; absent when the call
// succeeds (a failure of another area or without a code fails the test).
template <FailureCodeEnum Code>
std::optional<Code> code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ImportFailure& e) {
        const std::optional<Code> code = e.code<Code>();
        if (!code) ADD_FAILURE() << "a failure of another kind: " << e.what();
        return code;
    }
    return std::nullopt;
}

// The ImportFailure a call throws (its code, details and sentence), or absent when it succeeds.
inline std::optional<ImportFailure> thrown_failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const ImportFailure& e) {
        return e;
    }
    return std::nullopt;
}

// A failure of any area that a test expects a call to throw, told apart by area and code.
class ExpectedFailure {
public:
    template <FailureCodeEnum Code>
    ExpectedFailure(Code code)  // NOLINT: implicit, so tables list plain codes
        : is_([code](const ImportFailure& failure) { return failure.is(code); }),
          name_(std::string(typeid(Code).name()) + " " + std::to_string(static_cast<int>(code))) {}
    // The code with the details its sentence names (a file name, a size).
    template <FailureCodeEnum Code>
    ExpectedFailure(Code code, FailureDetails details)
        : is_([code, details](const ImportFailure& failure) { return failure.is(code) && failure.details() == details; }),
          name_(ExpectedFailure(code).name() + " (" + sentence(code, details) + ")") {}
    bool matches(const ImportFailure& failure) const { return is_(failure); }
    const std::string& name() const { return name_; }

private:
    std::function<bool(const ImportFailure&)> is_;
    std::string name_;
};

// Whether a call throws the expected failure (absent: succeeds); says what it did instead.
inline ::testing::AssertionResult fails_with(const std::function<void()>& call,
                                             const std::optional<ExpectedFailure>& expected) {
    try {
        call();
    } catch (const ImportFailure& e) {
        if (expected && expected->matches(e)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw \"" << e.what() << "\", expected "
                                             << (expected ? expected->name() : "success");
    }
    if (!expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "succeeded, expected " << expected->name();
}

// One row of an area's sentence table: a code, the details of the example, the words the user sees.
template <FailureCodeEnum Code>
struct SentenceRow {
    Code code;
    FailureDetails details;
    std::string text;
};

// Checks an area's whole table: every code once, in the enum's order up to `last`, gives its
// sentence, as sentence() and as the failure thrown with it.
template <FailureCodeEnum Code>
void expect_every_sentence(const std::vector<SentenceRow<Code>>& rows, Code last) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SentenceRow<Code>& row = rows[i];
        EXPECT_EQ(static_cast<std::size_t>(row.code), i) << "the rows follow the enum, each code once";
        EXPECT_EQ(sentence(row.code, row.details), row.text) << i;
        EXPECT_STREQ(ImportFailure(row.code, row.details).what(), row.text.c_str()) << i;
    }
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(last) + 1) << "every code";
}

inline unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

inline std::string unit_id_for(std::string_view site, int n) {
    // Deterministic, valid unit ids: the suffix alphabet has no I, L, O, U.
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string suffix = "RECS";
    for (int i = 0, v = n; i < 4; ++i, v /= 32) suffix += alphabet[static_cast<std::size_t>(v % 32)];
    return "unit_" + std::string(site) + "_20260910T185832079Z_" + suffix;
}

inline Json orvane_metadata(const std::string& unit_id) {
    Json m = Json::object();
    m["schema"] = "kestrova.orvane.raw.v1";
    m["unit_id"] = unit_id;
    m["site_id"] = "local";
    m["created_at"] = "2026-09-10T18:58:32.079Z";
    m["actual_duration_ms"] = 61000;
    m["files"] = Json::array({"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"});
    return m;
}

// Writes a recording folder `root / name` whose listed files hold a few bytes each.
inline fs::path write_recording(const fs::path& root, const std::string& name, const Json& metadata) {
    fs::path dir = root / name;
    fs::create_directories(dir);
    for (const auto& listed : metadata["files"]) {
        std::string file = listed.get<std::string>();
        write_file(dir / file, file == "metadata.json" ? json_text::pretty(metadata) + "\n" : "bytes of " + file);
    }
    return dir;
}

// Deterministic bytes that differ at every chunk boundary.
inline std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// Names of the entries directly in a folder, sorted; empty when it cannot be listed.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kestrova::test
