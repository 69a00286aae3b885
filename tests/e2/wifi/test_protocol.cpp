// The line protocol: line reading, the request head, and the same rules seen over real sockets.

#include "wifi_fixture.h"

using namespace kestrova;
using namespace kestrova::wifi_test;
namespace detail = kestrova::e2::detail;

namespace {

// Runs the head parser on bytes held in memory and gives the failure it throws, or nullopt when
// the whole head is accepted. The tests below need this because a socket reply reads
// REQUEST_REJECTED for a wrong token and a wrong type alike, while the code tells them apart.
std::optional<e2::WifiFailure> failure_of_request(const std::string& bytes) {
    StringSource source(bytes);
    detail::BufferedReader reader(source);
    return test::code_of<e2::WifiFailure>([&] { detail::read_request(reader, TOKEN); });
}

// Well formed but tied to no content: parsing a head checks the form of the digest, so 64
// lower-case hex digits are enough here.
const std::string DIGEST = std::string(64, 'a');

}  // namespace

// The limit counts the line feed, so 1023 characters still fit. ASCII here means bytes up to 0x7f:
// control characters pass, while the two bytes of an accented letter make the whole line
// unreadable.
TEST(WifiProtocol, LinesAreAsciiUpToTheirLineFeedAndAtMost1024Bytes) {
    struct Case {
        std::string bytes;
        // nullopt means that no line could be read, which differs from the empty line that a lone
        // line feed gives.
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {"abc\n", "abc"},
        {"\n", ""},
        {std::string(1023, 'x') + "\n", std::string(1023, 'x')},  // 1024 bytes with its line feed
        {std::string(1024, 'x') + "\n", std::nullopt},            // 1025
        {std::string(5000, 'x') + "\n", std::nullopt},
        {"abc", std::nullopt},  // the stream ends first
        {"", std::nullopt},     // nothing arrives
        {"ab\r\n", "ab\r"},     // only the line feed is removed
        {"caf\xc3\xa9\n", std::nullopt},
        {"\x01\x7f\t\n", "\x01\x7f\t"},
    };
    for (const auto& c : cases) {
        StringSource source(c.bytes);
        detail::BufferedReader reader(source);
        EXPECT_EQ(reader.read_line(), c.line) << c.bytes.substr(0, 40);
    }

    // A body that follows its head in the same piece comes out of the same buffer.
    StringSource source("first\nsecond\nBODY-BYTES", 4096);
    // Lines and body must go through one reader. The source holds 23 bytes, 13 of them in the two
    // lines; what the reader has buffered past a line feed would be lost to a second reader.
    detail::BufferedReader reader(source);
    EXPECT_EQ(reader.read_line(), "first");
    EXPECT_EQ(reader.read_line(), "second");
    char body[64];
    // Each read appends after the bytes already taken, and a read of 0 ends the loop. With 10
    // bytes in a buffer of 64 there is still room at that point, so the 0 means the end of the
    // stream and not a full buffer.
    std::size_t got = 0;
    while (std::size_t n = reader.read_some(body + got, sizeof body - got)) got += n;
    EXPECT_EQ(std::string(body, got), "BODY-BYTES");
    // Counts what read_some handed out, without the 13 bytes of the two lines.
    EXPECT_EQ(reader.body_bytes(), 10u);
}

// An unknown type with a wrong token must fail as authentication, so a sender without the token
// learns nothing about the types. The token is also judged before the rest of the head is read:
// the second case lacks its terminator and still fails on the token.
TEST(WifiProtocol, TokenIsComparedBeforeTheTypeIsLookedAt) {
    // As long as the real token, so the content decides and not the length; the case with
    // TOKEN.substr(1) covers the length.
    const std::string wrong(64, 'b');
    // Both complete heads end with the line feed of an empty terminator line. Cutting that last
    // byte leaves the terminator unfinished, and putting text before it makes the terminator
    // non-empty.
    const std::string check = e2wifi::file_head(e2wifi::CHECK_FILE_TYPE, TOKEN, NAME, "id.txt", "7", DIGEST);
    const std::string finish = e2wifi::finish_head(TOKEN, NAME, DIGEST);
    struct Case {
        std::string bytes;
        std::optional<e2::WifiFailure> failure;
    };
    const Case cases[] = {
        {"NO-SUCH-TYPE 1\n" + wrong + "\n\n", e2::WifiFailure::authentication},
        {std::string(e2wifi::FILE_TYPE) + "\n" + wrong + "\n", e2::WifiFailure::authentication},
        {"NO-SUCH-TYPE 1\n" + TOKEN + "\n\n", e2::WifiFailure::request_type},
        {"KESTROVA-E2-FILE 2\n" + TOKEN + "\n\n", e2::WifiFailure::request_type},
        {std::string(e2wifi::FILE_TYPE) + "\r\n" + TOKEN + "\n\n", e2::WifiFailure::request_type},
        {std::string(e2wifi::FILE_TYPE) + "\n" + TOKEN + "\r\n\n", e2::WifiFailure::authentication},
        {std::string(e2wifi::FILE_TYPE) + "\n" + TOKEN.substr(1) + "\n\n", e2::WifiFailure::authentication},
        {std::string(e2wifi::FILE_TYPE) + "\n", e2::WifiFailure::request_read},
        {"", e2::WifiFailure::request_read},
        {check, std::nullopt},
        {check.substr(0, check.size() - 1) + "x\n", e2::WifiFailure::file_info},  // terminator not empty
        {check.substr(0, check.size() - 1), e2::WifiFailure::request_read},         // no terminator
        {finish, std::nullopt},
        {finish.substr(0, finish.size() - 1) + "-\n", e2::WifiFailure::finish_info},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of_request(c.bytes), c.failure) << c.bytes.substr(0, 60);
}

