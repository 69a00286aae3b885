// fake-kestrova: runs the stand-in service and Drive endpoint until it is killed.
//
// Prints four lines on standard output once both servers accept connections:
//   origin=http://127.0.0.1:PORT
//   drive_host=127.0.0.1:PORT
//   ca_file=/path/to/ca.pem
//   state_dir=/path        where the certificates and everything Drive receives are kept

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <pthread.h>

#include <CLI/CLI.hpp>

#include "fake_service.h"

using namespace kestrova;
using namespace kestrova::test;

// Reads the settings, starts the service and waits for a signal. The exit code is 0 after a
// signal, 1 if the service fails, and 2 for bad settings; errors in the command line itself end in
// CLI11's own code.
int main(int argc, char** argv) {
    CLI::App app{"Stand-in Kestrova web service with a Drive resumable upload endpoint"};
    std::string config_path, phone, sms_code = "123456", state_dir;
    std::vector<std::string> sites;
    bool auto_redirect = false;
    int service_port = 0, drive_port = 0;
    app.add_option("--config", config_path, "JSON configuration file (accounts, sites, ports)");
    app.add_option("--phone", phone, "phone number of a single account (digits)");
    app.add_option("--sms-code", sms_code, "SMS code of that account")->capture_default_str();
    app.add_option("--site", sites, "a site of that account as ID=NAME (repeatable)");
    app.add_flag("--auto-redirect", auto_redirect, "sign that account in without the SMS form");
    app.add_option("--service-port", service_port, "port of the service (0: any)")->check(CLI::Range(0, 65535));
    app.add_option("--drive-port", drive_port, "port of the Drive endpoint (0: any)")->check(CLI::Range(0, 65535));
    app.add_option("--state-dir", state_dir, "folder for certificates and Drive contents (kept)");
    // The macro returns from main itself, both on a parse error and after printing the help text.
    CLI11_PARSE(app, argc, argv);

    FakeServiceOptions options;
    try {
        if (!config_path.empty()) {
            std::ifstream in(config_path, std::ios::binary);
            if (!in) throw std::invalid_argument("cannot read " + config_path);
            std::ostringstream text;
            text << in.rdbuf();
            options = options_from_json(json_text::parse(text.str()));
        }
        // An account from the command line is added to those of the configuration file. Without
        // --phone it is only built when the file has no accounts; otherwise --sms-code, --site and
        // --auto-redirect have no effect.
        if (!phone.empty() || options.accounts.empty()) {
            FakeAccount account;
            for (char c : phone.empty() ? std::string("09000000000") : phone)
                if (c >= '0' && c <= '9') account.phone_digits += c;
            if (account.phone_digits.size() < 4) throw std::invalid_argument("--phone needs at least four digits");
            account.sms_code = sms_code;
            account.auto_redirect = auto_redirect;
            if (sites.empty()) sites.push_back("site_demo=デモ事業所");
            for (const std::string& s : sites) {
                // Splits at the first "=", so a name may contain more of them: "a=b=c" is the site
                // "a" named "b=c". An empty id or name is refused.
                auto eq = s.find('=');
                if (eq == std::string::npos || eq == 0 || eq + 1 == s.size())
                    throw std::invalid_argument("--site needs ID=NAME");
                account.sites.push_back(FakeSite{s.substr(0, eq), s.substr(eq + 1), {}});
            }
            options.accounts.push_back(std::move(account));
        }
    } catch (const std::exception& e) {
        std::cerr << "fake-kestrova: " << e.what() << "\n";
        return 2;
    }
    // A port of 0 counts as not given and leaves the configuration file's value in place. Any
    // other value overrides it.
    if (service_port) options.service_port = service_port;
    if (drive_port) options.drive_port = drive_port;
    if (!state_dir.empty()) options.state_dir = state_dir;

    // Every thread inherits the blocked signals, so only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // This has to come before the service is created, since threads take over the signal mask that
    // is in force when they start.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        FakeService service(options);
        // The constructor returns only once both servers run, so a script may connect as soon as
        // it has read these lines. std::endl flushes them, which matters when the output is a
        // pipe.
        std::cout << "origin=" << service.origin() << "\n"
                  << "drive_host=" << service.drive_host() << "\n"
                  << "ca_file=" << service.ca_file().string() << "\n"
                  << "state_dir=" << service.state_dir().string() << std::endl;
        for (const FakeAccount& account : options.accounts) {
            // The accounts go to standard error, so that standard output holds only the lines
            // meant for scripts.
            std::cerr << "account " << account.phone_digits << " (SMS code " << account.sms_code
                      << (account.auto_redirect ? ", signs in at once" : "") << "):";
            for (const FakeSite& site : account.sites) std::cerr << " " << site.id << " \"" << site.name << "\"";
            std::cerr << std::endl;
        }
        int received = 0;
        // Waits here until one of the three blocked signals arrives; the servers work in their own
        // threads meanwhile.
        sigwait(&signals, &received);
        service.stop();
    } catch (const std::exception& e) {
        std::cerr << "fake-kestrova: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
