/*
 * Gives the tests scratch folders, whole-file reading and writing, and a way to run programs and
 * capture what they print. run_in_sandbox builds a bubblewrap command line around the caller's
 * arguments and hands it to run_process, which forks, feeds the input, drains the output until it
 * ends and then reaps the child. A folder, file, pipe or fork that cannot be had is thrown as an
 * exception, while a program that ends badly is reported in ProcessResult.
 */
#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrova::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrova-test-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern itself, so path_ takes its value after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests make read-only folders now and then; make them writable before removal.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the second test a link would have the permissions
        // of its target, perhaps outside path_, changed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The iterator yields what lies below path_, not path_ itself.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input) {
    int out_pipe[2], in_pipe[2];
    // O_CLOEXEC closes the child's original ends at exec, while the dup2 copies on 0, 1 and 2 stay
    // open. Otherwise the child would hold the write end of its own input and never see it end.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(out_pipe[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(in_pipe[0]);
    if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
    ::close(in_pipe[1]);
    ProcessResult result;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
        if (got > 0) {
            result.output.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    ::close(out_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that execvp cannot start shows up here as exit code 127.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

fs::path executable_directory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

ProcessResult run_in_sandbox(const Sandbox& sandbox, const std::vector<std::string>& argv) {
    std::vector<std::string> command{"/usr/bin/bwrap", "--dev-bind", "/", "/", "--die-with-parent"};
    // bwrap applies mounts in order, so this bind must come after the one of /, which would
    // otherwise cover it.
    if (sandbox.hosts_file) command.insert(command.end(), {"--ro-bind", sandbox.hosts_file->string(), "/etc/hosts"});
    for (const char* name : {"KESTROVA_ADB", "ANDROID_HOME", "ANDROID_SDK_ROOT", "LOCALAPPDATA", "KESTROVA_CA_BUNDLE",
                             "KESTROVA_API_ORIGIN", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"})
        command.insert(command.end(), {"--unsetenv", name});
    // Set after the clearing, so that a test can give a cleared variable its own value.
    for (const auto& [name, value] : sandbox.env) command.insert(command.end(), {"--setenv", name, value});
    command.insert(command.end(), argv.begin(), argv.end());
    return run_process(command);
}

}  // namespace kestrova::test
