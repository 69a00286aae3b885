// The verified copy of an E2 recording into the library, through the real adb client.

#include <atomic>
#include <fstream>
#include <limits>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "e2_fixture.h"
#include "e2_metainfo_numbers.h"
#include "recording/import_lock.h"

using namespace kestrova;
using namespace kestrova::e2;
using namespace kestrova::e2::testing;
using namespace std::chrono_literals;

namespace {

class E2Import : public E2Test {
protected:
    void SetUp() override {
        E2Test::SetUp();
        output = pc / "recordings";
        fs::create_directories(output);
        staging = staging_directory(output);
        platform::create_private_directory(staging);
    }

    ClipResult import(const RecordingIdentity& identity, std::vector<std::string>* log = nullptr) {
        auto lock = import_lock(staging);
        return import_recording(
            *adb, identity, output, staging,
            [&](const std::string& line) {
                if (log) log->push_back(line);
            },
            [&](ClipState state, const fs::path& folder) { states.emplace_back(state, folder); });
    }

    RecordingIdentity described(const std::string& name = NAME) {
        auto identity = describe(*adb, name, "local");
        EXPECT_TRUE(identity);
        return *identity;
    }

    fs::path output, staging;
    std::vector<std::pair<ClipState, fs::path>> states;
};

}  // namespace

TEST_F(E2Import, PublishesAVerifiedCopyThenFindsItExisting) {
    const fs::path folder = write();
    const RecordingIdentity identity = described();
    std::vector<std::string> log;
    ASSERT_EQ(import(identity, &log), ClipResult::imported);

    const fs::path destination = output / identity.unit_id;
    std::vector<std::string> expected_files(LOCAL_FILES.begin(), LOCAL_FILES.end());
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(files_below(destination), expected_files);
    for (auto path : NATIVE_FILES)
        EXPECT_EQ(test::read_file(destination / std::string(path)), test::read_file(folder / std::string(path))) << path;
    EXPECT_EQ(test::read_file(destination / "metadata.json"), metadata_bytes(identity.metadata));
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
    EXPECT_EQ(test::mode_of(destination), 0700u);
    ASSERT_EQ(log.size(), 16u);
    EXPECT_EQ(log[0].rfind("E2の録画を取り込んでいます…（0.00 GB）", 0), 0u) << log[0];
    EXPECT_EQ(log[1], "E2の録画データをコピーしています…（1/14）");
    EXPECT_EQ(log[14], "E2の録画データをコピーしています…（14/14）");
    EXPECT_EQ(log[15], "E2の録画をPCに保存しました。端末上の原本は変更していません。");
    using State = std::pair<ClipState, fs::path>;
    EXPECT_EQ(states, (std::vector<State>{{ClipState::importing, destination},
                                          {ClipState::verifying, destination},
                                          {ClipState::ready, destination}}));
    // The device is only read: one pull per native file, nothing pushed, no shell command that writes.
    EXPECT_EQ(commands(sim::CommandKind::pull).size(), 14u);
    EXPECT_TRUE(commands(sim::CommandKind::push).empty());

    // Again: a full verification of the folder there, nothing copied.
    device->clear_commands();
    states.clear();
    log.clear();
    EXPECT_EQ(import(identity, &log), ClipResult::existing);
    EXPECT_TRUE(commands(sim::CommandKind::pull).empty());
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(states, (std::vector<State>{{ClipState::verifying, destination}, {ClipState::ready, destination}}));

    // An existing folder that differs from the device fails and is left as it is.
    test::write_file(destination / "Sensors/gyro.csv", "edited\n");
    EXPECT_EQ(test::failure_of([&] { import(identity); }),
              "録画データが元のファイルと一致しません（Sensors/gyro.csv）。管理者に確認してください。");
    EXPECT_EQ(test::read_file(destination / "Sensors/gyro.csv"), "edited\n");
}

