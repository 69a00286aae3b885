// libFuzzer property target: for any string, a device shell given the quoted string as one
// argument hands back exactly that string. Run against the real shells of both device
// families (mksh on the recording app's devices, busybox's ash on the E2) and this system's
// /bin/sh, each started the way adb starts a device command (sh -c "command").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "adb/adb.h"
#include "child_process.h"
#include "fuzz_support.h"

namespace {

using kestrova::fuzz::require;

const std::vector<std::vector<std::string>> SHELLS = {{"/bin/sh", "-c"}, {"mksh", "-c"}, {"busybox", "sh", "-c"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(kestrova::fuzz::text_of(data, size));
    std::string quoted;
    try {
        quoted = kestrova::shell_quote(value);
    } catch (const std::invalid_argument&) {
        require(value.find('\0') != std::string::npos);  // NUL alone cannot travel in a command
        return 0;
    }
    require(value.find('\0') == std::string::npos);
    // The quoted value is one word: a second copy after it shows where the first one ended.
    const std::string command = "printf '%s|' " + quoted + " " + quoted;
    for (const auto& shell : SHELLS) {
        std::vector<std::string> argv = shell;
        argv.push_back(command);
        kestrova::test::ChildProcess child(argv, {.separate_errors = true});
        // Read to the end of the output first: the exit then follows at once, with no poll interval to wait out.
        while (child.line(std::chrono::seconds(10))) {
        }
        const kestrova::test::ChildExit exit = child.finish(std::chrono::seconds(10));
        require(exit.exit_code == 0);
        require(child.output() == value + "|" + value + "|");
    }
    return 0;
}
