// The command line's status line text: units and labels, and fitting it into a terminal.

#include <gtest/gtest.h>

#include "app/status_line.h"

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

CopyStep pulling(std::uint64_t size) {
    return CopyStep{CopyStep::Kind::pulling, "rgb.mp4", 1, 4, "/tmp/rgb.mp4", size};
}

}  // namespace

TEST(StatusLine, TextForEachStep) {
    constexpr std::uint64_t GIB = 1ull << 30, MIB = 1ull << 20;
    struct Case {
        CopyStep step;
        std::uint64_t copied;
        std::optional<double> rate;
        std::chrono::milliseconds elapsed;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Before the throughput is known: bytes and share only.
        {pulling(GIB), 0, std::nullopt, 0ms, "rgb.mp4 をコピーしています（1/4）：0.00 / 1.00 GB（0%）"},
        {pulling(4 * GIB), 451 * MIB, 35.2 * MIB, 3s,
         "rgb.mp4 をコピーしています（1/4）：0.44 / 4.00 GB（11%）、35.2 MB/s、残り約1分44秒"},
        {pulling(GIB), GIB - 17 * MIB, 1.0 * MIB, 3s,
         "rgb.mp4 をコピーしています（1/4）：0.98 / 1.00 GB（98%）、1.0 MB/s、残り約17秒"},
        {pulling(4 * GIB), 0, 1.0 * MIB, 3s, "rgb.mp4 をコピーしています（1/4）：0.00 / 4.00 GB（0%）、1.0 MB/s、残り約1時間08分"},
        // A file that grew past its listed size never shows more than all of it.
        {pulling(GIB), 2 * GIB, 50.0 * MIB, 3s, "rgb.mp4 をコピーしています（1/4）：1.00 / 1.00 GB（100%）、50.0 MB/s、残り約0秒"},
        {CopyStep{CopyStep::Kind::device_check}, 0, std::nullopt, 125'400ms, "端末での確認を待っています（経過 2分05秒）"},
        {CopyStep{}, 0, std::nullopt, 0ms, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(status_text(c.step, c.copied, c.rate, c.elapsed), c.expected);
}

TEST(StatusLine, FitsTheTerminalCountingWideCharactersTwice) {
    const std::string text = "rgb.mp4 をコピー";  // 8 narrow columns, then 4 wide characters
    EXPECT_EQ(fit_columns(text, 100), text);
    EXPECT_EQ(fit_columns(text, 16), text);
    EXPECT_EQ(fit_columns(text, 15), "rgb.mp4 をコピ");
    EXPECT_EQ(fit_columns(text, 11), "rgb.mp4 を");
    EXPECT_EQ(fit_columns(text, 9), "rgb.mp4 ");
    EXPECT_EQ(fit_columns(text, 0), "");
    EXPECT_EQ(fit_columns("待っています…（", 13), "待っています");  // the ellipsis takes two as well
}
