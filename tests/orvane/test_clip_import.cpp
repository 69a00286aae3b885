// The ADB bridge and the clip import through Debian's real adb client against the device simulator.

#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <sched.h>
#include <thread>

#include <gtest/gtest.h>

#include "adb/adb.h"
#include "adb_sim.h"
#include "fixtures.h"
#include "orvane/import.h"
#include "platform/platform.h"
#include "recording/import_lock.h"
#include "test_support.h"

using namespace kestrova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sim = kestrova::sim;

namespace {

const std::string PROGRAM = KESTROVA_EXECUTABLE;
const std::string PACKAGE = "io.kestrova.orvane";
// The recordings folder as the device names it, for everything sent over adb. The fixture's
// `recordings` is the same folder as a path on this machine, which lets a test read or change the
// phone's files without a command showing up in its record.
const std::string ROOT = orvane::recordings_root(PACKAGE);
constexpr orvane::DeviceFailure DEVICE_METADATA = orvane::DeviceFailure::device_metadata;
constexpr RecordingFailure METADATA_UNREADABLE = RecordingFailure::metadata_unreadable;
constexpr orvane::DeviceFailure OTHER_SITE = orvane::DeviceFailure::other_site;

// The metadata.json text of a recording with `members` (raw JSON text) added at its end.
std::string with_members(const fs::path& clip, const std::string& members) {
    // Cuts the text at the object's own closing brace, the last one in it. The loop below drops
    // the line end before it, so that the comma added next follows the last member directly. The
    // file must hold a non-empty object: without a brace resize would throw, and without a member
    // the comma would make invalid JSON.
    std::string text = test::read_file(clip / "metadata.json");
    text.resize(text.rfind('}'));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // The text ends in exactly a line feed, the brace and a line feed after the last member;
    // `padded_to` counts back from the end on the strength of that.
    return text + ",\n  " + members + "\n}\n";
}

// Looks at the commands recorded since the last `clear_commands`, so call that first, or pushes of
// an earlier step count too.
bool pushed_anything(const sim::Device& device) {
    for (const auto& c : device.commands())
        if (c.kind == sim::CommandKind::push) return true;
    return false;
}

// The fixture gives each test a simulator with one phone that has the app installed, a storage
// folder that plays the phone's storage and a PC folder with an output and its staging directory.
// A test writes recordings into the phone's storage, lets the import fetch them through the real
// adb client, and then compares the two sides. Hooks and faults set on `phone` change the device's
// behaviour at a chosen command.
class ClipImport : public ::testing::Test {
protected:
    void SetUp() override {
        phone = &simulator.add_device(sim::DeviceKind::orvane, "ORV0001", storage.path(),
                                      sim::DeviceOptions{.packages = {PACKAGE}});
        // Only the path is kept here; the tests write the recordings they need, so an import
        // without that step finds nothing.
        recordings = sim::orvane_recordings_dir(storage.path(), PACKAGE);
        output = pc / "Orvane";
        fs::create_directories(output);
        // The staging directory belongs to this output folder and lies beside it: for Orvane it is
        // .Orvane-importing. It is created here because tests lock it and list it directly,
        // without running the whole program first.
        staging = staging_directory(output);
        platform::create_private_directory(staging);
    }

    // A connected bridge, as the import uses it.
    std::unique_ptr<Adb> connected(const CancelEvent* cancel = nullptr) {
        // The bridge keeps to the event it is given at construction, so a test that cancels must
        // build its own bridge, and must declare the CancelEvent before it so that the event is
        // destroyed later.
        auto adb = std::make_unique<Adb>(find_adb(fs::path(sim::ADB_PROGRAM)), cancel);
        adb->connect();
        return adb;
    }

    // Imports one recording under the staging lock, for site "local". The lock is let go on
    // return, so a test can call this several times, but one that already holds the lock must call
    // `import_clip` itself. The lock file stays behind, which is why a staging directory holding
    // just import.lock counts as empty in the tests.
    ClipResult import(DeviceBridge& adb, const std::string& name, std::vector<std::string>* log = nullptr,
                      std::vector<ClipProgress>* events = nullptr) {
        auto lock = import_lock(staging);
        return import_clip(
            adb, ROOT, name, output, staging, "local",
            [&](const std::string& line) {
                if (log) log->push_back(line);
            },
            [&](const ClipProgress& p) {
                if (events) events->push_back(p);
            });
    }

    // A recording whose video is large and sent slowly, so that an interruption lands inside
    // its pull; `pulling` turns true once the first pull begins.
    fs::path slow_recording(std::atomic<bool>& pulling) {
        // 8 MiB at 256 KiB a second takes 32 seconds, far longer than a test waits before it
        // interrupts. The hook runs while the importing thread is blocked, hence the atomic flag;
        // the caller's flag must stay alive as long as commands can still arrive.
        fs::path clip = large_recording(8);
        phone->set_throughput(256 * 1024);
        phone->set_before_command([&pulling](const sim::DeviceCommand& c) {
            if (c.kind == sim::CommandKind::pull) pulling = true;
        });
        return clip;
    }

    // A recording whose video has `mib` MiB more than the generated one.
    fs::path large_recording(int mib, const std::string& created_at = "2026-09-10T18:58:32.079Z") {
        // The creation time decides the folder name: 2026-09-10T18:58:32.079Z gives
        // rec-20260910T185832.079Z. Two recordings with the default time would share one folder,
        // so a test either removes the first or passes another time.
        fs::path clip = sim::write_orvane_recording(recordings, {.created_at = created_at});
        std::ofstream video(clip / "rgb.mp4", std::ios::app | std::ios::binary);
        const std::string block(1 << 20, '\x42');
        for (int i = 0; i < mib; ++i) video.write(block.data(), static_cast<std::streamsize>(block.size()));
        return clip;
    }

    // Reads the phone's file straight from its storage, not over adb. After an import it shows the
    // identity that the import wrote to the device.
    Json device_metadata(const std::string& name) {
        return json_text::parse(test::read_file(recordings / name / "metadata.json"));
    }

    // Declared before the folders, so it is destroyed after them. `phone` points at the device
    // that `add_device` returned by reference and is not deleted here.
    sim::Simulator simulator;
    test::TempDir storage, pc;
    sim::Device* phone = nullptr;
    fs::path recordings, output, staging;
};

}  // namespace

TEST_F(ClipImport, ConnectNeedsExactlyOneUsbDevice) {
    auto adb = connected();
    // The bridge addresses the phone by transport id, not by serial number. An id stands for one
    // connection, which is what the last step of this test depends on.
    EXPECT_EQ(adb->selector(), (std::vector<std::string>{"-t", std::to_string(phone->transport_id())}));
    EXPECT_EQ(adb->run({"get-serialno"}), "ORV0001");

    test::TempDir other;
    // A second phone makes the choice ambiguous. `connect` fails with the same code for two
    // devices as for none, as the next block shows.
    auto& second = simulator.add_device(sim::DeviceKind::orvane, "ORV0002", other.path());
    Adb two{fs::path(sim::ADB_PROGRAM)};
    EXPECT_EQ(test::code_of<AdbFailure>([&] { two.connect(); }), AdbFailure::connect);

    phone->detach();
    second.detach();
    Adb none{fs::path(sim::ADB_PROGRAM)};
    EXPECT_EQ(test::code_of<AdbFailure>([&] { none.connect(); }), AdbFailure::connect);
    // The lookup on its own has a code of its own. It gives `several_devices` for zero devices as
    // well, so the code means "not exactly one".
    EXPECT_EQ(test::code_of<AdbFailure>([&] { none.usb_transport_id(); }), AdbFailure::several_devices);

    // The pinned bridge never reaches a device plugged in again under a new transport.
    phone->attach();
    EXPECT_TRUE(test::fails_with([&] { adb->run({"get-serialno"}); }, AdbFailure::communication));
}

TEST_F(ClipImport, PackageChoice) {
    auto adb = connected();
    EXPECT_EQ(orvane::package(*adb), PACKAGE);
    // Several installed names leave the choice open, so a call without a name must fail instead of
    // picking one. Naming either the plain or the debug package settles it.
    phone->set_packages({"io.kestrova.orvane.debug", "io.kestrova.orvane", "io.kestrova.orvane.tools"});
    EXPECT_TRUE(test::fails_with([&] { orvane::package(*adb); }, orvane::DeviceFailure::package));
    EXPECT_EQ(orvane::package(*adb, "io.kestrova.orvane"), "io.kestrova.orvane");
    EXPECT_EQ(orvane::package(*adb, "io.kestrova.orvane.debug"), "io.kestrova.orvane.debug");
    // This name merely starts with an accepted one. A comparison by prefix would take it for the
    // debug package.
    phone->set_packages({"io.kestrova.orvane.debugger"});
    EXPECT_TRUE(test::fails_with([&] { orvane::package(*adb); }, orvane::DeviceFailure::package));
}

