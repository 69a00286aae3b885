#pragma once

// How worker threads talk to the session: queued signals on one object, reached through a
// hub that workers share with the session. The session detaches the hub when it goes, so a
// late report of a worker that outlived it is dropped instead of reaching freed memory.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <QObject>
#include <QString>

#include "recording/library.h"
#include "recording/recording.h"
#include "service/account.h"
#include "service/approval.h"
#include "service/drive.h"
#include "session/session_texts.h"
#include "sync/device_sync.h"

namespace kestrova {

using DriveRecordings = std::map<std::string, DriveRecording>;
using OptionalSyncSummary = std::optional<SyncSummary>;
using OptionalUploadResult = std::optional<UploadResult>;
using OptionalAccountState = std::optional<AccountState>;
using OptionalSessionFailure = std::optional<SessionFailure>;
// What a discard removed: a reviewable recording or a problem entry.
using DiscardedEntry = std::variant<Recording, ClipProgress>;

// A worker's question to the user-interface thread: the completion flag and the answer
// mapping in one value that both sides share, so whichever side gives up first leaves the
// other a valid object.
class Rendezvous {
public:
    // Writes the answer under `key` and sets the completion flag.
    void answer(const std::string& key, bool value);
    // Sets the completion flag without an answer (the worker then takes false).
    void complete();
    std::optional<bool> result(const std::string& key) const;
    const CancelEvent& completed() const { return completed_; }

private:
    mutable std::mutex mutex_;
    std::map<std::string, bool> answers_;
    CancelEvent completed_;
};

using RendezvousPtr = std::shared_ptr<Rendezvous>;

// Sets the completion flag when the answering slot ends, however it ends: the worker waits for it.
class CompletesRendezvous {
public:
    explicit CompletesRendezvous(RendezvousPtr rendezvous) : rendezvous_(std::move(rendezvous)) {}
    ~CompletesRendezvous() { rendezvous_->complete(); }
    CompletesRendezvous(const CompletesRendezvous&) = delete;
    CompletesRendezvous& operator=(const CompletesRendezvous&) = delete;

private:
    RendezvousPtr rendezvous_;
};

class ImportSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void log(const QString& text);
    void import_log(int attempt, const QString& text);
    void clip(int attempt, const kestrova::ClipProgress& progress);
    void source(int attempt, const kestrova::DeviceSource& source);
    void device(int attempt, const kestrova::DeviceTransport& transport, const QString& root);
    void done(int attempt, const kestrova::OptionalSyncSummary& summary, const QString& error, bool cancelled);
    void drive_checked(int attempt, const kestrova::DriveRecordings& recordings, const QString& error);
    void upload_progress(const kestrova::UploadProgress& progress);
    void upload_done(const kestrova::OptionalUploadResult& result, const QString& error, bool cancelled,
                     const kestrova::OptionalSessionFailure& cleanup);
    void login_done(const kestrova::OptionalAccountState& result, const QString& error);
    void browser_requested(const QString& url, const kestrova::RendezvousPtr& rendezvous);
    void approval_requested(const kestrova::ApprovalDetails& details, const kestrova::RendezvousPtr& rendezvous);
    void connection_checked(const kestrova::DeviceTransport& transport, bool connected);
    void e2_usb_detected(bool found);
    void discard_done(const kestrova::DiscardedEntry& selected, const QString& error, bool device_deleted);
};

// Shared by the session and every worker it starts; outlives whichever goes last.
class WorkerHub {
public:
    explicit WorkerHub(ImportSignals* signals) : signals_(signals) {}

    // Calls `emit_report(signals)` unless the session has gone.
    template <class EmitReport>
    void report(EmitReport&& emit_report) const {
        std::lock_guard lock(mutex_);
        if (signals_) std::forward<EmitReport>(emit_report)(*signals_);
    }
    // From now on reports are dropped; waits for a report being emitted right now.
    void detach();

    // Set when the user closes the window (while work runs or not); read by waiting workers.
    std::atomic<bool> closing{false};
    // Set when the session goes. Probes, detections and checks get it as their cancel event.
    CancelEvent shutdown;

private:
    mutable std::mutex mutex_;
    ImportSignals* signals_;
};

using WorkerHubPtr = std::shared_ptr<WorkerHub>;

// The worker's side of a rendezvous: waits in 0.1 s steps for the answer under `key`;
// false when the window closes, `give_up` is set first, or no answer was written.
bool await_answer(const WorkerHub& hub, const Rendezvous& rendezvous, const std::string& key,
                  const CancelEvent* give_up = nullptr);

}  // namespace kestrova
