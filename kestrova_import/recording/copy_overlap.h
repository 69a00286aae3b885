#pragma once

// Work of an import that runs behind its slow device steps instead of after them: each
// pulled file is written out to disk while the next ones are pulled (WriteBack), and the
// PC copy is hashed while the device hashes its original (BackgroundHashing). Neither
// changes what is checked or in which order: the comparison stays verify_local's, once
// both sides are in, and the flush before publishing stays where it is.
//
//     WriteBack write_back;
//     for (...) { adb.pull(remote, local); write_back.add(local); }
//     BackgroundHashing pc(temporary, metadata);      // starts at once
//     auto device = orvane::checksums(adb, remote);   // a failure here comes first
//     verify_local(temporary, device, metadata, cancel, &pc.digests(cancel));
//
// Leaving the scope early (a device failure, a cancel) stops the threads and waits for
// them, before the caller deletes the folder.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/failure.h"
#include "base/json_text.h"
#include "recording/recording.h"

namespace kestrova {

// Starts the write-back of finished files on a thread of its own: the system call may wait
// for the disk's queue, which must not hold up the next pull.
class WriteBack {
public:
    WriteBack() = default;
    ~WriteBack();
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    // Queues a file whose writing has ended. Failures are left to the flush that follows.
    void add(std::filesystem::path file);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::filesystem::path> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

class BackgroundHashing {
public:
    // The listed files of `metadata` in `directory`, in list order, once the folder has
    // passed validate_local_files (nothing is read from a folder that does not).
    BackgroundHashing(std::filesystem::path directory, Json metadata);
    ~BackgroundHashing();
    BackgroundHashing(const BackgroundHashing&) = delete;
    BackgroundHashing& operator=(const BackgroundHashing&) = delete;

    // Waits for the thread. A file it could not hash is missing from the result, so that
    // verify_local hashes it again and fails on it in its own turn. Throws ImportCancelled
    // when `cancel_event` is set while waiting.
    const TakenDigests& digests(const CancelEvent* cancel_event);

private:
    void run();
    void stop_and_join();

    const std::filesystem::path directory_;
    const Json metadata_;
    CancelEvent stop_;
    std::mutex mutex_;
    std::condition_variable finished_changed_;
    bool finished_ = false;
    TakenDigests digests_;
    std::thread thread_;
};

// verify_local of `directory` against `device_digests()`, the device's own hashing of the
// same recording, with the folder hashed meanwhile. The order of failures is verify_local's
// after the device's: a device failure or a cancel is reported as such.
void verify_local_while(const std::filesystem::path& directory,
                        const std::function<std::map<std::string, std::string>()>& device_digests,
                        const Json& metadata, const CancelEvent* cancel_event);

}  // namespace kestrova
