#pragma once

// Sentences that more than one of the session's flows shows, kept in one place so that all of
// them say the same words.

namespace kestrova {

inline constexpr const char* MSG_SIGN_IN_PROMPT = "画面上部の「SMSでログイン」を押してください。";
inline constexpr const char* MSG_CLOSING = "現在の作業を中止して閉じています…";

namespace session_text {

// The upload text of a recording whose unfinished journal was found when its site was applied.
inline constexpr const char* RESUMABLE_UPLOAD = "アップロードを再開できます";
inline constexpr const char* MSG_RESUMABLE_UPLOADS =
    "中断したアップロードを再開できます。録画を確認して「提供を承認」を押してください。";
inline constexpr const char* MSG_DEVICE_LOST = "端末との接続が切れました。端末を再確認してください。";
inline constexpr const char* MSG_WAITING_FOR_DEVICE = "端末との接続が切れました。再接続を待っています…";

}  // namespace session_text

}  // namespace kestrova
