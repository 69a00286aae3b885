// The devices' tool flavours, through the real adb client: a recording-app device answers
// as toybox under mksh, an E2 as busybox, and a device set to the PC's tools as GNU under
// dash. Each row is a difference that was measured on the real tools.

#include <optional>

#include "sim_test_util.h"

using namespace kestrova::sim;
using namespace kestrova::sim::testing;
using kestrova::test::TempDir;

namespace {

struct Flavours {
    Simulator sim;
    TempDir phone_dir, e2_dir, gnu_dir;
    // Named explicitly, so KESTROVA_SIM_TOOLS (for whole-suite comparisons) leaves them alone.
    Device& phone = sim.add_device(DeviceKind::orvane, "ORV0001", phone_dir.path(),
                                   {.tools = ShellTools::toybox});
    Device& e2 =
        sim.add_device(DeviceKind::e2, "E2SIM0001", e2_dir.path(), {.tools = ShellTools::busybox});
    Device& gnu =
        sim.add_device(DeviceKind::orvane, "GNU0001", gnu_dir.path(), {.tools = ShellTools::gnu});
};

}  // namespace

TEST(SimFlavours, EachFlavourAnswersAsItsRealTools) {
    Flavours f;

    struct Case {
        std::string command;
        Answer toybox, busybox, gnu;
    } cases[] = {
        // The shell itself: mksh, busybox sh, dash.
        {"no_such_cmd",
         {127, "", "E: /bin/sh: no_such_cmd: inaccessible or not found\n"},
         {127, "", "/bin/sh: no_such_cmd: not found\n"},
         {127, "", "/bin/sh: 1: no_such_cmd: not found\n"}},
        // A name with a control byte: busybox prints '?', the others the raw byte.
        {"cd /tmp && touch \"$(printf 'a\\001b')\" && ls -1",
         {0, "a\001b\n", ""},
         {0, "a?b\n", ""},
         {0, "a\001b\n", ""}},
        // mv -n -T onto an existing directory: only toybox fails, and nothing moves anywhere.
        {"mkdir -p /tmp/s /tmp/d/x && mv -n -T /tmp/s /tmp/d; echo $?; [ -d /tmp/s ] && [ ! -e "
         "/tmp/d/s ] && echo kept",
         {0, "1\nkept\n", "mv: '/tmp/d' is a directory\n"},
         {0, "0\nkept\n", ""},
         {0, "0\nkept\n", ""}},
        // An option only GNU has fails on the devices.
        {"ls --quoting-style=literal /tmp >/dev/null 2>&1; echo $?",
         {0, "1\n", ""},
         {0, "1\n", ""},
         {0, "0\n", ""}},
        // What the device commands rely on answers alike everywhere.
        {"cd /tmp && printf abc > f && stat -c %s f && sha256sum f && find /tmp -mindepth 1 -type "
         "f -print",
         {0, "3\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  f\n/tmp/f\n",
          ""},
         {0, "3\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  f\n/tmp/f\n",
          ""},
         {0, "3\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  f\n/tmp/f\n",
          ""}},
    };
    for (const auto& c : cases) {
        expect_answer(shell_on(f.phone, c.command), c.toybox, "toybox: " + c.command);
        expect_answer(shell_on(f.e2, c.command), c.busybox, "busybox: " + c.command);
        expect_answer(shell_on(f.gnu, c.command), c.gnu, "gnu: " + c.command);
    }
    // Applets come before the PC's programs; what the flavour lacks still comes from the PC.
    EXPECT_EQ(shell_on(f.phone, "command -v stat tr").out, "/sim/applets/stat\n/usr/bin/tr\n");
    EXPECT_EQ(shell_on(f.gnu, "command -v stat").out, "/usr/bin/stat\n");
}

TEST(SimFlavours, E2DateSetAcceptsOnlyWhatBusyboxAccepts) {
    Simulator sim;
    TempDir e2_dir, gnu_dir;
    Device& e2 =
        sim.add_device(DeviceKind::e2, "E2SIM0001", e2_dir.path(), {.tools = ShellTools::busybox});
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1000000000));
    auto device_seconds = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(e2.clock().time_since_epoch())
            .count();
    };
    struct Case {
        std::string form;
        std::optional<std::int64_t> epoch;  // absent: busybox refuses the form
    } cases[] = {
        {"2024-01-31 09:05:00", 1706691900},
        {"2024-01-31 09:05", 1706691900},
        {"2024-1-31 9:5:0", 1706691900},
        {"2024.01.31-09:05:00", 1706691900},
        {"@1706691900", 1706691900},
        {"2024-01-31", 1706659200},
        {"2024-01-31T09:05:00", std::nullopt},
        {"2024-01-31 09:05:00 UTC", std::nullopt},
        {"Wed Jan 31 09:05:00 UTC 2024", std::nullopt},
        {"2024-01-31 25:05", std::nullopt},
        {"20240131", std::nullopt},
        {"1706691900", std::nullopt},
        {"now", std::nullopt},
    };
    for (const auto& c : cases) {
        e2.set_clock(start);
        auto r = shell_on(e2, "date -u -s " + quote(c.form) + " +%s");
        if (c.epoch) {
            EXPECT_EQ(r.exit_code, 0) << c.form << "\n" << describe(r);
            EXPECT_EQ(r.out, std::to_string(*c.epoch) + "\n") << c.form;
            EXPECT_NEAR(static_cast<double>(device_seconds()), static_cast<double>(*c.epoch), 5)
                << c.form;
        } else {
            EXPECT_EQ(r.exit_code, 1) << c.form << "\n" << describe(r);
            EXPECT_EQ(r.err, "date: invalid date '" + c.form + "'\n") << c.form;
            EXPECT_NEAR(static_cast<double>(device_seconds()), 1e9, 5)
                << c.form << ": the clock moved";
        }
    }
    // A time before 1970 parses, the kernel refuses it, and busybox still succeeds.
    e2.set_clock(start);
    auto r = shell_on(e2, "date -u -s @-5 +%s");
    expect_answer(r, {0, "-5\n", "date: can't set date: Invalid argument\n"}, "@-5");
    EXPECT_NEAR(static_cast<double>(device_seconds()), 1e9, 5);

    // The PC's date takes the ISO form that busybox refuses.
    Device& gnu =
        sim.add_device(DeviceKind::e2, "E2GNU0001", gnu_dir.path(), {.tools = ShellTools::gnu});
    r = shell_on(gnu, "date -u -s 2024-01-31T09:05:00 +%s");
    expect_answer(r, {0, "1706691900\n", ""}, "gnu ISO form");
}
