#pragma once

// Secrets in this process's memory: the session token and the Wi-Fi receiver's token.
//
// Kept out of core dumps by marking the whole process not dumpable (Linux: PR_SET_DUMPABLE 0,
// which also keeps other programs of the same user from reading its memory; elsewhere a core
// size limit of 0) from the moment the first secret is held until the process ends. Marking
// only the pages of our own copies (MADV_DONTDUMP) would leave the copies the libraries make
// and free without wiping (libcurl's request headers, TLS record buffers, JSON parse
// buffers) in every dump; and once a secret has passed through them, freed memory may hold
// it for the rest of the run, so the mark is never taken back.

#include <string>

namespace kestrova::platform {

// Cheap and idempotent; called before a secret is read or received.
void keep_secrets_out_of_dumps();

// Overwrites every byte the text holds (its whole allocation) in a way the compiler keeps,
// then empties it.
void wipe(std::string& text);

}  // namespace kestrova::platform
