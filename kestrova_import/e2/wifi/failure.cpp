// The sentence of each Wi-Fi receiver failure.

#include "e2/wifi/failure.h"

namespace kestrova::e2 {

// Maps each Wi-Fi receiver failure code to one fixed Japanese sentence by a single switch, so the
// wording stays apart from the places that throw. The details argument is unnamed because no
// sentence here carries a variable part. The switch has no default label, which lets a compiler
// warn when a new enumerator is added without its sentence.
std::string sentence(WifiFailure code, const FailureDetails&) {
    switch (code) {
        case WifiFailure::request_read: return "Wi-Fi受信の要求を読み込めません。";
        case WifiFailure::authentication: return "Wi-Fi受信の認証に失敗しました。";
        case WifiFailure::request_type: return "Wi-Fi受信の要求を確認できません。";
        case WifiFailure::file_info: return "Wi-Fi受信のファイル情報を確認できません。";
        case WifiFailure::finish_info: return "Wi-Fi受信の録画情報を確認できません。";
        case WifiFailure::history_read: return "E2のWi-Fi受信履歴を読み込めません。";
        case WifiFailure::history_check: return "E2のWi-Fi受信履歴を確認できません。";
        case WifiFailure::history_ambiguous: return "E2のWi-Fi受信履歴を特定できません。";
        case WifiFailure::config_read: return "E2のWi-Fi受信設定を読み込めません。";
        case WifiFailure::config_check: return "E2のWi-Fi受信設定を確認できません。";
        case WifiFailure::store_folder: return "Wi-Fi受信の保存先を利用できません。";
        case WifiFailure::file_path: return "Wi-Fi受信の録画パスを確認できません。";
        case WifiFailure::file_differs: return "同じ名前のE2録画が以前の受信内容と異なります。";
        case WifiFailure::receive_cut: return "E2からのWi-Fi受信が途中で切れました。";
        case WifiFailure::recording_incomplete: return "Wi-Fiで受信したE2録画が揃っていません。";
        case WifiFailure::manifest_mismatch: return "E2録画の一覧とSHA-256が一致しません。";
        case WifiFailure::device_metadata: return "E2録画の情報を読み込めません。";
        case WifiFailure::file_sha256: return "E2から受信したファイルのSHA-256が一致しません。";
        case WifiFailure::drive_lookup: return "Google Drive上のE2録画を確認できません。";
        case WifiFailure::in_flight: return "同じE2録画を別の接続で受信しています。";
    }
    // Reached only by a value that is none of the enumerators, such as an integer cast to the
    // type, since every case above returns. Without it such a value would run off the end of a
    // non-void function.
    return MSG_UNEXPECTED;
}

}  // namespace kestrova::e2
