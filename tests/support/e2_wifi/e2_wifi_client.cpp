#include "e2_wifi_client.h"

#include <future>
#include <vector>

#include "base/crypto.h"
#include "e2/recording.h"
#include "platform/files.h"
#include "recording/recording.h"

namespace kestrova::test::e2wifi {

namespace {

bool success(const std::optional<std::string>& reply) {
    // The trailing space is part of the match, so a bare "PC_FILE_VERIFIED" with nothing after it
    // is no success, and neither is an absent reply.
    return reply && (reply->starts_with("PC_FILE_VERIFIED ") || reply->starts_with("PC_RECORDING_VERIFIED ") ||
                     reply->starts_with("GOOGLE_DRIVE_UPLOAD_VERIFIED "));
}

}  // namespace

std::string file_head(std::string_view type, std::string_view token, std::string_view name, std::string_view relative,
                      std::string_view size, std::string_view digest) {
    std::string head;
    // The empty last element adds the blank line that ends the head: the last lines come out as
    // "<size>\n<digest>\n\n", and body bytes follow directly.
    for (std::string_view line : {type, token, name, relative, size, digest, std::string_view()}) {
        head.append(line);
        head += '\n';
    }
    return head;
}

std::string finish_head(std::string_view token, std::string_view name, std::string_view manifest) {
    std::string head;
    for (std::string_view line : {FINISH_TYPE, token, name, manifest, std::string_view()}) {
        head.append(line);
        head += '\n';
    }
    return head;
}

Connection::Connection(const Endpoint& at, int timeout_ms) : timeout_ms_(timeout_ms) {
    connection_.connect(at.host, at.port, timeout_ms);
}

void Connection::send(std::string_view bytes) { connection_.send_all(bytes, timeout_ms_); }

void Connection::send_file_bytes(const fs::path& file) {
    platform::File input = platform::File::open_read(file);
    std::vector<char> piece(HASH_BLOCK_SIZE);
    for (;;) {
        // An empty file sends nothing, as the first read already returns 0; the last piece may be
        // shorter than the buffer.
        const std::size_t got = input.read_full(piece.data(), piece.size());
        if (got == 0) break;
        connection_.send_all(std::string_view(piece.data(), got), timeout_ms_);
    }
}

std::optional<std::string> Connection::reply() {
    std::string line;
    char c;
    try {
        // Reading one byte at a time takes nothing past the line feed, so closed_by_server() can
        // still see what follows the reply. Text cut off before its line feed is dropped and
        // counts as no reply.
        while (connection_.receive_some(&c, 1, timeout_ms_) == 1) {
            if (c == '\n') return line;
            line += c;
        }
    } catch (const std::system_error&) {
    }
    return std::nullopt;
}

bool Connection::closed_by_server() {
    char c;
    try {
        // This consumes a byte if one is there, so call it after reply(), not before.
        return connection_.receive_some(&c, 1, timeout_ms_) == 0;
    } catch (const std::system_error&) {
        return true;  // reset
    }
}

namespace {

// One request on a new connection: the head, the body file if any, the end of sending, the reply.
std::optional<std::string> request_with_body(const Endpoint& at, std::string_view head, const fs::path* body) {
    // Constructed outside the try, so an error in connecting reaches the caller, unlike one in
    // sending.
    Connection connection(at);
    try {
        connection.send(head);
        if (body) connection.send_file_bytes(*body);
        connection.shutdown_send();
    } catch (const std::system_error&) {
        // Refused early: the reply may still be there.
    }
    return connection.reply();
}

}  // namespace

std::optional<std::string> send_request(const Endpoint& at, std::string_view request) {
    return request_with_body(at, request, nullptr);
}

std::optional<std::string> send_file(const Endpoint& at, std::string_view name, std::string_view relative,
                                     const fs::path& file) {
    // Size and checksum go into the head before the body is read, so the file must not change
    // during the call.
    return request_with_body(
        at, file_head(FILE_TYPE, at.token, name, relative, std::to_string(fs::file_size(file)), checksum(file)), &file);
}

std::optional<std::string> check_file(const Endpoint& at, std::string_view name, std::string_view relative,
                                      const fs::path& file) {
    return send_request(at, file_head(CHECK_FILE_TYPE, at.token, name, relative, std::to_string(fs::file_size(file)),
                                  checksum(file)));
}

std::optional<std::string> finish_recording(const Endpoint& at, std::string_view name, std::string_view manifest) {
    return send_request(at, finish_head(at.token, name, manifest));
}

std::string manifest_of(const fs::path& folder) {
    std::string rows;
    for (std::string_view path : e2::NATIVE_FILES) {
        const fs::path file = folder / path;
        // The digest covers these rows in NATIVE_FILES order, each
        // "path<tab>size<tab>checksum<newline>"; another order or separator gives another digest.
        rows += std::string(path) + "\t" + std::to_string(fs::file_size(file)) + "\t" + checksum(file) + "\n";
    }
    return crypto::sha256_hex(rows);
}

std::optional<std::string> send_recording(const Endpoint& at, const fs::path& folder, bool parallel) {
    // The last path component becomes the recording name, so the folder must be given without a
    // trailing slash, which would leave the name empty.
    const std::string name = folder.filename().string();
    std::vector<std::string_view> missing;
    for (std::string_view path : e2::NATIVE_FILES) {
        auto reply = check_file(at, name, path, folder / path);
        if (reply == "FILE_MISSING") missing.push_back(path);
        else if (!success(reply)) return reply;
    }
    std::vector<std::future<std::optional<std::string>>> sent;
    for (std::string_view path : missing) {
        // `path` is copied because the loop variable changes; the references stay valid because
        // the futures are destroyed before `name` and wait for any thread still running.
        auto send = [&at, &name, &folder, path] { return send_file(at, name, path, folder / path); };
        // A deferred task runs only inside get() below, so without `parallel` the files go out one
        // after another.
        sent.push_back(std::async(parallel ? std::launch::async : std::launch::deferred, send));
    }
    std::optional<std::string> failed;
    for (auto& reply : sent) {
        auto value = reply.get();
        // Every future is collected even after a failure, and the first failure in file order
        // wins. An absent reply is kept as "", so that `failed` is set and the finish request is
        // not sent.
        if (!success(value) && !failed) failed = value.value_or("");
    }
    if (failed) return failed;
    return finish_recording(at, name, manifest_of(folder));
}

}  // namespace kestrova::test::e2wifi
