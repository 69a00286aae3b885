// The link-attack matrix. A symbolic link is placed, in turn, at each path that may come from
// outside - the output folder and its ancestors, staging and its lock, library folders and
// their files, upload journals, the workspace, the problem folders of an E2 recovery, the
// Wi-Fi receiver's folders, history and configuration, the token file - and the operation
// that touches that path is run for real (the real adb client against the simulator, real
// sockets for the receiver). Every case must end in its refusal, and the link's target (a
// folder or a file elsewhere, with content) must be exactly as it was.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "adb_sim.h"
#include "base/crypto.h"
#include "e2/e2.h"
#include "e2/recording.h"
#include "e2/wifi/server.h"
#include "e2_wifi_client.h"
#include "fixtures.h"
#include "orvane/import.h"
#include "recording/import_lock.h"
#include "recording/library.h"
#include "recording/recording_folder.h"
#include "reliability_support.h"
#include "service/account.h"
#include "service/upload_state.h"
#include "session/workspace.h"
#include "sync/device_sync.h"
#include "test_support.h"

namespace kestrova::reliability {
namespace {

namespace sim = kestrova::sim;
namespace e2wifi = kestrova::test::e2wifi;

const std::string SITE = "site_links";
const std::string UNIT = test::unit_id_for("local", 1);
const std::string E2_NAME = "20260910_185832";
const std::string WIFI_TOKEN = "8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";
const std::string SESSION_TOKEN = "kst_0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
constexpr std::uint16_t WIFI_PORT = 45821;  // the test's own network namespace

// The library's refusals of a folder that is a link and of a link inside one.
const std::string MSG_FOLDER =
    "この録画フォルダを開けません。管理者に保存場所を確認してもらってください。";
const std::string MSG_SPECIAL_ENTRY =
    "録画フォルダに読み込めないファイルが含まれています。管理者に確認してください。";
// What an operation that refuses nothing by failing reports instead.
const std::string NO_SESSION = "(no session: the link is not read)";
const std::string NO_CONFIG = "(no configuration: the receiver stays off)";
// The receiver's one answer to any refusal; no reason travels on the wire.
const std::string REQUEST_REJECTED = "REQUEST_REJECTED";

// One case's surroundings: a folder for the operation's paths and, beside it, the link's
// targets - a folder and a file that hold something worth protecting.
struct Bench {
    test::TempDir dir;
    sim::Simulator simulator;
    fs::path place = dir / "pc";
    fs::path victim = dir / "elsewhere";
    fs::path victim_file = dir / "elsewhere.txt";

    Bench() {
        fs::create_directories(place);
        // A valid recording folder of UNIT: an operation that followed the link would act on it.
        test::write_recording(dir.path(), "elsewhere", test::orvane_metadata(UNIT));
        test::write_file(victim_file, "a file the link points to\n");
    }

    // Puts a link to the target folder (or, with `file`, the target file) at `path`.
    void link(const fs::path& path, bool file = false) {
        fs::create_directories(path.parent_path());
        fs::create_symlink(file ? victim_file : victim, path);
    }

    Tree targets() const {
        Tree tree = tree_of(victim);
        tree["<file>"] = entry_text(victim_file);
        return tree;
    }

    // A recording-app device with one finished recording; with `identity`, it already
    // carries the unit id UNIT of the command-line import's site.
    void phone(bool identity = false) {
        const fs::path storage = dir / "phone";
        simulator.add_device(sim::DeviceKind::orvane, "ORV0001", storage,
                             {.packages = {"io.kestrova.orvane"}});
        sim::OrvaneRecording recording;
        if (identity) recording.extra_metadata = {{"unit_id", UNIT}, {"site_id", "local"}};
        sim::write_orvane_recording(sim::orvane_recordings_dir(storage), recording);
    }

    fs::path output() const { return place / "Orvane"; }

    // The command-line import into the output folder; its refusal, or the failure it reported
    // for a recording.
    std::string import() const {
        std::string failure;
        ImportOptions options;
        options.output = output();
        options.adb_path = fs::path(sim::ADB_PROGRAM);
        options.log = [](const std::string&) {};
        options.on_clip = [&](const ClipProgress& progress) {
            if (!progress.error.empty()) failure = progress.error;
        };
        ImportSummary summary;
        const std::string refusal = test::failure_of([&] { summary = import_recordings(options); });
        if (!refusal.empty()) return refusal;
        if (summary.failed) return failure.empty() ? "failed without its message" : failure;
        return "";
    }