TEST_F(ClipImport, CompletenessAndListing) {
    sim::write_orvane_recording(recordings, {.created_at = "2026-09-10T18:58:32.079Z",
                                             .auxiliary_files = {"camera_index.bin"}});
    sim::write_orvane_recording(recordings, {.created_at = "2026-09-10T18:59:32.079Z", .form = sim::OrvaneForm::partial});
    sim::write_orvane_recording(recordings, {.created_at = "2026-09-10T19:00:32.079Z", .form = sim::OrvaneForm::failure});
    sim::write_orvane_recording(recordings,
                                {.created_at = "2026-09-10T19:01:32.079Z", .form = sim::OrvaneForm::empty_payload});
    // Listing goes by the form of the folder name, completeness by the content. So the three
    // unfinished recordings below are listed with the good one, while this folder is not.
    fs::create_directory(recordings / "not-a-recording");
    auto adb = connected();
    auto names = orvane::clip_names(*adb, ROOT);
    // An assertion that ends the test, because the lines below index all four names.
    ASSERT_EQ(names, (std::vector<std::string>{"rec-20260910T185832.079Z", "rec-20260910T185932.079Z",
                                               "rec-20260910T190032.079Z", "rec-20260910T190132.079Z"}));
    EXPECT_TRUE(orvane::complete(*adb, ROOT + "/" + names[0]));
    EXPECT_FALSE(orvane::complete(*adb, ROOT + "/" + names[1]));
    EXPECT_FALSE(orvane::complete(*adb, ROOT + "/" + names[2]));
    EXPECT_FALSE(orvane::complete(*adb, ROOT + "/" + names[3]));
    // A recording that is not there is incomplete, not an error. In the same way a recordings
    // folder that does not exist gives an empty list in the next check.
    EXPECT_FALSE(orvane::complete(*adb, ROOT + "/rec-20260101T000000.000Z"));
    EXPECT_TRUE(orvane::clip_names(*adb, "/sdcard/Android/data/io.kestrova.orvane.debug/files/recordings").empty());

    std::vector<std::string> log;
    // An unfinished recording is an outcome, not a failure: the call returns normally, logs one
    // line for the user and creates no folder.
    EXPECT_EQ(import(*adb, names[1], &log), ClipResult::incomplete);
    EXPECT_EQ(log, std::vector<std::string>{"端末で録画の保存が完了していないため、この録画は取り込みませんでした。"});
    EXPECT_TRUE(test::names_in(output).empty());
}

TEST_F(ClipImport, ImportsVerifiedCopyThenFindsItExisting) {
    fs::path clip = sim::write_orvane_recording(recordings);
    const std::string name = clip.filename().string();
    auto adb = connected();
    std::vector<std::string> log;
    std::vector<ClipProgress> events;
    ASSERT_EQ(import(*adb, name, &log, &events), ClipResult::imported);

    // Read after the import, since it is the import that puts `unit_id` and `site_id` into the
    // phone's metadata.
    Json metadata = device_metadata(name);
    const std::string unit_id = metadata["unit_id"];
    EXPECT_TRUE(full_match(UNIT_ID(), unit_id));
    // The fixed part is "unit_" (5 characters), "local_" (6), the recording's time without its dot
    // (19) and an underscore, 31 in all. What follows differs from one import to the next, so it
    // is left to the pattern check above.
    EXPECT_EQ(unit_id.substr(0, 31), "unit_local_20260910T185832079Z_");
    EXPECT_EQ(metadata["site_id"], "local");
    fs::path destination = output / unit_id;
    // metadata.json is compared as well. Its PC copy equals the phone's file with the identity in
    // it, so the copy has to be made after the identity is written.
    for (auto file : orvane::FILES)
        EXPECT_EQ(test::read_file(destination / std::string(file)), test::read_file(clip / std::string(file))) << file;
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});

    // Ends the test on a short log, since the lines below index up to entry 6. Entries 1 to 4 are
    // the four files, one line each.
    ASSERT_GE(log.size(), 7u);
    EXPECT_EQ(log[0].rfind("録画を取り込んでいます…（0.00 GB）", 0), 0u) << log[0];
    EXPECT_EQ(log[1], "録画データをコピーしています…（1/4）");
    EXPECT_EQ(log[4], "録画データをコピーしています…（4/4）");
    EXPECT_EQ(log[5], "端末の録画と、PCにコピーしたデータが一致するか確認しています…");
    EXPECT_EQ(log[6], "録画をPCに保存しました。");
    std::vector<ClipState> states;
    for (const auto& e : events) states.push_back(e.state);
    EXPECT_EQ(states, (std::vector<ClipState>{ClipState::discovering, ClipState::importing, ClipState::verifying,
                                              ClipState::ready}));
    EXPECT_EQ(events.back().path, destination);

    // Second time: the existing folder is verified against the device, nothing is copied.
    phone->clear_commands();
    log.clear();
    EXPECT_EQ(import(*adb, name, &log), ClipResult::existing);
    EXPECT_EQ(log, std::vector<std::string>{"取り込み済みの録画を確認しています…"});
    for (const auto& c : phone->commands()) EXPECT_NE(c.kind, sim::CommandKind::pull);
    EXPECT_EQ(device_metadata(name)["unit_id"], unit_id);  // never replaced
}

TEST_F(ClipImport, ExistingDestinationThatDiffersIsLeftUntouched) {
    fs::path clip = sim::write_orvane_recording(recordings);
    const std::string name = clip.filename().string();
    auto adb = connected();
    ASSERT_EQ(import(*adb, name), ClipResult::imported);
    fs::path destination = output / device_metadata(name)["unit_id"].get<std::string>();
    // The edit leaves a folder that exists but no longer equals the phone's recording. The import
    // must name the differing file and neither repair nor replace it, since the change may be the
    // user's.
    test::write_file(destination / "imu.jsonl", "edited on the PC\n");
    EXPECT_TRUE(test::fails_with([&] { import(*adb, name); }, test::ExpectedFailure(RecordingFailure::mismatch, {"imu.jsonl"})));
    EXPECT_EQ(test::read_file(destination / "imu.jsonl"), "edited on the PC\n");

    // A dangling link in the destination's place counts as existing and is never replaced.
    fs::remove_all(destination);
    // A plain existence check follows the link, finds no target and would report the place as
    // free. The import has to look at the link itself; had it written through the link, pc/nowhere
    // would exist afterwards.
    fs::create_symlink(pc / "nowhere", destination);
    EXPECT_TRUE(test::fails_with([&] { import(*adb, name); }, RecordingFailure::folder));
    EXPECT_TRUE(platform::is_link(destination));
    EXPECT_FALSE(fs::exists(pc / "nowhere"));
}

TEST_F(ClipImport, ChangeOnTheDeviceDuringTheCopyLeavesNoFolder) {
    fs::path clip = sim::write_orvane_recording(recordings);
    const std::string name = clip.filename().string();
    auto adb = connected();
    // The app appends to the sensor log after it was copied but before it is hashed.
    phone->set_before_command([&](const sim::DeviceCommand& c) {
        // The device's hash command marks the point after the copy and before the comparison.
        // Appending here leaves the PC with the shorter file and the phone with the longer one.
        // The hook runs before the command does, so the device hashes the changed file.
        if (c.kind == sim::CommandKind::shell && c.text.find("sha256sum") != std::string::npos) {
            std::ofstream(clip / "imu.jsonl", std::ios::app) << "{\"late\":true}\n";
        }
    });
    EXPECT_TRUE(test::fails_with([&] { import(*adb, name); }, test::ExpectedFailure(RecordingFailure::mismatch, {"imu.jsonl"})));
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});

    // A .partial file that appears after the copy: the device says the recording changed.
    phone->set_before_command([&](const sim::DeviceCommand& c) {
        if (c.kind == sim::CommandKind::shell && c.text.find("sha256sum") != std::string::npos)
            test::write_file(clip / "rgb.mp4.partial", "x");
    });
    EXPECT_TRUE(test::fails_with([&] { import(*adb, name); }, ClipImportFailure::changed));
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
}

