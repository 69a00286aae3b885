#pragma once

// What the POSIX files of the platform (Linux and macOS) share with the few functions each of
// the two has its own way (linux/linux.cpp, macos/macos.cpp). Not for use outside platform/.

#include <chrono>
#include <string>
#include <vector>

namespace kestrova::platform::posix {

// Runs a file manager's command; false when it could not start or exited with a failure. A
// command still running after `wait` holds the file manager's window: it counts as shown and
// is reaped when it ends.
bool run_file_manager(std::vector<std::string> arguments, std::chrono::milliseconds wait);
// A pipe whose two ends close on exec; false when the system refused.
bool cloexec_pipe(int (&fds)[2]);
// A new IPv4 stream socket that closes on exec; -1 with errno set when the system refused.
int listening_socket();
// The next connection of a listening socket, non-blocking and closed on exec; -1 with errno
// set when there is none or the system refused.
int accept_connection(int listener);

}  // namespace kestrova::platform::posix
