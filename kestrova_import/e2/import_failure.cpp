// What keeps an E2 copy from being published, in words: apart from the import over USB,
// which needs the device bridge, so that the widget-free core (the Wi-Fi receiver's store)
// has them too.

#include "e2/import.h"

namespace kestrova::e2 {

std::string sentence(CopyFailure code, const FailureDetails& details) {
    switch (code) {
        case CopyFailure::changed: return "取り込み中にE2の録画が変わりました。録画状態を確認してやり直してください。";
        case CopyFailure::clash: return "取り込み中に同じ録画フォルダが作成されました。管理者に確認してください。";
        case CopyFailure::no_space:
            return "PCの空き容量が足りません。管理者に空き容量を増やしてもらってください。必要な空き容量：" +
                   (details.empty() ? std::string() : details[0]) + " GB + 256 MB";
    }
    return MSG_UNEXPECTED;
}

}  // namespace kestrova::e2