// The PC hashes its copy while the device hashes the original; what is reported, and in
// which order, stays that of checking one after the other.
TEST_F(ClipImport, HashingOnBothSidesAtOnceKeepsTheOrderOfFailures) {
    const test::ExpectedFailure COMMUNICATION = AdbFailure::communication;
    auto append = [](const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app) << text; };
    // Same size, other bytes: only the digest tells.
    auto rewrite_start = [](const fs::path& file) {
        // Opening for both reading and writing keeps the content, where a plain output stream
        // would truncate it. Nine bytes are overwritten in place and the size stays the same.
        std::fstream(file, std::ios::in | std::ios::out | std::ios::binary).write("REWRITTEN", 9);
    };
    // The hook calls `before_device_hash` when the phone is asked for its digests. `device_fails`
    // makes that same command fail afterwards, so one case can have both a differing copy and a
    // device error.
    struct Case {
        const char* what;
        std::function<void(const fs::path& clip)> before_device_hash;
        bool device_fails;
        test::ExpectedFailure expected;
    };
    const std::vector<Case> cases = {
        {"the device's check fails while the PC hashes a copy that differs too",
         [&](const fs::path& clip) { append(clip / "imu.jsonl", "{\"late\":true}\n"); }, true, COMMUNICATION},
        {"a file that grew on the device after its copy",
         [&](const fs::path& clip) { append(clip / "imu.jsonl", "{\"late\":true}\n"); }, false,
         {RecordingFailure::mismatch, {"imu.jsonl"}}},
        {"a digest mismatch named before a later file's size mismatch, in list order",
         [&](const fs::path& clip) {
             // The sensor log differs in size, which can be told without hashing, and the video
             // differs only in its digest. rgb.mp4 comes first in the list, so it must be the one
             // reported, although the other difference is cheaper to find.
             append(clip / "imu.jsonl", "{\"late\":true}\n");
             rewrite_start(clip / "rgb.mp4");
         },
         false, {RecordingFailure::mismatch, {"rgb.mp4"}}},
        {"metadata changed on the device: its digest, not the later metadata comparison",
         [&](const fs::path& clip) { append(clip / "metadata.json", " "); }, false,
         {RecordingFailure::mismatch, {"metadata.json"}}},
    };
    auto adb = connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Large enough that the PC is still hashing when the device answers.
        const fs::path clip = large_recording(48);
        const std::string name = clip.filename().string();
        phone->set_before_command([&](const sim::DeviceCommand& command) {
            if (command.kind == sim::CommandKind::shell && command.text.find(" sha256sum ") != std::string::npos) c.before_device_hash(clip);
        });
        // The pattern is met by the hash command alone, so the copy itself still succeeds and the
        // failure arrives while the PC is hashing.
        if (c.device_fails)
            phone->add_fault({.kind = sim::CommandKind::shell, .pattern = "&& sha256sum ", .action = sim::FaultAction::fail});
        EXPECT_TRUE(test::fails_with([&] { import(*adb, name); }, c.expected));
        EXPECT_TRUE(test::names_in(output).empty());
        EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
        // The hook holds references to this round's `c` and `clip`, so it is taken off before they
        // go out of scope and before the next round sends any command.
        phone->set_before_command({});
        fs::remove_all(clip);
    }

    // A cancel while both sides hash ends the import as a cancel, with nothing left behind.
    const fs::path clip = large_recording(48);
    CancelEvent cancel;
    // The bridge used above was built without an event and cannot be cancelled, so this part needs
    // a new one.
    auto cancellable = connected(&cancel);
    // Setting the event from inside the hash command fixes the moment: the copy is complete, and
    // both sides have their hashing still ahead or under way.
    phone->set_before_command([&](const sim::DeviceCommand& command) {
        if (command.kind == sim::CommandKind::shell && command.text.find(" sha256sum ") != std::string::npos) cancel.set();
    });
    EXPECT_THROW(import(*cancellable, clip.filename().string()), ImportCancelled);
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
}

TEST_F(ClipImport, EnsureUnitIdWritesOnlyWhenNeeded) {
    const std::string own = "unit_local_20260910T185832079Z_ABCDEFGH";
    // Three starting points: `a` has both ids and needs no write, `b` lacks only the site id, and
    // `c` carries the unit id of another site.
    fs::path a = sim::write_orvane_recording(
        recordings, {.created_at = "2026-09-10T18:58:32.079Z", .extra_metadata = {{"unit_id", own}, {"site_id", "local"}}});
    fs::path b = sim::write_orvane_recording(recordings,
                                             {.created_at = "2026-09-10T18:59:32.079Z", .extra_metadata = {{"unit_id", own}}});
    fs::path c = sim::write_orvane_recording(
        recordings, {.created_at = "2026-09-10T19:00:32.079Z",
                     .extra_metadata = {{"unit_id", "unit_other_20260910T185832079Z_ABCDEFGH"}}});
    auto adb = connected();

    phone->clear_commands();
    std::string before = test::read_file(a / "metadata.json");
    EXPECT_EQ(orvane::ensure_unit_id(*adb, ROOT + "/" + a.filename().string(), "local")["unit_id"], own);
    EXPECT_EQ(test::read_file(a / "metadata.json"), before);
    // Equal text alone could also come from writing the same content again. The command record
    // shows that nothing was sent.
    for (const auto& command : phone->commands()) EXPECT_NE(command.kind, sim::CommandKind::push);

    Json rewritten = orvane::ensure_unit_id(*adb, ROOT + "/" + b.filename().string(), "local");
    EXPECT_EQ(rewritten["unit_id"], own);
    // In a sorted object `unit_id` would come after `site_id`. Finding `site_id` last shows that
    // members keep their order and new ones go to the end.
    EXPECT_EQ(std::prev(rewritten.end()).key(), "site_id");  // appended at the end
    // The phone's file is exactly the returned object in its indented form plus a line feed, so
    // the caller can go on with the returned object without reading the file again.
    EXPECT_EQ(test::read_file(b / "metadata.json"), json_text::pretty(rewritten) + "\n");
    EXPECT_FALSE(fs::exists(b / "metadata.json.kestrova-partial"));

    before = test::read_file(c / "metadata.json");
    EXPECT_TRUE(test::fails_with([&] { orvane::ensure_unit_id(*adb, ROOT + "/" + c.filename().string(), "local"); },
                                 orvane::DeviceFailure::other_site));
    EXPECT_EQ(test::read_file(c / "metadata.json"), before);
}

