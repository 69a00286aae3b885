// Failures carry a code that code compares, and the sentence of their area's table.

#include <gtest/gtest.h>

#include "base/failure.h"
#include "test_support.h"

using namespace kestrova;

namespace example {

// Two areas whose codes share their numbers.
enum class Copying { disk_full, changed };
enum class Sending { refused, changed };

// disk_full reads details.at(0), so it has to be raised with one detail: {"2.5 GB"} puts 2.5 GB
// between the brackets. changed needs none.
std::string sentence(Copying code, const FailureDetails& details) {
    switch (code) {
        case Copying::disk_full: return "空きが足りません（" + details.at(0) + "）。";
        case Copying::changed: return "変わりました。";
    }
    return {};
}
// Whatever is not refused gets the second sentence, so a new Sending code needs a branch of its
// own here.
std::string sentence(Sending code, const FailureDetails&) {
    return code == Sending::refused ? "拒否されました。" : "送信中に変わりました。";
}

}  // namespace example

TEST(Failure, CarriesItsAreasCodeAndTheSentenceOfItsTable) {
    const ImportFailure full(example::Copying::disk_full, {"2.5 GB"});
    EXPECT_STREQ(full.what(), "空きが足りません（2.5 GB）。");
    EXPECT_EQ(full.code<example::Copying>(), example::Copying::disk_full);
    EXPECT_EQ(full.details(), FailureDetails{"2.5 GB"});

    // The same number in another area is another code.
    const ImportFailure changed(example::Copying::changed);
    // changed is 1 in both enums, so a match on the number alone would let the Sending checks
    // below succeed.
    EXPECT_TRUE(changed.is(example::Copying::changed));
    EXPECT_FALSE(changed.is(example::Sending::changed));
    EXPECT_EQ(changed.code<example::Sending>(), std::nullopt);
    EXPECT_EQ(kestrova::test::code_of<example::Copying>([] { throw ImportFailure(example::Copying::changed); }),
              example::Copying::changed);
    // A callable that throws nothing yields nullopt, so a failure that never happens cannot pass
    // for a code.
    EXPECT_EQ(kestrova::test::code_of<example::Copying>([] {}), std::nullopt);
}

TEST(Failure, CancelsAreTheCommonCodeOrTheirOperationsOwn) {
    try {
        CancelEvent cancel;
        cancel.set();
        check_cancelled(&cancel);
        // FAIL returns from the test, so a check that does not throw cannot slip past the catch
        // block.
        FAIL() << "a set event must throw";
    } catch (const ImportCancelled& cancelled) {
        EXPECT_TRUE(cancelled.is(CommonFailure::cancelled));
        EXPECT_STREQ(cancelled.what(), "処理を中止しました。");
    }
    // The type stays ImportCancelled while code and sentence come from Sending, so a handler can
    // catch cancels by type whatever their area.
    const ImportCancelled own(example::Sending::refused);
    EXPECT_TRUE(own.is(example::Sending::refused));
    EXPECT_STREQ(own.what(), "拒否されました。");
}

TEST(Failure, CommonSentences) {
    EXPECT_EQ(sentence(CommonFailure::cancelled), "処理を中止しました。");
    EXPECT_EQ(sentence(CommonFailure::unexpected),
              "予期しない問題が発生しました。アプリを終了して、もう一度起動してください。解決しない場合は管理者に連絡してください。");
}