TEST_F(E2Import, CopyThatCameOverWifiCountsAsExisting) {
    const fs::path folder = write();
    const RecordingIdentity usb = described();
    // What the Wi-Fi receiver publishes: the same native files, source.transport = "wifi".
    const RecordingIdentity wifi = e2::identity(json_text::parse(test::read_file(folder / "metainfo.json")),
                                                test::read_file(folder / "Camera0/metainfo.csv"), "local", NAME, "wifi");
    ASSERT_EQ(wifi.unit_id, usb.unit_id);
    const fs::path destination = output / usb.unit_id;
    for (auto path : NATIVE_FILES) {
        fs::create_directories((destination / std::string(path)).parent_path());
        fs::copy_file(folder / std::string(path), destination / std::string(path));
    }
    test::write_file(destination / "metadata.json", metadata_bytes(wifi.metadata));
    EXPECT_EQ(import(usb), ClipResult::existing);
    EXPECT_EQ(test::read_file(destination / "metadata.json"), metadata_bytes(wifi.metadata));

    // Any other difference in the metadata still fails.
    Json other = wifi.metadata;
    other["source"]["chunk_index"] = 7;
    test::write_file(destination / "metadata.json", metadata_bytes(other));
    EXPECT_EQ(test::failure_of([&] { import(usb); }),
              "録画データが元のファイルと一致しません（metadata.json）。管理者に確認してください。");
    // And so does a native file that differs, whatever the metadata says.
    test::write_file(destination / "metadata.json", metadata_bytes(wifi.metadata));
    test::write_file(destination / "id.txt", "another\n");
    EXPECT_EQ(test::failure_of([&] { import(usb); }),
              "録画データが元のファイルと一致しません（id.txt）。管理者に確認してください。");
}

TEST_F(E2Import, ChangeDuringTheCopyPublishesNothing) {
    const fs::path folder = write();
    const RecordingIdentity identity = described();
    // The accelerometer log grows on the card after it was copied: the copy matches the first
    // hashes, the device no longer does.
    device->set_before_command([&](const sim::DeviceCommand& c) {
        if (c.kind == sim::CommandKind::pull && c.text.ends_with("/metainfo.json"))
            std::ofstream(folder / "Sensors/accel.csv", std::ios::app) << "1,2,3,4\n";
    });
    EXPECT_EQ(test::code_of<CopyFailure>([&] { import(identity); }), CopyFailure::changed);
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});

    // A file changed before it was copied: the copy itself fails its check.
    device->set_before_command([&](const sim::DeviceCommand& c) {
        if (c.kind == sim::CommandKind::pull && c.text.ends_with("/Audio/audio.mp4"))
            std::ofstream(folder / "Sensors/gyro.csv", std::ios::app) << "1,2,3,4\n";
    });
    EXPECT_EQ(test::failure_of([&] { import(described()); }),
              "録画データが元のファイルと一致しません（Sensors/gyro.csv）。管理者に確認してください。");
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
}

// The PC hashes its copy while the device hashes the recording; the checks and their
// failures keep the order of one after the other: the copy's own check before the device's
// second hash, the device's first hash before an existing copy's check.
TEST_F(E2Import, HashingOnBothSidesAtOnceKeepsTheOrderOfChecks) {
    const std::string mismatch = "録画データが元のファイルと一致しません（Sensors/gyro.csv）。管理者に確認してください。";
    const std::string device_failed = refused(sentence(DeviceFailure::hashes));
    const fs::path folder = write();
    auto fail_next_hash = [&] {
        device->add_fault({.kind = sim::CommandKind::shell, .pattern = "^sha256sum ", .action = sim::FaultAction::fail,
                           .message = sentence(DeviceFailure::hashes)});
    };
    struct Case {
        const char* what;
        bool copy_differs;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {"the copy differs and the device's second hash fails: the copy's check speaks first", true, mismatch},
             {"the copy passes and the device's second hash fails", false, device_failed},
         }) {
        SCOPED_TRACE(c.what);
        const RecordingIdentity identity = described();
        device->set_before_command([&](const sim::DeviceCommand& command) {
            if (command.kind != sim::CommandKind::pull) return;
            // After the first hash and before the copy: only the second hash meets the fault.
            if (command.text.ends_with("/Camera0/video.mp4")) fail_next_hash();
            if (c.copy_differs && command.text.ends_with("/Audio/audio.mp4"))
                std::ofstream(folder / "Sensors/gyro.csv", std::ios::app) << "1,2,3,4\n";
        });
        EXPECT_EQ(test::failure_of([&] { import(identity); }), c.expected);
        EXPECT_TRUE(test::names_in(output).empty());
        EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
        device->set_before_command({});
        device->clear_faults();
    }

    // A cancel during the device's second hash, while the PC hashes too, is a cancel.
    const RecordingIdentity identity = described();
    int hashes = 0;
    device->set_before_command([&](const sim::DeviceCommand& command) {
        if (command.kind == sim::CommandKind::shell && command.text.starts_with("sha256sum ") && ++hashes == 2) cancel.set();
    });
    EXPECT_THROW(import(identity), ImportCancelled);
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
    device->set_before_command({});
    cancel.clear();

    // An existing copy that differs, while the device's hash fails: the device's failure first.
    ASSERT_EQ(import(identity), ClipResult::imported);
    test::write_file(output / identity.unit_id / "Sensors/gyro.csv", "edited on the PC\n");
    fail_next_hash();
    EXPECT_EQ(test::failure_of([&] { import(identity); }), device_failed);
    EXPECT_EQ(test::failure_of([&] { import(identity); }), mismatch);
}