TEST_F(ClipImport, MetadataThatCannotBeCarriedExactlyIsRefusedBeforeAnythingIsWritten) {
    const std::string own = "unit_local_20260910T185832079Z_ABCDEFGH";
    // Each case puts its own metadata text on the phone. A refusal must come before any push,
    // leaving that text byte for byte as it was.
    struct Case {
        std::string label, site_id;
        std::function<std::string(const fs::path&)> metadata;  // the device's text
        std::optional<test::ExpectedFailure> failure;           // absent when it is imported
    };
    // Builds a text of exactly `size` bytes by filling the "pad" string. A text of 1,000 bytes and
    // a target of 1,048,577 need 1,047,577 fill characters. The target must be at least the
    // unpadded length, as the subtraction is unsigned. The returned function keeps its own copies
    // because it runs after this call has ended.
    auto padded_to = [](std::size_t size, const std::string& members) {
        return [size, members](const fs::path& clip) {
            std::string text = with_members(clip, members + ",\n  \"pad\": \"\"");
            // The last four bytes are the closing quote, a line feed, the brace and a line feed,
            // so four back from the end is just inside the quotes.
            text.insert(text.size() - 4, std::string(size - text.size(), 'x'));  // inside the quotes of "pad"
            return text;
        };
    };
    const std::string identity = "\"unit_id\": \"" + own + "\",\n  \"site_id\": \"local\"";
    for (const auto& c : std::vector<Case>{
             // Beyond 64 bits nlohmann reads a float, which would be written back as 1.2345678901234568e+29.
             {"integer beyond 64 bits", "local",
              [](const fs::path& clip) { return with_members(clip, "\"count\": 123456789012345678901234567890"); },
              DEVICE_METADATA},
             {"nesting 50,000 deep", "local",
              [](const fs::path& clip) {
                  // The brackets balance, so this is valid JSON. It is refused for its depth,
                  // which code that walks a value recursively would pay for in stack.
                  return with_members(clip, "\"deep\": " + std::string(50000, '[') + std::string(50000, ']'));
              },
              DEVICE_METADATA},
             {"file one byte over 1 MiB", "local", padded_to(METADATA_LIMIT + 1, "\"note\": 1"), METADATA_UNREADABLE},
             {"file of 20 MB", "local", padded_to(20'000'000, "\"note\": 1"), METADATA_UNREADABLE},
             // Fits as read, but not in the indented form the identity write gives it.
             {"written form over 1 MiB", "local",
              [](const fs::path& clip) {
                  // As read, 200,001 numbers with their commas take about 400 KB, well under the
                  // limit. Given a line each with four spaces in front, a number takes 7 bytes
                  // instead of 2, about 1.4 million in all. The limit must therefore hold for the
                  // text to be written too, and be checked before it is sent.
                  std::string counts = "1";
                  for (int i = 0; i < 200000; ++i) counts += ",1";
                  return with_members(clip, "\"counts\": [" + counts + "]");
              },
              METADATA_UNREADABLE},
             // Site "local" must not take site "local_x"'s recording, nor rewrite its site id.
             {"another site sharing the prefix", "local",
              [](const fs::path& clip) {
                  return with_members(clip, "\"unit_id\": \"unit_local_x_20260910T185832079Z_ABCDEFGH\",\n  "
                                            "\"site_id\": \"local_x\"");
              },
              OTHER_SITE},
             // Exactly 1 MiB with its identity in place: nothing to write, and the copy passes the same rule.
             {"exactly 1 MiB, identity in place", "local", padded_to(METADATA_LIMIT, identity), std::nullopt},
         }) {
        SCOPED_TRACE(c.label);
        // Every case uses the default creation time and so the same folder name; starting from an
        // empty folder keeps one case's files out of the next.
        fs::remove_all(recordings);
        fs::path clip = sim::write_orvane_recording(recordings);
        const std::string text = c.metadata(clip);
        test::write_file(clip / "metadata.json", text);
        const std::string name = clip.filename().string();
        auto adb = connected();
        // Cleared after connecting, so that `pushed_anything` judges the commands of this import
        // alone.
        phone->clear_commands();
        {
            auto lock = import_lock(staging);
            // Called directly because the fixture's helper has a fixed site id. An absent expected
            // failure means that the call must return without throwing.
            EXPECT_TRUE(test::fails_with([&] { import_clip(*adb, ROOT, name, output, staging, c.site_id); }, c.failure));
        }
        EXPECT_EQ(test::read_file(clip / "metadata.json"), text);  // the device file as it was
        EXPECT_FALSE(fs::exists(clip / "metadata.json.kestrova-partial"));
        EXPECT_FALSE(pushed_anything(*phone));
        EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
        // The successful case appears under the id already in its metadata: an identity that is in
        // place is used as it stands, with no new one made.
        EXPECT_EQ(test::names_in(output), !c.failure ? std::vector<std::string>{own} : std::vector<std::string>{});
        for (const auto& unit : test::names_in(output)) fs::remove_all(output / unit);
    }
}

TEST_F(ClipImport, RootOrAFolderAboveItThatIsALinkIsRefused) {
    // The link points at a folder outside the app's storage that holds a recording; following
    // it would write the unit id there.
    const fs::path package_dir = storage.path() / "Android/data" / PACKAGE;
    // For the "files" case the link Android/data/<package>/files leads to Elsewhere, so the
    // recording lies in Elsewhere/recordings. `below_target` is that remainder, and it makes the
    // recording reachable under the usual path if the link is followed.
    struct Case {
        std::string label;
        fs::path link;            // in the device's storage
        std::string below_target;  // what the recordings folder is below the link's target
    };
    // Without the newer shell protocol a command's exit status does not reach the PC, so the
    // refusal must also show when there is no status to go by.
    for (bool shell_v2 : {true, false}) {
        for (const auto& c : std::vector<Case>{
                 {"recordings", package_dir / "files/recordings", ""},
                 {"files", package_dir / "files", "recordings"},
                 {"package folder", package_dir, "files/recordings"},
             }) {
            SCOPED_TRACE(c.label + (shell_v2 ? "" : ", exit statuses lost"));
            // Removing a tree deletes a link in it but not what the link leads to, so the target
            // needs a removal of its own.
            fs::remove_all(storage.path() / "Android");
            fs::remove_all(storage.path() / "Elsewhere");
            const fs::path elsewhere = storage.path() / "Elsewhere" / c.below_target;
            const fs::path clip = sim::write_orvane_recording(elsewhere);
            const std::string before = test::read_file(clip / "metadata.json");
            // Only the folders above the link are made. The link's own place has to stay free, or
            // creating it would fail.
            fs::create_directories(c.link.parent_path());
            // Relative, so it leads to the same folder on the device and in the simulator's storage.
            fs::create_directory_symlink(fs::relative(storage.path() / "Elsewhere", c.link.parent_path()), c.link);
            phone->set_shell_v2(shell_v2);
            auto r = test::run_process({PROGRAM, "--cli", "--output", output.string(), "--adb", sim::ADB_PROGRAM});
            EXPECT_EQ(r.exit_code, 1) << r.output;
            EXPECT_EQ(r.output, sentence(AdbFailure::communication) + "\n");
            EXPECT_EQ(test::read_file(clip / "metadata.json"), before);
            // Just the recording's four files: no temporary file was written through the link
            // either.
            EXPECT_EQ(test::names_in(clip).size(), 4u);
            EXPECT_TRUE(test::names_in(output).empty());
        }
    }
}

TEST_F(ClipImport, ACutAnswerIsACommunicationFailureNeverAnEmptyOrShortOne) {
    sim::write_orvane_recordings(recordings, 3);
    // The heading shown when one recording fails. A cut while handling a recording is counted
    // against that recording and the run goes on; a cut before that ends the run with the bare
    // sentence. The cases below are told apart by this text.
    const std::string failed_clip = std::string("録画を取り込めませんでした。\n") + sentence(AdbFailure::communication);
    struct Case {
        std::string label;
        sim::Fault fault;
        std::string expected;  // in the output
    };
    // The 29.0.6 client exits 0 whenever the stream ends before its exit status.
    const std::string listing = "then :; else";  // the listing of recordings
    // Where `after_bytes` is set, part of the answer arrives before the stream ends. A name such
    // as rec-20260910T185832.079Z takes 25 bytes with its line feed, so 30 bytes give one whole
    // name and the start of another, which must not pass for a list of one recording.
    for (const auto& c : std::vector<Case>{
             {"listing cut after the first name",
              {.kind = sim::CommandKind::shell, .pattern = listing, .action = sim::FaultAction::cut, .after_bytes = 30},
              sentence(AdbFailure::communication) + "\n"},
             {"listing cut before its first byte",
              {.kind = sim::CommandKind::shell, .pattern = listing, .action = sim::FaultAction::disconnect},
              sentence(AdbFailure::communication) + "\n"},
             {"completeness check cut",
              {.kind = sim::CommandKind::shell, .pattern = "then echo complete", .action = sim::FaultAction::disconnect},
              failed_clip},
             {"recording listing cut",
              {.kind = sim::CommandKind::shell, .pattern = R"(then ls -1 \S*/rec-)", .action = sim::FaultAction::cut,
               .after_bytes = 8},
              failed_clip},
             {"sizes cut",
              {.kind = sim::CommandKind::shell, .pattern = "stat -c %s \\S*rgb", .action = sim::FaultAction::cut,
               .after_bytes = 3},
              failed_clip},
             {"package listing cut",
              {.kind = sim::CommandKind::shell, .pattern = "pm list packages", .action = sim::FaultAction::disconnect},
              sentence(AdbFailure::communication) + "\n"},
         }) {
        SCOPED_TRACE(c.label);
        phone->clear_faults();
        phone->add_fault(c.fault);
        auto r = test::run_process({PROGRAM, "--cli", "--output", output.string(), "--adb", sim::ADB_PROGRAM});
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
        // The fault has been used up, so its pattern did match a command and the failure seen is
        // the one this case is about.
        EXPECT_EQ(phone->pending_faults(), 0u);
        if (c.expected == failed_clip) {
            EXPECT_NE(r.output.find("未確定 0件 / エラー 1件"), std::string::npos) << r.output;
        } else {
            EXPECT_EQ(r.output, c.expected);
        }
        // The recordings the fault did not hit were imported; they are removed so that the next
        // case does not find them as existing.
        for (const auto& unit : test::names_in(output)) fs::remove_all(output / unit);
    }
}

