// libFuzzer target: the ADB server's answer to the host request for the USB transport id,
// read by the program's own host-protocol client over a real TCP connection. The server
// here (127.0.0.1:5037 inside a network namespace of this process's own) answers each
// connection with the input. Whatever it says, the client returns a non-zero id that is
// exactly the one sent, or refuses with a message.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "adb/adb.h"
#include "adb_sim.h"
#include "fuzz_support.h"
#include "platform/network.h"

namespace {

using kestrova::fuzz::require;

// Serves one connection per input on a thread of its own, so the client blocks in its
// reads as it would against a real server.
class ReplyServer {
public:
    ReplyServer() : listener_("127.0.0.1", 5037), thread_([this] { serve(); }) {}

    void set_reply(std::string reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }

private:
    void serve() {
        for (;;) {
            auto connection = listener_.accept(1000);
            if (!connection) continue;
            try {
                std::string request(18, '\0');
                std::size_t got = 0;
                while (got < request.size()) {
                    const std::size_t n = connection->receive_some(request.data() + got, request.size() - got, 5000);
                    if (n == 0) break;
                    got += n;
                }
                require(request == "000ehost:tport:usb");
                std::string reply;
                {
                    std::lock_guard lock(mutex_);
                    reply = reply_;
                }
                connection->send_all(reply, 5000);
            } catch (const std::system_error&) {
                // The client gave up first (it stops reading once it has refused the answer).
            }
        }
    }

    kestrova::platform::TcpListener listener_;
    std::mutex mutex_;
    std::string reply_;
    std::thread thread_;
};

ReplyServer* server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Before any thread: port 5037 is then this process's own, never a real ADB server's.
    kestrova::sim::enter_private_network();
    server = new ReplyServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string reply(kestrova::fuzz::text_of(data, size));
    server->set_reply(reply);
    static kestrova::Adb adb("adb");
    try {
        const std::uint64_t id = adb.usb_transport_id(nullptr);
        require(id != 0 && reply.size() >= 12 && reply.starts_with("OKAY"));
        std::uint64_t sent = 0;
        for (int i = 11; i >= 4; --i) sent = sent << 8 | static_cast<unsigned char>(reply[static_cast<std::size_t>(i)]);
        require(id == sent);
    } catch (const kestrova::ImportFailure&) {
    }
    return 0;
}
