#include "platform/secrets.h"

#include "platform/os.h"

namespace kestrova::platform {

void wipe(std::string& text) {
    // Up to the capacity: bytes past the current size may hold an earlier, longer value.
    text.resize(text.capacity());
    if (!text.empty()) os::zero_memory(text.data(), text.size());
    text.clear();
}

}  // namespace kestrova::platform