TEST_F(ClipImport, StagingRecoveryRemovesOnlyLeftovers) {
    fs::create_directory(staging / "rec-20260910T185832.079Z-abcdefgh");
    test::write_file(staging / "rec-20260910T185832.079Z-abcdefgh/rgb.mp4", "half");
    // The second name form that recovery removes: a different prefix and time format, again with
    // eight characters at the end, underscores allowed.
    fs::create_directory(staging / "e2-20260910_185832-a_b_c_d_");
    fs::create_directory(staging / "rec-20260910T185832.079Z-ABCDEFGH");  // not our name form
    fs::create_directory(staging / "keep-me");
    fs::create_directory(pc / "target");
    // The name fits the form of a leftover, but the entry is a link. Recovery must neither remove
    // it nor delete what it leads to.
    fs::create_directory_symlink(pc / "target", staging / "rec-20260910T185832.079Z-linklink");
    test::write_file(staging / "import.lock", "");
    recover_staging(staging);
    EXPECT_EQ(test::names_in(staging), (std::vector<std::string>{"import.lock", "keep-me", "rec-20260910T185832.079Z-ABCDEFGH",
                                                          "rec-20260910T185832.079Z-linklink"}));
    EXPECT_TRUE(fs::exists(pc / "target"));
}

TEST_F(ClipImport, HungCommandIsKilledAtItsTimeOut) {
    auto adb = connected();
    // The pattern is anchored at both ends, so "echo fine" further down is not caught by it.
    phone->add_fault({.kind = sim::CommandKind::shell, .pattern = "^echo hang$", .action = sim::FaultAction::hang});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test::code_of<AdbFailure>([&] { adb->shell("echo hang", 1s); }), AdbFailure::timed_out);
    // Ten times the time-out leaves room for a slow machine while still showing that the call did
    // not wait for the command to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    phone->release_hangs();
    // The bridge must remain usable after a command was killed: a time-out ends that one call, not
    // the connection.
    EXPECT_EQ(adb->shell("echo fine"), "fine");
    // A shell command's exit status is adb's: a failing guard fails the call.
    EXPECT_TRUE(test::fails_with([&] { adb->shell("exit 3"); }, AdbFailure::communication));
}

TEST_F(ClipImport, InvalidUtf8FromTheDevice) {
    sim::write_orvane_recording(recordings);
    // Neither byte can occur in UTF-8. The name is not that of a recording, yet the whole listing
    // fails: the answer is checked before names are picked from it, so nothing is skipped
    // silently.
    test::write_file(recordings / "\xff\xfe", "x");
    auto adb = connected();
    EXPECT_TRUE(test::fails_with([&] { orvane::clip_names(*adb, ROOT); }, AdbFailure::not_utf8));
}

TEST_F(ClipImport, CancelDuringAPullEndsPromptlyAndLeavesNoCopy) {
    std::atomic<bool> pulling{false};
    const fs::path clip = slow_recording(pulling);
    CancelEvent cancel;
    auto adb = connected(&cancel);
    // A plain variable shared by two threads. The canceller writes it before setting the event,
    // and this thread reads it only after `join`, which orders the two.
    std::chrono::steady_clock::time_point cancelled_at;
    // Lets the canceller go if the import ends before any pull; without it `join` would have to
    // sit out the whole wait.
    std::atomic<bool> ended{false};
    std::thread canceller([&] {
        if (!test::wait_for([&] { return pulling || ended; }) || ended) return;
        // Gives the transfer time to get going: at 256 KiB a second about 77 KB have been sent by
        // then, so the cancel meets a running pull and not its start.
        std::this_thread::sleep_for(300ms);
        cancelled_at = std::chrono::steady_clock::now();
        cancel.set();
    });
    EXPECT_THROW(import(*adb, clip.filename().string()), ImportCancelled);
    auto ended_at = std::chrono::steady_clock::now();
    ended = true;
    canceller.join();
    // Has to come before the time comparison: without a pull the cancel time was not set and the
    // difference would mean nothing.
    ASSERT_TRUE(pulling) << "the pull never started";
    // Ends within one wait slice plus the time adb needs to stop; the pull would take 30 s.
    EXPECT_LT(ended_at - cancelled_at, 1500ms);
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
}

TEST_F(ClipImport, SecondImporterFailsAtOnce) {
    sim::write_orvane_recording(recordings);
    // The lock is held by this same process, so it has to exclude a second holder inside one
    // process too, not just another program.
    auto held = import_lock(staging);
    ImportOptions options;
    options.output = output;
    options.adb_path = fs::path(sim::ADB_PROGRAM);
    options.log = [](const std::string&) {};
    EXPECT_TRUE(test::fails_with([&] { import_recordings(options); }, StagingFailure::busy));
    EXPECT_TRUE(test::names_in(output).empty());
}

