#pragma once

// Texts that more than one part of the window shows (the layout first and the library view
// again, or several flows), kept in one place so that all of them show the same words.

namespace kestrova::window_text {

inline constexpr const char* REVIEW_TITLE = "提供する録画を確認してください";
inline constexpr const char* NO_SELECTION = "録画を選んでください";
inline constexpr const char* SHOW_RECORDING_FOLDER = "録画フォルダを表示";
inline constexpr const char* DISCARD = "この録画を削除";
inline constexpr const char* DISCONNECTED = "未接続";
inline constexpr const char* SIGN_IN_BUTTON = "SMSでログイン";

// The upload text of a recording whose unfinished journal was found when its site was applied.
inline constexpr const char* RESUMABLE_UPLOAD = "アップロードを再開できます";
inline constexpr const char* MSG_RESUMABLE_UPLOADS =
    "中断したアップロードを再開できます。録画を確認して「提供を承認」を押してください。";
inline constexpr const char* MSG_DEVICE_LOST = "端末との接続が切れました。端末を再確認してください。";
inline constexpr const char* MSG_WAITING_FOR_DEVICE = "端末との接続が切れました。再接続を待っています…";

}  // namespace kestrova::window_text
