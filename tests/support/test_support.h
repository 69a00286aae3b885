#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string output;  // standard output and standard error together
};

// Runs a program with arguments, waits for it, and collects its output.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input = {});

// Directory of the running test executable.
fs::path executable_directory();

}  // namespace kestrova::test