TEST_F(ClipImport, CommandLineCountsEachOutcome) {
    auto clips = sim::write_orvane_recordings(recordings, 3);
    sim::write_orvane_recording(recordings, {.created_at = "2026-09-10T20:00:00.000Z", .form = sim::OrvaneForm::partial});
    // The third recording's video cannot be read by the device.
    phone->add_fault({.kind = sim::CommandKind::pull,
                      .pattern = clips[2].filename().string() + "/rgb\\.mp4$",
                      .action = sim::FaultAction::fail});
    auto r = test::run_process({PROGRAM, "--cli", "--output", output.string(), "--adb", sim::ADB_PROGRAM});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find("新規 2件 / 取り込み済み 0件 / 未確定 1件 / エラー 1件\n保存先: " + output.string() +
                            "\n端末の録画は保持しています。\n録画フォルダを Google Drive のアップロード先へドラッグ＆ドロップしてください。\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("録画を取り込めませんでした。\n" + sentence(AdbFailure::communication)), std::string::npos) << r.output;
    EXPECT_EQ(test::names_in(output).size(), 2u);

    // Run again: the two are found existing, the failed one is imported now.
    auto again = test::run_process({PROGRAM, "--cli", "--output", output.string(), "--adb", sim::ADB_PROGRAM});
    // The unfinished recording is still counted, yet the exit code is 0: only errors make the run
    // fail.
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_NE(again.output.find("新規 1件 / 取り込み済み 2件 / 未確定 1件 / エラー 0件"), std::string::npos) << again.output;

    // A name of the wrong form is refused with its own sentence. The next call has a well-formed
    // name that is not on the phone, and its sentence repeats the name.
    auto bad_clip = test::run_process(
        {PROGRAM, "--cli", "--output", output.string(), "--adb", sim::ADB_PROGRAM, "--clip", "rec-2026"});
    EXPECT_EQ(bad_clip.exit_code, 1);
    EXPECT_EQ(bad_clip.output, sentence(ClipImportFailure::bad_clip) + "\n");
    auto missing_clip = test::run_process({PROGRAM, "--cli", "--output", output.string(), "--adb", sim::ADB_PROGRAM,
                                           "--clip", "rec-20200101T000000.000Z"});
    EXPECT_EQ(missing_clip.output, sentence(ClipImportFailure::clip_missing, {"rec-20200101T000000.000Z"}) + "\n");
}

// `--open` with a file manager that fails: the import stands, the sentence says the folder was not
// shown (CliFailure::open_failed, the command line's one code).
TEST_F(ClipImport, CommandLineSaysWhenTheFolderCannotBeOpened) {
    sim::write_orvane_recording(recordings);
    test::TempDir tools;
    test::write_file(tools / "xdg-open", "#!/bin/sh\nexit 3\n");
    // The search along PATH takes only files that can be executed, so without this the script
    // would be passed over.
    fs::permissions(tools / "xdg-open", fs::perms::owner_all);
    // The script's folder goes first, so it is found ahead of an installed xdg-open. The rest of
    // PATH is kept for the other programs the import needs.
    const test::ScopedEnv path("PATH", tools.path().string() + ":" + platform::environment("PATH"));
    auto r = test::run_process({PROGRAM, "--cli", "--output", output.string(), "--adb", sim::ADB_PROGRAM, "--open"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(r.output.ends_with("ドラッグ＆ドロップしてください。\n保存先のフォルダを開けませんでした。\n")) << r.output;
    // Exit code 1 here does not mean that the import failed: the recording is in place, and only
    // showing the folder went wrong.
    EXPECT_EQ(test::names_in(output).size(), 1u);
}

TEST_F(ClipImport, OutputThroughALinkIsRefused) {
    sim::write_orvane_recording(recordings);
    fs::create_directory(pc / "real");
    // The link is a folder above the output, not the output folder itself, so a check of the last
    // path component alone would miss it.
    fs::create_directory_symlink(pc / "real", pc / "via-link");
    auto r = test::run_process(
        {PROGRAM, "--cli", "--output", (pc / "via-link/Orvane").string(), "--adb", sim::ADB_PROGRAM});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "このPCの保存先を利用できません。管理者に保存場所を確認してもらってください。\n");
    EXPECT_TRUE(test::names_in(pc / "real").empty());
}

TEST_F(ClipImport, AnOutputFolderThatCannotBeUsedEndsInASentence) {
    sim::write_orvane_recording(recordings);
    test::write_file(pc / "a-file", "x");
    const std::string refusal = sentence(RecordingFailure::storage_place) + "\n";
    struct Case {
        std::string label;
        std::vector<std::string> argv;
    };
    // `--output` is last, so that the text under test, even an empty one, follows it as its value.
    const std::vector<std::string> cli = {"--cli", "--adb", sim::ADB_PROGRAM, "--output"};
    auto command = [&](const std::string& output_text) {
        std::vector<std::string> argv{PROGRAM};
        argv.insert(argv.end(), cli.begin(), cli.end());
        argv.push_back(output_text);
        return argv;
    };
    // The working folder is removed under the program before it starts.
    std::vector<std::string> gone{"/bin/sh", "-c", "mkdir \"$1\" && cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"",
                                  "sh", (pc / "gone").string()};
    // The shell makes the folder, enters it, removes it, drops that argument and replaces itself
    // with the program. The program thus starts in a folder that no longer exists, and the
    // relative name "Orvane" cannot be resolved against it.
    for (const auto& item : command("Orvane")) gone.push_back(item);
    for (const auto& c : std::vector<Case>{
             {"empty", command("")},
             {"relative, no working folder", gone},
             {"a file on the way", command((pc / "a-file/Orvane").string())},
         }) {
        SCOPED_TRACE(c.label);
        auto r = test::run_process(c.argv);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output, refusal);  // no operating-system text
    }
    // The two folders come from the fixture and a-file from this test. Nothing was added by the
    // refused runs, and the shell's folder is gone again.
    EXPECT_EQ(test::names_in(pc.path()), (std::vector<std::string>{".Orvane-importing", "Orvane", "a-file"}));
    EXPECT_EQ(test::names_in(output), std::vector<std::string>{});
}

TEST_F(ClipImport, InterruptCleansStagingAndReleasesTheLock) {
    std::atomic<bool> pulling{false};
    slow_recording(pulling);
    // A process group of its own, like a terminal's foreground job.
    test::ChildProcess cli({PROGRAM, "--cli", "--output", output.string(), "--adb", sim::ADB_PROGRAM},
                           {.own_process_group = true});
    // Waits at most 10 seconds, 1000 steps of 10 ms, and the assertion after it ends the test if
    // no pull began.
    for (int i = 0; i < 1000 && !pulling; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pulling);
    std::this_thread::sleep_for(200ms);
    cli.signal(SIGINT);  // Ctrl+C reaches the whole foreground group, adb included
    const test::ChildExit ended = cli.finish(30s);
    const std::string& text = cli.output();
    // 130 is the shell convention for an end by SIGINT: 128 plus the signal's number, 2.
    EXPECT_EQ(ended.exit_code, 130) << text;
    EXPECT_NE(text.find("\n処理を中止しました。\n"), std::string::npos) << text;
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
    EXPECT_TRUE(test::names_in(output).empty());
    // Taking the lock here shows that the ended process no longer holds it, although its file is
    // still there. The returned lock is dropped at once.
    EXPECT_NO_THROW(import_lock(staging));
}

namespace {

// The command-line import with standard error, and standard output too when asked, on a
// pseudo-terminal: everything the terminal received, and what standard output received
// when it was a pipe.
struct TerminalRun {
    test::ChildExit exit;
    std::string terminal;
    std::string output;
};

// Runs the program with its error stream on the slave end of a pseudo-terminal while a thread
// collects what arrives at the master end. The order at the end matters: wait for the child, then
// join the reader, which stops when the terminal has been closed, and only then close the master
// and use the text.
TerminalRun run_on_terminal(const std::vector<std::string>& argv, bool output_too) {
    int master = -1, slave = -1;
    winsize size{};
    // A window size must be given, as a new pseudo-terminal has none of its own. 200 columns leave
    // room for a whole status line on one row, which matters because `screen_of` does not model
    // wrapping.
    size.ws_row = 24;
    size.ws_col = 200;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    test::ChildProcess child = test::ChildProcess::fork([&] {
        ::dup2(slave, 2);
        if (output_too) ::dup2(slave, 1);
        ::close(master);
        ::close(slave);
        std::vector<char*> args;
        // execv wants pointers to non-const characters but does not change them. The strings stay
        // in `argv`, which outlives the call, and the null pointer after them ends the list.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        // Reached only when execv fails, since it does not return otherwise; 127 is what a shell
        // reports for a command it could not find.
        return 127;
    });
    ::close(slave);
    // The parent has closed its slave end just before. Were it still open, the read would not fail
    // once the child is gone and the reader would block for good.
    TerminalRun run;
    // Read all along: a full terminal buffer would hold the program up.
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got > 0) run.terminal.append(buffer, static_cast<std::size_t>(got));
            else if (got < 0 && errno == EINTR) continue;
            else break;  // EIO once the program and its children have closed the terminal
        }
    });
    // The reader may still be appending to `terminal` here. Only the separate `exit` member is
    // written, and the text is left alone until after `join`.
    run.exit = child.finish(60s);
    reader.join();
    ::close(master);
    run.output = child.output();
    return run;
}

// The lines a terminal shows after these bytes, as far as carriage return, line feed and
// erase-to-end-of-line go (one cell per character).
std::vector<std::string> screen_of(std::string_view bytes) {
    std::vector<std::string> lines, cells;
    std::size_t column = 0;
    auto end_line = [&] {
        std::string line;
        for (const auto& cell : cells) line += cell;
        lines.push_back(line);
        cells.clear();
        column = 0;
    };
    for (std::size_t i = 0; i < bytes.size();) {
        if (bytes.substr(i, 3) == "\x1b[K") {
            cells.resize(std::min(cells.size(), column));
            i += 3;
        } else if (bytes[i] == '\r') {
            column = 0;
            ++i;
        } else if (bytes[i] == '\n') {
            end_line();
            ++i;
        } else {
            const unsigned char lead = static_cast<unsigned char>(bytes[i]);
            // The first byte of a UTF-8 character tells its length: 0x41 gives 1 and 0xE3, which
            // starts many Japanese characters, gives 3. This relies on valid text, with `i`
            // standing at the start of a character each time.
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            const std::string cell(bytes.substr(i, length));
            if (column < cells.size()) cells[column] = cell;
            else cells.push_back(cell);
            ++column;
            i += length;
        }
    }
    // Text without a final line feed still counts as a line, but a status line that was erased has
    // no cells left and adds nothing.
    if (!cells.empty()) end_line();
    return lines;
}

// Splits in the same way as `screen_of`, so that the two results can be compared: "a\nb" and
// "a\nb\n" both give two lines, with no empty one at the end.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

