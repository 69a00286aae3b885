// Secrets in memory on Windows.

#include "platform/secrets.h"

#define NOMINMAX
#include <windows.h>

#include "platform/os.h"

namespace kestrova::platform {

void keep_secrets_out_of_dumps() {
    // Whether a crash leaves a dump is Windows Error Reporting's setting; not changed here.
}

void os::zero_memory(void* data, std::size_t size) { SecureZeroMemory(data, size); }

}  // namespace kestrova::platform