TEST_F(E2Import, FolderThatAppearsMeanwhileIsNeverReplaced) {
    write();
    const RecordingIdentity identity = described();
    const fs::path destination = output / identity.unit_id;
    // The Wi-Fi receiver publishes the same unit while the USB copy runs.
    device->set_before_command([&](const sim::DeviceCommand& c) {
        if (c.kind == sim::CommandKind::pull && c.text.ends_with("/metainfo.json") && !fs::exists(destination)) {
            fs::create_directories(destination);
            test::write_file(destination / "received.bin", "theirs");
        }
    });
    // The clash is worded by the publishing step, which takes the sentence.
    EXPECT_EQ(test::failure_of([&] { import(identity); }), sentence(CopyFailure::clash));
    EXPECT_EQ(test::names_in(destination), std::vector<std::string>{"received.bin"});
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
}

TEST_F(E2Import, CutCableAndCancelLeaveNoCopy) {
    const fs::path folder = write();
    const RecordingIdentity identity = described();
    device->add_fault({.kind = sim::CommandKind::pull, .pattern = "Camera1/video\\.mp4$", .action = sim::FaultAction::cut,
                       .after_bytes = 1000, .detach = true});
    EXPECT_EQ(test::failure_of([&] { import(identity); }), COMMUNICATION);
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});

    device->attach();
    adb = connect();
    {
        std::ofstream video(folder / "Camera0/video.mp4", std::ios::app | std::ios::binary);
        const std::string block(1 << 20, '\x42');
        for (int i = 0; i < 8; ++i) video.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const RecordingIdentity larger = described();
    device->set_throughput(256 * 1024);
    std::atomic<bool> pulling{false};
    device->set_before_command([&](const sim::DeviceCommand& c) {
        if (c.kind == sim::CommandKind::pull && c.text.ends_with("Camera0/video.mp4")) pulling = true;
    });
    std::atomic<bool> ended{false};
    std::thread canceller([&] {
        if (!test::wait_for([&] { return pulling || ended; }) || ended) return;
        std::this_thread::sleep_for(300ms);
        cancel.set();
    });
    EXPECT_THROW(import(larger), ImportCancelled);
    ended = true;
    canceller.join();
    ASSERT_TRUE(pulling) << "the pull never started";
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
}

// Free space is judged on the library's volume; a tmpfs of the test's own mount namespace serves.
class E2ImportSpace : public E2Import {
protected:
    static void SetUpTestSuite() {
        sim::enter_private_network();
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    }
};

TEST_F(E2ImportSpace, ExactlyEnoughAndOneByteShort) {
    const fs::path folder = write();
    for (bool enough : {true, false}) {
        SCOPED_TRACE(enough);
        test::TempDir volume;
        ASSERT_EQ(::mount("tmpfs", volume.path().c_str(), "tmpfs", 0, "size=300m"), 0);
        const fs::path out = volume / "recordings";
        fs::create_directories(out);
        const fs::path stage = staging_directory(out);
        platform::create_private_directory(stage);
        // The volume counts whole blocks: shape the recording's total so that the wanted free
        // space is a whole number of them, then fill the volume down to it.
        std::uint64_t total = 0;
        for (const auto& [path, size] : sizes_of(folder, native_files())) total += size;
        const std::uint64_t residue = enough ? 0 : 1;
        const std::uint64_t pad = (residue + 4096 - total % 4096) % 4096;
        std::ofstream(folder / "id.txt", std::ios::app) << std::string(pad, '\n');
        total += pad;
        const std::uint64_t wanted = enough ? total + FREE_SPACE_RESERVE : total - 1 + FREE_SPACE_RESERVE;
        {
            auto ballast = platform::File::create_exclusive_private(volume / "ballast");
            const std::string chunk(1 << 20, '\0');
            for (std::uint64_t left = platform::free_space(out) - wanted; left > 0;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                ballast.write_all(chunk.data(), n);
                left -= n;
            }
        }
        ASSERT_EQ(platform::free_space(out), wanted);
        auto lock = import_lock(stage);
        const std::string message = test::failure_of([&] { import_recording(*adb, described(), out, stage); });
        if (enough) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(test::names_in(out).size(), 1u);
        } else {
            EXPECT_EQ(message, sentence(CopyFailure::no_space, {"0.00"}));
            EXPECT_TRUE(test::names_in(out).empty());
        }
        lock.release();
        ASSERT_EQ(::umount(volume.path().c_str()), 0);
    }
}