TEST_F(ClipImport, StatusLineOnATerminalAdvancesAndVanishesLeavingStandardOutputAsItIs) {
    const fs::path clip = large_recording(5);
    // The total shown in the status line, worked out from the real file because the generated
    // video's size adds to the 5 MiB. A GB is 2^30 bytes here.
    char video_gb[32];
    std::snprintf(video_gb, sizeof video_gb, " / %.2f GB（", static_cast<double>(fs::file_size(clip / "rgb.mp4")) / (1 << 30));
    // The pull takes over a second, the device's check more than half a second.
    phone->set_throughput(4 << 20);
    // Sleeping in the hook delays the phone's answer. The PC is done with its own few MiB long
    // before, so the display has to change to waiting for the device.
    const auto hold_device_check = [](const sim::DeviceCommand& c) {
        if (c.kind == sim::CommandKind::shell && c.text.find(" sha256sum ") != std::string::npos) std::this_thread::sleep_for(700ms);
    };
    phone->set_before_command(hold_device_check);
    const std::vector<std::string> argv = {PROGRAM, "--cli", "--output", output.string(), "--adb", sim::ADB_PROGRAM};
    // Checks that the run saved one recording and removes it again. Otherwise the next run would
    // find it as existing and print other lines, and the outputs could not be compared.
    auto published = [&] {
        const auto names = test::names_in(output);
        EXPECT_EQ(names.size(), 1u);
        for (const auto& name : names) fs::remove_all(output / name);
    };

    const TerminalRun live = run_on_terminal(argv, false);
    ASSERT_EQ(live.exit.exit_code, 0) << live.output << live.terminal;
    published();

    // Each frame starts at the line's beginning and erases what an earlier, longer one left.
    std::vector<std::string> frames;
    std::size_t start = 0;
    // A frame runs from a carriage return to the three-byte erase sequence. Cutting at each of
    // these sequences leaves `start` at the end of the text only if nothing but frames was
    // written, which is checked after the loop.
    for (std::size_t end; (end = live.terminal.find("\x1b[K", start)) != std::string::npos; start = end + 3) {
        const std::string frame = live.terminal.substr(start, end - start);
        ASSERT_TRUE(frame.starts_with("\r")) << frame;
        frames.push_back(frame.substr(1));
    }
    EXPECT_EQ(start, live.terminal.size()) << "only frames and clears: " << live.terminal;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), "") << "the line is cleared at the end";
    std::vector<int> percents;
    bool rate = false, device = false;
    const std::string pulling = "rgb.mp4 をコピーしています（1/4）：";
    for (const auto& frame : frames) {
        if (frame.starts_with(pulling)) {
            const auto open = frame.find("GB（");
            ASSERT_NE(open, std::string::npos) << frame;
            // The percentage follows the opening bracket directly, and the conversion stops at the
            // first character that is not a digit. The offset is counted in bytes, as the
            // full-width bracket takes three.
            percents.push_back(std::stoi(frame.substr(open + std::string("GB（").size())));
            if (frame.find(" MB/s、残り約") != std::string::npos) rate = true;
            EXPECT_NE(frame.find(video_gb), std::string::npos) << frame;
        } else if (frame.starts_with("端末での確認を待っています（経過 ")) {
            device = true;
        } else if (!frame.empty()) {
            // The small files pass quickly, but a redraw may still catch one.
            EXPECT_TRUE(frame.find(" をコピーしています（") != std::string::npos && frame.find("/4）：") != std::string::npos)
                << frame;
        }
    }
    ASSERT_GE(percents.size(), 3u);
    // Equal neighbours are allowed, since a redraw can come before the next whole percent. The
    // check below then requires that the number did rise.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_LT(percents.front(), percents.back());
    EXPECT_TRUE(rate) << "throughput and time left once measured";
    EXPECT_TRUE(device) << "the wait for the device's check is shown";

    // Standard error elsewhere: no line at all, and the same standard output to the byte.
    phone->set_throughput(0);
    phone->set_before_command({});
    test::ChildProcess quiet(argv, {.separate_errors = true});
    ASSERT_EQ(quiet.finish(60s).exit_code, 0) << quiet.output() << quiet.errors();
    published();
    EXPECT_EQ(quiet.output(), live.output);
    EXPECT_EQ(quiet.errors(), "");

    // Both streams on one terminal: what stays on screen is exactly standard output's lines,
    // a line printed while the copy of the video was on show included.
    phone->set_throughput(4 << 20);
    phone->set_before_command(hold_device_check);
    const TerminalRun shared = run_on_terminal(argv, true);
    ASSERT_EQ(shared.exit.exit_code, 0) << shared.terminal;
    published();
    EXPECT_NE(shared.terminal.find("rgb.mp4 をコピーしています"), std::string::npos) << "the line was shown";
    // Both runs print the same lines, so the first run's output serves as the expected screen. A
    // frame that was not erased before a line was printed would show up here as leftover text.
    EXPECT_EQ(screen_of(shared.terminal), lines_of(live.output));
}

// Volumes of the test's own mount namespace: a small tmpfs for the output (free space is
// judged there), a read-only staging directory, sparse files of absurd sizes on the device.
class PcVolume : public ClipImport {
protected:
    // Runs once per test suite, not per test. FreeSpace is an alias of this class but a suite name
    // of its own, so the call happens once for each of the two when both run in one process.
    static void SetUpTestSuite() { sim::enter_private_mounts(); }
};

using FreeSpace = PcVolume;

TEST_F(FreeSpace, ExactlyEnoughAndOneByteShort) {
    for (bool enough : {true, false}) {
        test::TempDir volume;
        // 300 MiB hold the reserve of 256 MB and leave some for the recording and the ballast.
        // Output and staging both lie on this volume, so its free space is what the import looks
        // at.
        ASSERT_EQ(::mount("tmpfs", volume.path().c_str(), "tmpfs", 0, "size=300m"), 0);
        fs::path out = volume / "Orvane";
        fs::create_directories(out);
        fs::path stage = staging_directory(out);
        platform::create_private_directory(stage);
        // The first round's recording stays on the phone, so the second needs another time to get
        // a folder of its own.
        fs::path clip = sim::write_orvane_recording(
            recordings, {.created_at = enough ? "2026-09-10T18:58:32.079Z" : "2026-09-10T18:59:32.079Z"});
        auto adb = connected();
        // Just before the sizes are read: shape the total, then fill the volume to the wanted free space.
        phone->set_before_command([&](const sim::DeviceCommand& c) {
            // Matches the command that asks for the sizes. Since the hook finishes before the
            // phone answers, both the sizes and the free space are settled before the import
            // compares them.
            if (c.kind != sim::CommandKind::shell || c.text.find("rgb.mp4 && stat -c %s") == std::string::npos) return;
            std::uint64_t total = 0;
            for (auto f : orvane::FILES) total += fs::file_size(clip / std::string(f));
            std::uint64_t want_residue = enough ? 0 : 1;
            // tmpfs counts room in pages of 4096 bytes, so the wanted free space must be a whole
            // number of pages in both rounds. With a total of 10,000, the remainder is 1808: the
            // first round pads by 2288 to 12,288, three pages; the second by 2289 to 12,289, and
            // then leaves free one byte less than needed. Adding 4096 first keeps the unsigned
            // subtraction from wrapping.
            std::uint64_t pad = (want_residue + 4096 - total % 4096) % 4096;
            // The stream is a temporary and closes at the end of the statement, so the new size is
            // on disk when the phone reads it.
            std::ofstream(clip / "frames.jsonl", std::ios::app) << std::string(pad, '\n');
            total += pad;
            std::uint64_t wanted_free = enough ? total + FREE_SPACE_RESERVE : total - 1 + FREE_SPACE_RESERVE;
            std::uint64_t ballast = platform::free_space(out) - wanted_free;
            auto file = platform::File::create_exclusive_private(volume / "ballast");
            // Real bytes are written because a sparse file of the same length would take up no
            // room.
            std::string chunk(1 << 20, '\0');
            for (std::uint64_t left = ballast; left > 0;) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                file.write_all(chunk.data(), n);
                left -= n;
            }
            file.close();
            // Within a hook this assertion leaves only the hook. The test goes on but is marked as
            // failed.
            ASSERT_EQ(platform::free_space(out), wanted_free);
        });
        auto lock = import_lock(stage);
        const auto failure = test::thrown_failure([&] { import_clip(*adb, ROOT, clip.filename().string(), out, stage); });
        if (enough) {
            EXPECT_FALSE(failure) << failure->what();
            EXPECT_EQ(test::names_in(out).size(), 1u);
        } else {
            ASSERT_TRUE(failure);
            EXPECT_TRUE(failure->is(ClipImportFailure::no_space)) << failure->what();
            EXPECT_EQ(failure->details(), FailureDetails{"0.00"});
            EXPECT_TRUE(test::names_in(out).empty());
        }
        phone->set_before_command({});
        // The lock's open file would keep the volume busy, and the plain unmount below would be
        // refused.
        lock.release();
        ASSERT_EQ(::umount(volume.path().c_str()), 0);
    }
}

TEST_F(PcVolume, SizesThatOverflowTheSumAreRefusedWithTheFreeSpaceMessage) {
    // tmpfs takes sparse files up to 2^63 - 1 bytes: two of them and the other two files
    // add up past 2^64, which wrapped round to a few bytes that any disk has room for.
    fs::create_directories(recordings);
    ASSERT_EQ(::mount("tmpfs", recordings.c_str(), "tmpfs", 0, "size=64m"), 0);
    const fs::path clip = sim::write_orvane_recording(recordings);
    // Each file becomes 2^63 - 1 bytes long without taking up room. The two add up to 2^64 - 2, so
    // as few as two more bytes wrap the 64-bit sum round to zero, and the other files have more
    // than that.
    for (const char* file : {"rgb.mp4", "frames.jsonl"})
        ASSERT_EQ(::truncate((clip / file).c_str(), std::numeric_limits<std::int64_t>::max()), 0) << file;
    // Were the copy to start, it would fail at once instead of pulling exabytes.
    phone->add_fault({.kind = sim::CommandKind::pull, .pattern = "rgb\\.mp4$", .action = sim::FaultAction::fail});
    auto adb = connected();
    phone->clear_commands();
    {
        auto lock = import_lock(staging);
        // The figure is 2^64 bytes in GB of 2^30 bytes: 2^34, or 17179869184. A sum that had
        // wrapped would show a tiny number instead.
        EXPECT_TRUE(test::fails_with([&] { import_clip(*adb, ROOT, clip.filename().string(), output, staging); },
                                     test::ExpectedFailure(ClipImportFailure::no_space, {"17179869184.00"})));
    }
    for (const auto& c : phone->commands()) EXPECT_NE(c.kind, sim::CommandKind::pull) << c.text;
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
    // A lazy unmount takes the folder out of the tree even if something still has a file open
    // there.
    ASSERT_EQ(::umount2(recordings.c_str(), MNT_DETACH), 0);
}

