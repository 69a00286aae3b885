#pragma once

// Which operating system this is, its environment, its errors, its path encoding and the
// names of this process's threads.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrova::platform {

namespace fs = std::filesystem;

// Running on Windows: the text convention for files written for people (CR LF).
bool windows();
bool macos();

// Environment variable, or empty when unset.
std::string environment(const char* name);

// Exception type for operating-system failures below the user-facing layer.
std::system_error os_error(const std::string& what, int code);

// Paths from and to UTF-8 text (the program's internal encoding for names).
fs::path path_from_utf8(std::string_view text);
std::string utf8_of(const fs::path& path);

// How many files and sockets this process may have open at once (the soft limit).
std::size_t open_file_limit();

// Names the calling thread for debuggers and process listings. Linux keeps the first 15 bytes.
void set_current_thread_name(const std::string& name);

// Gives the memory this process has freed back to the system where the allocator keeps it
// (glibc keeps a worker thread's freed memory in that thread's own arena).
void return_free_memory();

}  // namespace kestrova::platform