// The upper limit is inclusive: 274877906944 passes and one more is refused. Leading zeros do not
// count towards it, and a number of 32 digits, too large for 64 bits, is refused instead of
// wrapping round to a small size.
TEST(WifiProtocol, SizeLineIsDecimalDigitsUpTo2To38) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> size;
    };
    const Case cases[] = {
        {"7", 7},
        {"007", 7},
        {"0", 0},  // read, and refused by the store
        {"274877906944", e2::MAX_FILE_SIZE},
        {"0000274877906944", e2::MAX_FILE_SIZE},
        {"274877906945", std::nullopt},
        {"99999999999999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::parse_size(c.text), c.size) << c.text;
        const std::string head = e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, NAME, "id.txt", c.text, DIGEST);
        // The same text inside an otherwise valid head: "007" parses to 7 and the head passes,
        // "+5" parses to nothing and the head fails as file_info.
        EXPECT_EQ(failure_of_request(head), c.size ? std::nullopt : std::optional(e2::WifiFailure::file_info)) << c.text;
    }
}

// Adds nothing to the fixture; it gives the socket tests a suite name of their own, since
// WifiProtocol is made of plain TEST cases and a suite cannot mix those with TEST_F.
class WifiWire : public WifiTest {};

TEST_F(WifiWire, LineAndSizeRulesOverTheSocket) {
    start();
    const std::string content = "7 bytes";
    // Placed in staging by hand, so the check requests find a stored file without a transfer
    // before them.
    test::write_file(staging / NAME / "id.txt", content);
    const std::string digest = crypto::sha256_hex(content);
    const std::string verified = "PC_FILE_VERIFIED " + digest;
    struct Case {
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {check_head("id.txt", "7", digest), verified},
        {check_head("id.txt", "007", digest), verified},
        {check_head("id.txt", std::string(1022, '0') + "7", digest), verified},  // a line of 1024 bytes
        {check_head("id.txt", std::string(1023, '0') + "7", digest), "REQUEST_REJECTED"},  // 1025
        {check_head("id.txt", "8", digest), "FILE_MISSING"},
        {check_head("id.txt", "0", digest), "REQUEST_REJECTED"},
        {check_head("id.txt", "", digest), "REQUEST_REJECTED"},
        {check_head("id.txt", "+7", digest), "REQUEST_REJECTED"},
        {check_head("id.txt", "274877906945", digest), "REQUEST_REJECTED"},
        {check_head("id.txt", "7", std::string(64, 'A')), "REQUEST_REJECTED"},
        // Carriage returns stay part of the line and fail the comparison.
        {"KESTROVA-E2-CHECK-FILE 1\r\n" + check_head("id.txt", "7", digest).substr(25), "REQUEST_REJECTED"},
        {check_head("id.txt", "7", digest).substr(0, 25) + TOKEN + "\r\n" +
             check_head("id.txt", "7", digest).substr(25 + 65),
         "REQUEST_REJECTED"},
        // A wrong token is refused whatever the type says.
        {"NO-SUCH-TYPE 1\n" + std::string(64, 'b') + "\n\n", "REQUEST_REJECTED"},
        {e2wifi::file_head(e2wifi::CHECK_FILE_TYPE, std::string(64, 'b'), NAME, "id.txt", "7", digest),
         "REQUEST_REJECTED"},
        {"NO-SUCH-TYPE 1\n" + TOKEN + "\n\n", "REQUEST_REJECTED"},
        {"", "REQUEST_REJECTED"},
    };
    for (const auto& c : cases) EXPECT_EQ(e2wifi::send_request(at, c.request), c.reply) << c.request.substr(0, 80);

    // "007" announces seven bytes; "0" announces nothing and is refused before anything is made.
    const std::string body = "seven!!";
    EXPECT_EQ(e2wifi::send_request(at, e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, NAME, "Sensors/mag.csv", "007",
                                                     crypto::sha256_hex(body)) +
                                       body),
              "PC_FILE_VERIFIED " + crypto::sha256_hex(body));
    EXPECT_EQ(test::read_file(staging / NAME / "Sensors" / "mag.csv"), body);
    EXPECT_EQ(e2wifi::send_request(at, e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, NAME, "Sensors/gyro.csv", "0",
                                                     crypto::sha256_hex(""))),
              "REQUEST_REJECTED");
    // Neither gyro.csv nor a partial file was left by the refused transfer.
    EXPECT_EQ(test::names_in(staging / NAME / "Sensors"), std::vector<std::string>{"mag.csv"});
}

