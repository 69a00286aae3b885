#pragma once

// Texts that more than one part of the window shows (the layout first and the library view
// again), kept in one place so that all of them show the same words, and the codes of the
// window's own failures.

#include "base/failure.h"

namespace kestrova {

// The failures of the window's own steps; their sentences are in the table of recording_list.cpp.
enum class DesktopFailure {
    folder_missing,  // the recording folder to show is gone or a link
    folder_open,     // the file manager could not be reached
    legacy_files,    // an earlier version's login files cannot be removed
};
std::string sentence(DesktopFailure code, const FailureDetails& details = {});

}  // namespace kestrova

namespace kestrova::window_text {

inline constexpr const char* REVIEW_TITLE = "提供する録画を確認してください";
inline constexpr const char* NO_SELECTION = "録画を選んでください";
inline constexpr const char* SHOW_RECORDING_FOLDER = "録画フォルダを表示";
inline constexpr const char* DISCARD = "この録画を削除";
inline constexpr const char* DISCONNECTED = "未接続";
inline constexpr const char* SIGN_IN_BUTTON = "SMSでログイン";

}  // namespace kestrova::window_text