TEST_F(E2ImportSpace, SizesThatOverflowTheSumAreRefusedWithTheFreeSpaceMessage) {
    // tmpfs takes sparse files up to 2^63 - 1 bytes. The device digests are taken at the
    // recording's real size; only the size listing that follows sees two such files, whose
    // sum with the other twelve passes 2^64 and once wrapped round to a few bytes.
    ASSERT_EQ(::mount("tmpfs", sd.c_str(), "tmpfs", 0, "size=64m"), 0);
    const fs::path folder = write();
    const RecordingIdentity identity = described();
    device->set_before_command([&](const sim::DeviceCommand& c) {
        if (c.kind != sim::CommandKind::shell || c.text.find("stat -c %s") == std::string::npos) return;
        for (const char* file : {"Camera0/video.mp4", "Camera1/video.mp4"})
            ASSERT_EQ(::truncate((folder / file).c_str(), std::numeric_limits<std::int64_t>::max()), 0) << file;
    });
    // Were the copy to start, it would fail at once instead of pulling exabytes.
    device->add_fault({.kind = sim::CommandKind::pull, .action = sim::FaultAction::fail});
    device->clear_commands();
    std::string message;
    {
        auto lock = import_lock(staging);
        message = test::failure_of([&] { import_recording(*adb, identity, output, staging); });
    }
    device->set_before_command({});
    EXPECT_EQ(message, sentence(CopyFailure::no_space, {"17179869184.00"}));
    EXPECT_TRUE(commands(sim::CommandKind::pull).empty());
    EXPECT_TRUE(test::names_in(output).empty());
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{"import.lock"});
    ASSERT_EQ(::umount2(sd.c_str(), MNT_DETACH), 0);
}

TEST_F(E2Import, DeviceNumbersReachTheCopyExactlyOrTheRecordingIsRefused) {
    // datasetType and chunkIndex are copied as they stand, or the recording is refused.
    const fs::path folder = write();
    for (const test::MetainfoNumbers& c : test::metainfo_numbers()) {
        SCOPED_TRACE(c.what);
        test::write_file(folder / "metainfo.json", test::metainfo_with(SERIAL, NAME, c.members));
        if (!c.written) {
            EXPECT_EQ(test::code_of<DeviceFailure>([&] { describe(*adb, NAME, "local"); }), DeviceFailure::device_info);
            continue;
        }
        const RecordingIdentity identity = described();
        ASSERT_EQ(import(identity), ClipResult::imported);
        const std::string bytes = test::read_file(output / identity.unit_id / "metadata.json");
        EXPECT_NE(bytes.find(*c.written), std::string::npos) << bytes;
        fs::remove_all(output / identity.unit_id);
    }
    EXPECT_EQ(test::names_in(output), std::vector<std::string>{});
}

TEST(E2ImportSentences, EachFailure) {
    EXPECT_EQ(sentence(CopyFailure::changed), "取り込み中にE2の録画が変わりました。録画状態を確認してやり直してください。");
    EXPECT_EQ(sentence(CopyFailure::clash), "取り込み中に同じ録画フォルダが作成されました。管理者に確認してください。");
    EXPECT_EQ(sentence(CopyFailure::no_space, {"0.00"}),
              "PCの空き容量が足りません。管理者に空き容量を増やしてもらってください。必要な空き容量：0.00 GB + 256 MB");
}
