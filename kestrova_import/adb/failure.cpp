// What the bridge to a device fails on, in words: apart from the bridge itself, which runs adb
// through Qt, so that the widget-free core (the E2 receiver's store) has them too.

#include "adb/adb.h"

namespace kestrova {

std::string sentence(AdbFailure code, const FailureDetails&) {
    switch (code) {
        case AdbFailure::not_startable:
            return "USB接続に必要なプログラムを起動できません。管理者にアプリを入れ直してもらってください。";
        case AdbFailure::not_found:
            return "USB接続に必要なプログラムが見つかりません。管理者にアプリを入れ直してもらってください。";
        case AdbFailure::timed_out:
            return "端末との通信に時間がかかっています。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
        case AdbFailure::not_utf8:
            return "端末から録画情報を読み込めません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
        case AdbFailure::several_devices:
            return "端末を確認できません。接続する端末を1台にして、もう一度「接続」を押してください。";
        case AdbFailure::transport:
            return "端末との接続を確認できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
        case AdbFailure::connect:
            return "端末の電源を入れ、データ通信に対応したUSB-Cケーブルで1台だけつないでください。\n"
                   "つなぎ直したら、もう一度「接続」を押してください。";
        case AdbFailure::no_serial:
            return "端末を確認できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
        case AdbFailure::connection_cut:
            return "端末との通信が途切れました。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
        case AdbFailure::communication:
            return "端末と通信できません。USBケーブルをつなぎ直し、もう一度「接続」を押してください。";
    }
    return sentence(CommonFailure::unexpected);
}

DeviceTimedOut::DeviceTimedOut() : ImportFailure(AdbFailure::timed_out) {}

}  // namespace kestrova