TEST_F(PcVolume, AnOperatingSystemErrorOnThePcEndsInTheStagingSentence) {
    // The staging directory turns read-only once the lock is held: the temporary copy cannot be made.
    fs::path clip = sim::write_orvane_recording(recordings);
    auto adb = connected();
    auto lock = import_lock(staging);
    // Binding the directory onto itself turns it into a mount of its own. It takes two calls,
    // because a first bind ignores the read-only flag; the remount then applies it to this
    // directory alone. The lock is taken before, as its file must be writable.
    ASSERT_EQ(::mount(staging.c_str(), staging.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, staging.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_TRUE(test::fails_with([&] { import_clip(*adb, ROOT, clip.filename().string(), output, staging); },
                                 StagingFailure::place));
    EXPECT_TRUE(test::names_in(output).empty());
    ASSERT_EQ(::umount2(staging.c_str(), MNT_DETACH), 0);
}

namespace {

// The largest file below `folder`, at any depth; 0 when there is none.
std::uint64_t largest_file(const fs::path& folder) {
    // Called while adb is writing and perhaps deleting files, so errors are collected and not
    // thrown: a folder that is missing gives 0, and an error on the way ends the walk with the
    // largest size so far.
    std::uint64_t largest = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code size_error;
        if (it->is_regular_file(size_error)) largest = std::max<std::uint64_t>(largest, it->file_size(size_error));
    }
    return largest;
}

}  // namespace

TEST_F(PcVolume, AVolumeThatFillsDuringTheCopyIsThePcsFailureNotTheCables) {
    // adb writes the copy itself and deletes it when it fails: the free space check passed,
    // the volume fills once the copy has begun, and the run after freeing space completes.
    enum class Fill { blocks_at_start, inodes_at_start, blocks_halfway, none_but_cut };
    // In each case adb merely reports a failed pull. `message` is what the user must then read:
    // the PC's storage when the volume is full, the connection when there was room enough.
    struct Case {
        const char* label;
        Fill fill;
        std::string message;
    };
    for (const Case& c : {Case{"blocks", Fill::blocks_at_start, sentence(StagingFailure::place)},
                          Case{"inodes", Fill::inodes_at_start, sentence(StagingFailure::place)},
                          Case{"blocks, halfway through the video", Fill::blocks_halfway, sentence(StagingFailure::place)},
                          Case{"room enough, the transfer cut", Fill::none_but_cut, sentence(AdbFailure::communication)}}) {
        SCOPED_TRACE(c.label);
        for (const auto& name : test::names_in(recordings)) fs::remove_all(recordings / name);
        // Filling halfway needs a copy that lasts: 8 MiB at 4 MiB a second take two seconds. The
        // other cases act at the start or after 4096 bytes, so the small recording will do.
        const fs::path clip = c.fill == Fill::blocks_halfway ? large_recording(8) : sim::write_orvane_recording(recordings);
        test::TempDir volume;
        // The low inode limit lets a few dozen empty files use it up while plenty of blocks are
        // left.
        ASSERT_EQ(::mount("tmpfs", volume.path().c_str(), "tmpfs", 0, "size=300m,nr_inodes=64"), 0);
        const fs::path out = volume / "Orvane";
        std::thread filler;
        if (c.fill == Fill::none_but_cut) {
            phone->add_fault({.kind = sim::CommandKind::pull, .pattern = "rgb\\.mp4$", .action = sim::FaultAction::cut,
                              .after_bytes = 4096});
        } else if (c.fill == Fill::blocks_halfway) {
            phone->set_throughput(4 << 20);
            phone->set_before_command([&](const sim::DeviceCommand& command) {
                // A started thread stays joinable until it is joined, so this also keeps a second
                // pull of the video from starting another one.
                if (command.kind != sim::CommandKind::pull || !command.text.ends_with("/rgb.mp4") || filler.joinable()) return;
                // Done in a thread because the hook holds up the pull: waiting here for the copy
                // to grow would be waiting for a transfer that cannot start until the hook
                // returns.
                filler = std::thread([&] {
                    const fs::path staging_on_volume = staging_directory(out);
                    // Waits up to 5 seconds for the first MiB to arrive in the staging directory,
                    // so that the volume fills in the middle of the file.
                    for (int i = 0; i < 1000 && largest_file(staging_on_volume) < (1u << 20); ++i)
                        std::this_thread::sleep_for(5ms);
                    EXPECT_TRUE(test::fill_volume(volume.path(), false));
                });
            });
        } else {
            bool filled = false;
            phone->set_before_command([&, inodes = c.fill == Fill::inodes_at_start](const sim::DeviceCommand& command) {
                if (command.kind != sim::CommandKind::pull || filled) return;
                filled = true;
                EXPECT_TRUE(test::fill_volume(volume.path(), inodes));
            });
        }
        const std::vector<std::string> cli = {PROGRAM, "--cli", "--output", out.string(), "--adb", sim::ADB_PROGRAM};
        const auto failed = test::run_process(cli);
        // Joined before the hook is replaced and the volume is inspected, as the thread uses this
        // round's paths and may still be writing.
        if (filler.joinable()) filler.join();
        // Without this the second run would fill the volume again. The speed limit goes too, so
        // that run is not slowed.
        phone->set_before_command({});
        phone->set_throughput(0);
        EXPECT_EQ(failed.exit_code, 1) << failed.output;
        EXPECT_NE(failed.output.find(std::string("録画を取り込めませんでした。\n") + c.message + "\n"), std::string::npos)
            << failed.output;
        EXPECT_NE(failed.output.find("新規 0件 / 取り込み済み 0件 / 未確定 0件 / エラー 1件"), std::string::npos) << failed.output;
        EXPECT_TRUE(test::names_in(out).empty());
        // The unfinished copy must be gone after the failure, or it would go on taking up room on
        // a volume that is already full.
        EXPECT_EQ(test::names_in(staging_directory(out)), std::vector<std::string>{"import.lock"});

        // Nothing was lost: with the space back, the same run imports the recording.
        test::remove_ballast(volume.path());
        const auto again = test::run_process(cli);
        EXPECT_EQ(again.exit_code, 0) << again.output;
        EXPECT_NE(again.output.find("新規 1件 / 取り込み済み 0件 / 未確定 0件 / エラー 0件"), std::string::npos) << again.output;
        ASSERT_EQ(::umount2(volume.path().c_str(), MNT_DETACH), 0);
    }
}

// Every failure of the recording-app import of its own, in the words the user sees.
TEST(ClipImportSentences, SentenceOfEveryFailure) {
    // Each row gives a code, its details and the whole expected text. Only `no_space` and
    // `clip_missing` carry a detail, which has to appear inside the sentence; the size is the one
    // from the overflow test above.
    test::expect_every_sentence<ClipImportFailure>(
        {
            {ClipImportFailure::no_space, {"17179869184.00"},
             "PCの空き容量が足りません。管理者に空き容量を増やしてもらってから、もう一度「接続」を押してください。"
             "必要な空き容量：17179869184.00 GB + 256 MB"},
            {ClipImportFailure::changed, {},
             "取り込み中に端末の録画データが変わりました。録画の保存が終わってから、もう一度「接続」を押してください。"},
            {ClipImportFailure::clash, {}, "取り込み中に同じ名前の録画フォルダが作成されました。管理者に確認してください。"},
            {ClipImportFailure::bad_clip, {}, "録画フォルダの名前を確認できません。管理者に確認してください。"},
            {ClipImportFailure::clip_missing, {"rec-20260910T185832.079Z"},
             "指定した録画が端末に見つかりません（rec-20260910T185832.079Z）。端末を確認してください。"},
        },
        ClipImportFailure::clip_missing);
}