    // A library folder of UNIT in the output folder, with the Drive record of its bytes; with
    // `linked`, that file of it is then replaced by a link to the target file.
    struct PcCopy {
        fs::path folder;
        DriveRecording record;
    };
    PcCopy pc_recording(const std::string& linked = {}) {
        PcCopy copy{test::write_recording(output(), UNIT, test::orvane_metadata(UNIT)),
                    {UNIT, "folder-1", UNIT, Json::object(), ""}};
        for (const char* name : {"rgb.mp4", "frames.jsonl", "imu.jsonl", "metadata.json"})
            copy.record.files[name] = {{"id", std::string("id-") + name},
                                       {"sha256", checksum(copy.folder / name)},
                                       {"size", fs::file_size(copy.folder / name)}};
        if (!linked.empty()) {
            fs::remove(copy.folder / linked);
            link(copy.folder / linked, true);
        }
        return copy;
    }

    // An E2 whose recording lacks its audio: the sync hands it to the problem recovery.
    fs::path e2() {
        const fs::path storage = dir / "e2";
        simulator.add_device(sim::DeviceKind::e2, "E2SIM0001", storage);
        sim::write_e2_recording(storage / "sd", {.name = E2_NAME, .missing = {"Audio/audio.mp4"}});
        return place / "troubleshooting";
    }
    fs::path problem_folder(const fs::path& base) const {
        return base / SITE / ("e2-" + crypto::sha256_hex("E2SIM0001").substr(0, 16)) / E2_NAME;
    }
    // The recovery's refusal: thrown before it starts, or the error its report records.
    static std::string recover(const fs::path& base) {
        std::string error;
        const std::string thrown = test::failure_of([&] {
            Adb adb(find_adb(fs::path(sim::ADB_PROGRAM)));
            adb.connect();
            const std::string serial = adb.run({"get-serialno"});
            const e2::StorageHealth health = e2::storage_health(adb);
            const e2::RecordingInspection inspection = e2::inspect_recording(adb, E2_NAME);
            const e2::ProblemRecovery recovery =
                e2::recover_problem_recording(adb, inspection, serial, SITE, health, base);
            error = recovery.report.error.value_or("");
        });
        return thrown.empty() ? error : thrown;
    }

    // The recovery with a link (to the target folder or, with `file`, the target file) at
    // the path `where` names in the problem folder's tree.
    std::string recover_past_link(const std::function<fs::path(const fs::path& problem)>& where,
                                  bool file = false) {
        const fs::path base = e2();
        link(where(problem_folder(base)), file);
        return recover(base);
    }

    // The Wi-Fi receiver's places below the data folder.
    fs::path wifi_output() const { return place / "data" / SITE / "recordings"; }
    fs::path wifi_staging() const { return place / "data" / ".e2-wifi-receiving"; }
    fs::path wifi_history() const { return place / "settings" / "e2-wifi-pc-recordings.json"; }
    fs::path wifi_config() const { return place / "settings" / "e2-wifi-receiver.json"; }

