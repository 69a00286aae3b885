#include "recording/copy_overlap.h"

#include <chrono>
#include <system_error>

#include "platform/files.h"
#include "platform/system.h"

namespace kestrova {

namespace {

// How often a wait for the thread looks at the caller's cancel event.
constexpr std::chrono::milliseconds CANCEL_SLICE{50};

}  // namespace

// ---------------------------------------------------------------- WriteBack

WriteBack::~WriteBack() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();  // the flush before publishing writes whatever is left
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WriteBack::add(std::filesystem::path file) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(file));
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            queue_.clear();  // no thread: the flush does all of it
            return;
        }
    }
    changed_.notify_all();
}

void WriteBack::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const std::filesystem::path file = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            platform::start_write_back(file);
        } catch (const std::system_error&) {
            // Only a head start: the flush that follows reports what really fails.
        }
        lock.lock();
    }
}

// ---------------------------------------------------------------- BackgroundHashing

BackgroundHashing::BackgroundHashing(std::filesystem::path directory, Json metadata)
    : directory_(std::move(directory)), metadata_(std::move(metadata)) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had: verify_local hashes everything itself.
        finished_ = true;
    }
}

BackgroundHashing::~BackgroundHashing() { stop_and_join(); }

void BackgroundHashing::run() {
    TakenDigests taken;
    try {
        validate_local_files(directory_, metadata_);
        for (const std::string& name : recording_files(metadata_))
            taken[name] = checksum(directory_ / platform::path_from_utf8(name), &stop_);
    } catch (...) {
        // Whatever went wrong is found again by verify_local, where it belongs in the order.
    }
    std::lock_guard lock(mutex_);
    digests_ = std::move(taken);
    finished_ = true;
    finished_changed_.notify_all();
}

void BackgroundHashing::stop_and_join() {
    stop_.set();
    if (thread_.joinable()) thread_.join();
}

const TakenDigests& BackgroundHashing::digests(const CancelEvent* cancel_event) {
    {
        std::unique_lock lock(mutex_);
        while (!finished_) {
            if (cancel_event && cancel_event->is_set()) break;
            finished_changed_.wait_for(lock, CANCEL_SLICE);
        }
    }
    if (cancel_event && cancel_event->is_set()) {
        stop_and_join();
        throw ImportCancelled();
    }
    if (thread_.joinable()) thread_.join();
    return digests_;
}

void verify_local_while(const std::filesystem::path& directory,
                        const std::function<std::map<std::string, std::string>()>& device_digests,
                        const Json& metadata, const CancelEvent* cancel_event) {
    BackgroundHashing pc(directory, metadata);
    const std::map<std::string, std::string> expected = device_digests();
    verify_local(directory, expected, metadata, cancel_event, &pc.digests(cancel_event));
}

}  // namespace kestrova