TEST_F(WifiWire, PathsOutsideTheNativeFilesAreRefused) {
    start();
    // Seven bytes, matching the size and digest sent with each case, so the name or the path is
    // the one reason left to refuse.
    const std::string body = "payload";
    const std::string digest = crypto::sha256_hex(body);
    struct Case {
        std::string name, relative;
    };
    // Paths are matched exactly, including case and separator, and "Audio/../id.txt" is refused
    // although it would resolve to a permitted file. The last two names miss the form of eight
    // digits, an underscore and six digits: one is a digit short, the other has a hyphen.
    const Case cases[] = {
        {NAME, "metadata.json"},
        {NAME, "../x"},
        {NAME, "Audio/../id.txt"},
        {NAME, "/etc/passwd"},
        {NAME, "Audio\\audio.mp4"},
        {NAME, "audio/audio.mp4"},
        {NAME, "Audio/audio.mp4.receiving"},
        {NAME, ""},
        {"../" + NAME, "id.txt"},
        {"..", "id.txt"},
        {"20260910_18583", "id.txt"},
        {"20260910-185832", "id.txt"},
    };
    for (const auto& c : cases) {
        const std::string head = e2wifi::file_head(e2wifi::FILE_TYPE, TOKEN, c.name, c.relative, "7", digest);
        EXPECT_EQ(e2wifi::send_request(at, head + body), "REQUEST_REJECTED") << c.name << " " << c.relative;
    }
    // Not even a folder for the valid recording name was made, so the path is checked before
    // anything is created.
    EXPECT_EQ(test::names_in(staging), std::vector<std::string>{});
    // A path that climbed out of staging to the top of the test's folder would show up here as
    // another name.
    EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"library", "run"}));
}

TEST(WifiSentences, EachFailure) {
    const std::pair<e2::WifiFailure, const char*> sentences[] = {
        {e2::WifiFailure::request_read, "Wi-Fi受信の要求を読み込めません。"},
        {e2::WifiFailure::authentication, "Wi-Fi受信の認証に失敗しました。"},
        {e2::WifiFailure::request_type, "Wi-Fi受信の要求を確認できません。"},
        {e2::WifiFailure::file_info, "Wi-Fi受信のファイル情報を確認できません。"},
        {e2::WifiFailure::finish_info, "Wi-Fi受信の録画情報を確認できません。"},
        {e2::WifiFailure::history_read, "E2のWi-Fi受信履歴を読み込めません。"},
        {e2::WifiFailure::history_check, "E2のWi-Fi受信履歴を確認できません。"},
        {e2::WifiFailure::history_ambiguous, "E2のWi-Fi受信履歴を特定できません。"},
        {e2::WifiFailure::config_read, "E2のWi-Fi受信設定を読み込めません。"},
        {e2::WifiFailure::config_check, "E2のWi-Fi受信設定を確認できません。"},
        {e2::WifiFailure::store_folder, "Wi-Fi受信の保存先を利用できません。"},
        {e2::WifiFailure::file_path, "Wi-Fi受信の録画パスを確認できません。"},
        {e2::WifiFailure::file_differs, "同じ名前のE2録画が以前の受信内容と異なります。"},
        {e2::WifiFailure::receive_cut, "E2からのWi-Fi受信が途中で切れました。"},
        {e2::WifiFailure::recording_incomplete, "Wi-Fiで受信したE2録画が揃っていません。"},
        {e2::WifiFailure::manifest_mismatch, "E2録画の一覧とSHA-256が一致しません。"},
        {e2::WifiFailure::device_metadata, "E2録画の情報を読み込めません。"},
        {e2::WifiFailure::file_sha256, "E2から受信したファイルのSHA-256が一致しません。"},
        {e2::WifiFailure::drive_lookup, "Google Drive上のE2録画を確認できません。"},
        {e2::WifiFailure::in_flight, "同じE2録画を別の接続で受信しています。"},
    };
    // Checks just the rows listed, so a new failure code needs a row of its own. The number
    // printed on a mismatch is the code's enum value.
    for (const auto& [code, text] : sentences) EXPECT_EQ(sentence(code), text) << static_cast<int>(code);
}