    // A recorder sends one recording to a receiver on real sockets; the store's refusal, or
    // the receiver's answer when it refused the transfer.
    fs::path recorder() {
        const fs::path folder = dir / "recorder" / E2_NAME;
        return fs::exists(folder) ? folder
                                  : sim::write_e2_recording(dir / "recorder", {.name = E2_NAME});
    }
    std::string wifi_unit() {
        return e2::identity(json_text::parse(test::read_file(recorder() / "metainfo.json")),
                            test::read_file(recorder() / "Camera0" / "metainfo.csv"), SITE, E2_NAME,
                            "wifi")
            .unit_id;
    }
    std::string receive() {
        const fs::path source = recorder();
        std::string text;
        const std::string refusal = test::failure_of([&] {
            e2::Receiver receiver(wifi_output(), wifi_staging(), SITE, WIFI_TOKEN, wifi_history(),
                                  nullptr, "127.0.0.1", WIFI_PORT);
            receiver.start();
            const auto reply = e2wifi::send_recording({"127.0.0.1", WIFI_PORT, WIFI_TOKEN}, source);
            receiver.close();
            text = reply.value_or("no reply");
        });
        if (!refusal.empty()) return refusal;
        return text.starts_with("PC_RECORDING_VERIFIED ") ? "" : text;
    }
};

struct LinkCase {
    const char* place;      // where the link sits
    const char* operation;  // what touches it
    std::string refusal;
    std::function<std::string(Bench&)>
        run;  // places the link, runs the operation, returns its refusal
};

void PrintTo(const LinkCase& c, std::ostream* out) {
    *out << c.place << " / " << c.operation;
}

std::vector<LinkCase> cases() {
    return {
        // The command-line import (the sync prepares its folders the same way).
        {"output folder", "import", sentence(RecordingFailure::storage_place),
         [](Bench& b) {
             b.phone();
             b.link(b.output());
             return b.import();
         }},
        {"ancestor of the output folder", "import", sentence(RecordingFailure::storage_place),
         [](Bench& b) {
             b.phone();
             b.link(b.place / "nested");
             b.place /= "nested";
             return b.import();
         }},
        {"staging folder", "import", sentence(StagingFailure::place),
         [](Bench& b) {
             b.phone();
             fs::create_directories(b.output());
             b.link(staging_directory(b.output()));
             return b.import();
         }},
        {"import lock", "import", sentence(StagingFailure::place),
         [](Bench& b) {
             b.phone();
             fs::create_directories(b.output());
             platform::create_private_directory(staging_directory(b.output()));
             b.link(staging_directory(b.output()) / "import.lock", true);
             return b.import();
         }},
        {"library folder of the recording", "import", MSG_FOLDER,
         [](Bench& b) {
             b.phone(true);
             b.link(b.output() / UNIT);
             return b.import();
         }},
        // The library's reading of a PC recording.
        {"library folder", "read_recording", sentence(RecordingFailure::library_open),
         [](Bench& b) {
             b.link(b.output() / UNIT);
             return test::failure_of([&] { read_recording(b.output() / UNIT); });
         }},
        {"metadata.json", "read_recording", sentence(RecordingFailure::metadata_unreadable),
         [](Bench& b) {
             return test::failure_of(
                 [&] { read_recording(b.pc_recording("metadata.json").folder); });
         }},
        {"recording file", "read_recording", MSG_SPECIAL_ENTRY,
         [](Bench& b) {
             return test::failure_of([&] { read_recording(b.pc_recording("rgb.mp4").folder); });
         }},
        // Removals of a PC copy after Drive holds it or the user discarded it.
        {"library folder", "remove_saved_local_copy", sentence(SyncFailure::pc_copy_unsafe),
         [](Bench& b) {
             const DriveRecording record = b.pc_recording().record;
             fs::remove_all(b.output() / UNIT);
             b.link(b.output() / UNIT);
             return test::failure_of([&] { remove_saved_local_copy(b.output(), UNIT, record); });
         }},
        {"recording file", "remove_saved_local_copy", sentence(SyncFailure::pc_copy_unsafe),
         [](Bench& b) {
             const DriveRecording record = b.pc_recording("imu.jsonl").record;
             return test::failure_of([&] { remove_saved_local_copy(b.output(), UNIT, record); });
         }},
        {"library folder", "remove_uploaded_local_copy", sentence(SyncFailure::pc_copy_unsafe),
         [](Bench& b) {
             b.link(b.output() / UNIT);
             return test::failure_of([&] { remove_uploaded_local_copy(b.output(), UNIT); });
         }},
        {"recording file", "remove_uploaded_local_copy", MSG_SPECIAL_ENTRY,
         [](Bench& b) {
             b.pc_recording("frames.jsonl");
             return test::failure_of([&] { remove_uploaded_local_copy(b.output(), UNIT); });
         }},
        // Upload state and the workspace that holds it.
        {"upload journal", "UploadJournal", sentence(UploadJournalFailure::open),
         [](Bench& b) {
             const SiteProfile profile{SITE, SITE};
             const fs::path base = b.place / "uploads";
             b.link(state_directory(profile, base) / (UNIT + ".json"), true);
             FileManifest manifest{{"rgb.mp4", FileRecord{3, std::string(64, 'a')}}};
             return test::failure_of([&] { UploadJournal(profile, UNIT, manifest, base); });
         }},
        {"upload journal folder", "UploadJournal", sentence(UploadJournalFailure::place),
         [](Bench& b) {
             const SiteProfile profile{SITE, SITE};
             const fs::path base = b.place / "uploads";
             b.link(base / SITE);
             FileManifest manifest{{"rgb.mp4", FileRecord{3, std::string(64, 'a')}}};
             return test::failure_of([&] { UploadJournal(profile, UNIT, manifest, base); });
         }},
        {"workspace", "WorkWorkspace", sentence(WorkspaceFailure::unsafe),
         [](Bench& b) {
             b.link(b.place / "Kestrova-Import-Cache");
             return test::failure_of(
                 [&] { WorkWorkspace workspace{b.place / "Kestrova-Import-Cache"}; });
         }},
        // The problem folders of an E2 recovery, level by level.
        {"troubleshooting folder", "recover_problem_recording", sentence(e2::RecoveryFailure::unsafe_problem_folder),
         [](Bench& b) {
             return b.recover_past_link(
                 [](const fs::path& p) { return p.parent_path().parent_path().parent_path(); });
         }},
        {"site folder", "recover_problem_recording", sentence(e2::RecoveryFailure::unsafe_problem_folder),
         [](Bench& b) {
             return b.recover_past_link(
                 [](const fs::path& p) { return p.parent_path().parent_path(); });
         }},
        {"device folder", "recover_problem_recording", sentence(e2::RecoveryFailure::unsafe_problem_folder),
         [](Bench& b) {
             return b.recover_past_link([](const fs::path& p) { return p.parent_path(); });
         }},
        {"problem folder", "recover_problem_recording", sentence(e2::RecoveryFailure::unsafe_problem_folder),
         [](Bench& b) { return b.recover_past_link([](const fs::path& p) { return p; }); }},
        {"subfolder of a copy", "recover_problem_recording", sentence(e2::RecoveryFailure::unsafe_problem_folder),
         [](Bench& b) {
             return b.recover_past_link([](const fs::path& p) { return p / "Camera0"; });
         }},
        {"copied file", "recover_problem_recording", sentence(e2::RecoveryFailure::unsafe_problem_folder),
         [](Bench& b) {
             return b.recover_past_link(
                 [](const fs::path& p) { return p / "Camera0" / "video.mp4"; }, true);
         }},
        {"partial copy", "recover_problem_recording", sentence(e2::RecoveryFailure::unsafe_problem_folder),
         [](Bench& b) {
             return b.recover_past_link(
                 [](const fs::path& p) { return p / "Camera0" / "video.mp4.partial"; }, true);
         }},
        // A folder whose report cannot be read is left for what it holds; the recovery takes
        // the next free name.
        {"diagnostic report", "recover_problem_recording", "",
         [](Bench& b) {
             const fs::path base = b.e2();
             const fs::path folder = b.problem_folder(base);
             b.link(folder / "diagnostic.json", true);
             const std::string refusal = b.recover(base);
             EXPECT_TRUE(fs::is_symlink(folder / "diagnostic.json"));
             fs::path next = folder;
             next += "-2";
             EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(next / "diagnostic.json")));
             return refusal;
         }},
        // The Wi-Fi receiver.
        {"Wi-Fi output folder", "Receiver", sentence(e2::WifiFailure::store_folder),
         [](Bench& b) {
             b.link(b.wifi_output());
             return b.receive();
         }},
        {"site folder above the Wi-Fi output", "recordings_directory", sentence(RecordingFailure::storage_place),
         [](Bench& b) {
             b.link(b.wifi_output().parent_path());
             return test::failure_of([&] { recordings_directory(SITE, b.place / "data"); });
         }},
        {"Wi-Fi staging folder", "Receiver", sentence(e2::WifiFailure::store_folder),
         [](Bench& b) {
             b.link(b.wifi_staging());
             return b.receive();
         }},
        {"staged recording folder", "Receiver", REQUEST_REJECTED,
         [](Bench& b) {
             b.link(b.wifi_staging() / E2_NAME);
             return b.receive();
         }},
        {"library folder of the recording", "Receiver", REQUEST_REJECTED,
         [](Bench& b) {
             b.link(b.wifi_output() / b.wifi_unit());
             return b.receive();
         }},
        {"Wi-Fi history", "Receiver", sentence(e2::WifiFailure::history_read),
         [](Bench& b) {
             b.link(b.wifi_history(), true);
             return b.receive();
         }},
        {"Wi-Fi receiver configuration", "read_config", NO_CONFIG,
         [](Bench& b) {
             b.link(b.wifi_config(), true);
             return e2::read_config(b.wifi_config(), SITE) ? std::string("read") : NO_CONFIG;
         }},
        // The token file.
        {"token file", "SessionStore::load", NO_SESSION,
         [](Bench& b) {
             const fs::path token = b.place / "settings" / "session.token";
             b.link(token, true);
             const auto loaded = SessionStore(token).load();
             EXPECT_FALSE(fs::exists(fs::symlink_status(token))) << "the link stays";
             return loaded ? "loaded " + *loaded : NO_SESSION;
         }},
        {"token file", "SessionStore::save", "",
         [](Bench& b) {
             const fs::path token = b.place / "settings" / "session.token";
             b.link(token, true);
             const std::string failure =
                 test::failure_of([&] { SessionStore(token).save(SESSION_TOKEN); });
             // The link itself is replaced by an owner-only file; its target is never written.
             EXPECT_EQ(entry_text(token), "384 " + crypto::sha256_hex(SESSION_TOKEN));
             return failure;
         }},
    };
}

class LinkAttack : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkAttack, IsRefusedAndTheTargetIsUntouched) {
    const LinkCase& c = GetParam();
    Bench bench;
    const Tree before = bench.targets();
    EXPECT_EQ(c.run(bench), c.refusal);
    EXPECT_EQ(bench.targets(), before) << "the link's target changed";
}

std::string case_name(const ::testing::TestParamInfo<LinkCase>& info) {
    std::string name = std::string(info.param.place) + "_" + info.param.operation;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Matrix, LinkAttack, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace kestrova::reliability
