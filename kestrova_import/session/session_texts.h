#pragma once

// Sentences that more than one of the session's flows shows, kept in one place so that all of
// them say the same words, and the codes of the session's own failures.

#include "base/failure.h"

namespace kestrova {

// The failures of the session's own steps; their sentences are in the table of session.cpp.
enum class SessionFailure {
    site_busy,          // a site change while work runs
    device_lost,        // the device went away before a step on it
    wifi_not_marked,    // uploaded; the E2 was not told, which is retried next time
    cleanup_retry,      // uploaded; the device original stays, removed at the next connection
    cleanup_reconnect,  // uploaded; the device original stays until the user checks the device again
};
std::string sentence(SessionFailure code, const FailureDetails& details = {});

inline constexpr const char* MSG_SIGN_IN_PROMPT = "画面上部の「SMSでログイン」を押してください。";
inline constexpr const char* MSG_CLOSING = "現在の作業を中止して閉じています…";

namespace session_text {

// The upload text of a recording whose unfinished journal was found when its site was applied.
inline constexpr const char* RESUMABLE_UPLOAD = "アップロードを再開できます";
inline constexpr const char* MSG_RESUMABLE_UPLOADS =
    "中断したアップロードを再開できます。録画を確認して「提供を承認」を押してください。";
inline constexpr const char* MSG_WAITING_FOR_DEVICE = "端末との接続が切れました。再接続を待っています…";

}  // namespace session_text

}  // namespace kestrova
