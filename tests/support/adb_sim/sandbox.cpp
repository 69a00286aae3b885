// The device shell's world: a bubblewrap sandbox in which the device's storage is the
// only writable place, and small stand-ins for the commands that only exist on devices.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include "internal.h"

namespace kestrova::sim::detail {

namespace {

// Each stand-in reads what tests configured from /sim/state (read-only) and keeps what
// the device itself changes (its clock) in /sim/rw. They run under bash, whatever the
// device's /bin/sh is, and answer in the words of the flavour named by @FLAVOUR@.

constexpr const char* DATE = R"SH(#!/bin/bash
# date on the device's simulated clock: the offset from the PC's clock lives in
# /sim/rw/clock_offset, so -s changes the device and never the PC. The flavour's own date
# parses and prints, so a time it refuses fails here too.
tool=(@DATE@)
offset=$(cat /sim/rw/clock_offset 2>/dev/null)
[[ $offset =~ ^-?[0-9]+$ ]] || offset=0
set_to= setting= given= utc= parse_format=
args=()
while (($#)); do
  a=$1; shift
  case $a in
    -s|--set) setting=1; set_to=$1; shift ;;
    --set=*) setting=1; set_to=${a#--set=} ;;
    -s?*) setting=1; set_to=${a#-s} ;;
    -d|--date) given=1; args+=("$a" "$1"); shift ;;
    --date=*|-d?*) given=1; args+=("$a") ;;
    -D) if [ @FLAVOUR@ = busybox ]; then parse_format=$1; shift; else args+=("$a"); fi ;;
    -r|--reference) args+=("$a" "$1"); shift ;;
    -u|--utc|--universal) utc=1; args+=("$a") ;;
    +*|-*) args+=("$a") ;;
    *) echo "date: the simulated date sets its clock only with -s" >&2; exit 1 ;;
  esac
done
if [ -n "$setting" ]; then
  new=$("${tool[@]}" ${utc:+-u} ${parse_format:+-D "$parse_format"} -d "$set_to" +%s) || exit 1
  if ((new < 0)); then
    # The kernel refuses a time before 1970: busybox says so, prints the time and succeeds.
    if [ @FLAVOUR@ = busybox ]; then
      echo "date: can't set date: Invalid argument" >&2
      exec "${tool[@]}" -d "@$new" "${args[@]}"
    fi
    echo "date: cannot set date: Invalid argument" >&2
    exit 1
  fi
  printf '%s\n' "$((new - $(/bin/date +%s)))" > /sim/rw/clock_offset || exit 1
  exec "${tool[@]}" -d "@$new" "${args[@]}"
fi
if [ -n "$given" ] || [ "$offset" = 0 ]; then
  exec "${tool[@]}" "${args[@]}"
fi
exec "${tool[@]}" -d "@$(($(/bin/date +%s) + offset))" "${args[@]}"
)SH";

// The last mode option wins. Showing goes through /sim/bin/date, so the output carries the
// simulated offset. Writing changes no clock: it appends one line to hwclock_writes, so the number
// of lines is the number of writes. Reading succeeds without any effect.
constexpr const char* HWCLOCK = R"SH(#!/bin/bash
# hwclock: the device's hardware clock follows its simulated system clock, unless the
# device has none (/sim/state/no_rtc).
mode=show
for a in "$@"; do
  case $a in
    -w|--systohc) mode=write ;;
    -s|--hctosys) mode=read ;;
    -r|--show) mode=show ;;
    -u|--utc|-l|--localtime) ;;
    *) echo "hwclock: unrecognized option '$a'" >&2; exit 1 ;;
  esac
done
if [ -e /sim/state/no_rtc ]; then
  case @FLAVOUR@ in
    busybox) echo "hwclock: can't open '/dev/misc/rtc': No such file or directory" >&2 ;;
    toybox) echo "hwclock: /dev/rtc0: No such file or directory" >&2 ;;
    *) echo "hwclock: Cannot access the Hardware Clock via any known method." >&2 ;;
  esac
  exit 1
fi
case $mode in
  write) echo w >> /sim/rw/hwclock_writes || exit 1 ;;
  read) ;;
  show) /sim/bin/date ;;
esac
)SH";

constexpr const char* MOUNT = R"SH(#!/bin/bash
# mount: lists the mounts configured for this device; it never mounts anything.
if [ $# -gt 0 ]; then echo "mount: permission denied (are you root?)" >&2; exit 1; fi
cat /sim/state/mount
)SH";

// Arguments are ignored, so options such as -T do not change the output. Toybox and busybox share
// one wording for the refusal.
constexpr const char* DMESG = R"SH(#!/bin/bash
# dmesg: the kernel lines configured for this device, or the refusal of a kernel that
# does not let this user read them (/sim/state/dmesg_denied).
if [ -e /sim/state/dmesg_denied ]; then
  case @FLAVOUR@ in
    gnu) echo "dmesg: read kernel buffer failed: Operation not permitted" >&2 ;;
    *) echo "dmesg: klogctl: Operation not permitted" >&2 ;;
  esac
  exit 1
fi
cat /sim/state/dmesg
)SH";

// Each table line is a name followed by its process ids. With the line "cam 12 34", "pidof cam"
// prints "12 34" and exits 0. A name listed without ids counts as not running, and when nothing
// matches the script prints nothing and exits 1.
constexpr const char* PIDOF = R"SH(#!/bin/bash
# pidof: answers from the process table configured for this device.
status=1; out=
for name in "$@"; do
  case $name in -*) continue ;; esac
  while read -r n pids; do
    if [ "$n" = "$name" ] && [ -n "$pids" ]; then out="${out:+$out }$pids"; status=0; fi
  done < /sim/state/processes
done
[ "$status" -eq 0 ] && printf '%s\n' "$out"
exit $status
)SH";

// The delay is split into seconds and three padded digits: 1500 becomes "1.500" and 50 becomes
// "0.050"; without the padding 50 would sleep half a second. A missing or non-numeric delay means
// no wait.
constexpr const char* SYNC = R"SH(#!/bin/bash
# sync: the PC's own sync would flush every disk of the PC; the storage needs nothing
# more. A slow card is a delay in milliseconds in /sim/state/sync_delay_ms.
if [ -e /sim/state/sync_delay_ms ] && read -r ms < /sim/state/sync_delay_ms && [[ $ms =~ ^[0-9]+$ ]]; then
  /bin/sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
fi
exit 0
)SH";

// The filter is a plain substring, since it is quoted inside the pattern; with no filter every
// package matches. Of several filters the last one counts, and options are skipped.
constexpr const char* PM = R"SH(#!/bin/bash
# pm: only "pm list packages [FILTER]", answered from the installed-package list.
if [ "$1" != list ] || [ "$2" != packages ]; then
  echo "Error: unknown command '$*'" >&2
  exit 255
fi
shift 2
filter=
for a in "$@"; do case $a in -*) ;; *) filter=$a ;; esac; done
while IFS= read -r p; do
  [ -n "$p" ] || continue
  case $p in *"$filter"*) printf 'package:%s\n' "$p" ;; esac
done < /sim/state/packages
)SH";

// These paths are valid on the host and in the sandbox alike, because /usr is bound at the same
// place. The applet links depend on that.
constexpr const char* TOYBOX = "/usr/bin/toybox";
constexpr const char* MKSH = "/usr/bin/mksh";
constexpr const char* BUSYBOX = "/usr/bin/busybox";

const char* flavour_name(ShellTools tools) {
    switch (tools) {
        case ShellTools::toybox: return "toybox";
        case ShellTools::busybox: return "busybox";
        case ShellTools::gnu: return "gnu";
    }
    return "gnu";
}

// The result can be two words, such as "/usr/bin/toybox date". The script places it unquoted in a
// bash array, which splits it into the program and its applet.
std::string date_tool(ShellTools tools) {
    return tools == ShellTools::gnu ? "/bin/date" : std::string("/usr/bin/") + flavour_name(tools) + " date";
}

std::string with_flavour(std::string text, ShellTools tools) {
    for (auto [key, value] : {std::pair{std::string("@FLAVOUR@"), std::string(flavour_name(tools))},
                              std::pair{std::string("@DATE@"), date_tool(tools)}}) {
        // The search resumes behind the inserted value, so a value that contained its own key
        // could not cause an endless loop.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// The device-only commands, in the order of the busybox profile's functions.
constexpr const char* STAND_INS[] = {"date", "hwclock", "mount", "dmesg", "pidof", "sync"};

// Gives for example "bin-orvane-toybox". write_device_tools fills the folder and sandbox_command
// binds it, so both must get the name from here. The kind is part of it because only orvane
// devices have pm.
fs::path stand_in_dir(const fs::path& private_dir, DeviceKind kind, ShellTools tools) {
    return private_dir / (std::string("bin-") + (kind == DeviceKind::orvane ? "orvane-" : "e2-") + flavour_name(tools));
}

// Only the toybox and busybox folders are ever written; sandbox_command does not ask for one with
// the gnu flavour.
fs::path applet_dir(const fs::path& private_dir, ShellTools tools) {
    return private_dir / (std::string("applets-") + flavour_name(tools));
}

// The sandbox's own /bin: the host's /bin is a link on merged-/usr systems and /bin/sh a link
// everywhere, and newer bubblewrap refuses to mount onto a link. So /bin is a folder of ours:
// a link per host command (through /sim/host-bin, the host's /bin bound as it resolves) and a
// plain file `sh` onto which the flavour's shell is bound.
fs::path root_bin_dir(const fs::path& private_dir) { return private_dir / "root-bin"; }
// Exists only inside the sandbox, so the links in root-bin dangle when looked at from the host.
constexpr const char* HOST_BIN = "/sim/host-bin";

// The applet names a multi-call binary lists, one word each.
std::vector<std::string> applets(const std::string& command) {
    std::vector<std::string> names;
    FILE* pipe = ::popen(command.c_str(), "r");
    // If the pipe cannot be opened the list is empty, and the applet folder simply gets no links
    // from it.
    if (!pipe) return names;
    std::string word;
    // `c` is an int so that EOF stays distinct from every byte value.
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (std::isspace(c)) {
            if (!word.empty()) names.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(c));
        }
    }
    // Keeps the last word when the output does not end in whitespace.
    if (!word.empty()) names.push_back(word);
    ::pclose(pipe);
    return names;
}


void write_script(const fs::path& path, const std::string& text) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("adb simulator: cannot write " + path.string());
    }
    // A stream creates files without execute permission, so the mode is set explicitly, after the
    // inner block has closed the file.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// The error_code overload makes a path that does not exist a plain false instead of an exception.
bool is_symlink(const char* path) {
    std::error_code ec;
    return fs::is_symlink(path, ec);
}

void make_readable_dir(const fs::path& dir) {
    fs::create_directories(dir);
    // create_directories is subject to the umask; setting the mode here makes the result the same
    // everywhere.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

// The environment variable overrides the default for both kinds of device, and an empty value
// counts as unset. An unknown name throws std::invalid_argument from tools_from.
ShellTools default_tools(DeviceKind kind) {
    const char* chosen = std::getenv("KESTROVA_SIM_TOOLS");
    if (chosen && *chosen) return tools_from(chosen);
    return kind == DeviceKind::orvane ? ShellTools::toybox : ShellTools::busybox;
}

// Toybox needs mksh as well, because mksh is that flavour's /bin/sh, while busybox brings its own
// shell. The gnu flavour uses the host's programs, so nothing is checked for it.
void check_tools_installed(ShellTools tools) {
    auto missing = [](const char* path) { return ::access(path, X_OK) != 0; };
    if (tools == ShellTools::toybox && (missing(TOYBOX) || missing(MKSH)))
        throw std::runtime_error("adb simulator: toybox and mksh are not installed (scripts/setup.sh installs them)");
    if (tools == ShellTools::busybox && missing(BUSYBOX))
        throw std::runtime_error("adb simulator: busybox-static is not installed (scripts/setup.sh installs it)");
}

// Prepares every kind and flavour up front, whether or not its programs are installed; a flavour
// that is not installed just gets an applet folder without links. create_symlink throws when the
// name is taken, so `private_dir` must not already hold links from an earlier call.
void write_device_tools(const fs::path& private_dir) {
    for (ShellTools tools : {ShellTools::toybox, ShellTools::busybox, ShellTools::gnu}) {
        for (DeviceKind kind : {DeviceKind::orvane, DeviceKind::e2}) {
            fs::path bin = stand_in_dir(private_dir, kind, tools);
            make_readable_dir(bin);
            // These names must cover STAND_INS: the busybox profile defines a function for each
            // entry there, and each function calls the script of that name in /sim/bin.
            for (auto [name, text] : {std::pair{"date", DATE}, std::pair{"hwclock", HWCLOCK}, std::pair{"mount", MOUNT},
                                      std::pair{"dmesg", DMESG}, std::pair{"pidof", PIDOF}, std::pair{"sync", SYNC}})
                write_script(bin / name, with_flavour(text, tools));
            if (kind == DeviceKind::orvane) write_script(bin / "pm", PM);
        }
    }
    // Links named after each applet, as the devices' /system/bin and /bin hold them.
    fs::path toybox = applet_dir(private_dir, ShellTools::toybox);
    make_readable_dir(toybox);
    if (::access(TOYBOX, X_OK) == 0)
        for (const auto& name : applets(std::string(TOYBOX) + " 2>/dev/null"))
            fs::create_symlink(TOYBOX, toybox / name);
    // The applet folder comes before /bin in PATH, so a plain "sh" finds mksh too, the same shell
    // as /bin/sh.
    if (::access(MKSH, X_OK) == 0) fs::create_symlink(MKSH, toybox / "sh");
    fs::path busybox = applet_dir(private_dir, ShellTools::busybox);
    make_readable_dir(busybox);
    if (::access(BUSYBOX, X_OK) == 0)
        for (const auto& name : applets(std::string(BUSYBOX) + " --list 2>/dev/null"))
            fs::create_symlink(BUSYBOX, busybox / name);
    fs::path root_bin = root_bin_dir(private_dir);
    make_readable_dir(root_bin);
    // canonical() follows a linked /bin, so the entries listed are those that the bind at HOST_BIN
    // will show.
    for (const auto& entry : fs::directory_iterator(fs::canonical("/bin"))) {
        const std::string name = entry.path().filename().string();
        if (name != "sh") fs::create_symlink(std::string(HOST_BIN) + "/" + name, root_bin / name);
    }
    // Left empty because it is only a mount target: binding a file needs an existing file to bind
    // onto.
    write_script(root_bin / "sh", "");
    std::string profile = "# The device-only commands are the simulator's, not busybox's own applets.\n";
    // The shell looks up functions before its applets and PATH. The entry for date becomes date()
    // { /sim/bin/date "$@"; }, and the absolute path keeps the function from calling itself.
    for (const char* name : STAND_INS) profile += std::string(name) + "() { /sim/bin/" + name + " \"$@\"; }\n";
    write_script(private_dir / "profile-busybox", profile);
}

SandboxCommand sandbox_command(const DeviceImpl& device, const std::vector<std::string>& shell_args,
                               const std::string& term, bool interactive) {
    const fs::path& private_dir = device.server->private_dir;
    // bwrap carries out its mount options in the order given, so a parent must come before what is
    // mounted inside it: /bin before /bin/sh, /tmp before a file in it. The root can be made
    // read-only only after the last mount, because mount points still have to be created in it.
    std::vector<std::string> a = {"/usr/bin/bwrap",
                                  "--unshare-net",
                                  "--unshare-pid",
                                  "--unshare-ipc",
                                  "--unshare-uts",
                                  "--unshare-cgroup-try",
                                  "--hostname",
                                  device.kind == DeviceKind::orvane ? "localhost" : "e2",
                                  "--die-with-parent",
                                  "--ro-bind",
                                  "/usr",
                                  "/usr"};
    // The effective id is also 0 for an ordinary user after enter_private_network has mapped it to
    // root, so this applies there too.
    if (::geteuid() == 0) a.insert(a.end(), {"--cap-drop", "ALL"});
    // Merged-/usr systems have links; others get their own copies bound read-only. /bin is
    // the sandbox's own (root_bin_dir), whatever the host's is.
    a.insert(a.end(), {"--ro-bind", fs::canonical("/bin").string(), HOST_BIN, "--ro-bind",
                       root_bin_dir(private_dir).string(), "/bin"});
    for (const char* top : {"/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        std::error_code ec;
        // A link is recreated with the same target, for example /lib pointing to usr/lib, which
        // resolves through the bound /usr. A name that is neither a link nor a directory on this
        // host is skipped.
        if (is_symlink(top)) {
            a.insert(a.end(), {"--symlink", fs::read_symlink(top, ec).string(), top});
        } else if (fs::is_directory(top, ec)) {
            a.insert(a.end(), {"--ro-bind", top, top});
        }
    }
    // Commands such as awk are links through /etc/alternatives on Debian.
    a.insert(a.end(), {"--ro-bind-try", "/etc/alternatives", "/etc/alternatives"});
    // The new /proc fits the separate process id namespace. /tmp starts empty in each sandbox, so
    // files there do not carry over from one command to the next.
    a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
    std::string bin = stand_in_dir(private_dir, device.kind, device.tools).string();
    a.insert(a.end(), {"--ro-bind", bin, "/sim/bin", "--ro-bind", device.state_dir.string(), "/sim/state", "--bind",
                       device.rw_dir.string(), "/sim/rw"});
    std::string path = "/sim/bin:/usr/bin:/bin";
    std::vector<std::string> shell = {"/bin/sh"};
    // /bin/sh is the flavour's shell, or the host's own /bin/sh resolved to its program; the
    // flavour's applets come before the PC's programs.
    const std::string sh = device.tools == ShellTools::toybox   ? std::string(MKSH)
                           : device.tools == ShellTools::busybox ? std::string(BUSYBOX)
                                                                 : fs::canonical("/bin/sh").string();
    // Busybox chooses its applet by the name it is called with, so its binary bound here runs as a
    // shell.
    a.insert(a.end(), {"--ro-bind", sh, "/bin/sh"});
    if (device.tools != ShellTools::gnu) {
        a.insert(a.end(), {"--ro-bind", applet_dir(private_dir, device.tools).string(), "/sim/applets"});
        path = "/sim/bin:/sim/applets:/usr/bin:/bin";
    }
    // -l makes this a login shell, which reads /etc/profile and so defines the functions for the
    // device-only commands. Without it busybox could run its own applets instead.
    if (device.tools == ShellTools::busybox) {
        a.insert(a.end(), {"--ro-bind", (private_dir / "profile-busybox").string(), "/etc/profile"});
        shell.push_back("-l");
    }
    // A writable bind of the real directory, so what a command changes below /sdcard or /customer
    // is at once visible in the device's storage on the host.
    a.insert(a.end(), {"--bind", device.storage.string(), device.device_root()});
    if (device.kind == DeviceKind::e2) {
        a.insert(a.end(), {"--ro-bind", (device.state_dir / "extcon_state").string(), "/sys/class/extcon/extcon0/state"});
        std::error_code ec;
        // bwrap fails on a bind whose source does not exist, so this file is bound only when
        // present; otherwise the command finds no such file. extcon_state has no such check and
        // must already have been written.
        if (fs::exists(device.state_dir / "previous_shutdown", ec))
            a.insert(a.end(),
                     {"--ro-bind", (device.state_dir / "previous_shutdown").string(), "/tmp/e2-previous-shutdown.txt"});
    }
    // Clearing comes first so that nothing of the test process's environment leaks in, and the
    // variables set afterwards survive.
    a.insert(a.end(), {"--clearenv", "--setenv", "PATH", path, "--setenv", "HOME", "/",
                       "--setenv", "SHELL", "/bin/sh", "--setenv", "USER", "shell", "--setenv", "LANG", "C.UTF-8"});
    if (!term.empty()) a.insert(a.end(), {"--setenv", "TERM", term});
    if (device.kind == DeviceKind::orvane) a.insert(a.end(), {"--setenv", "EXTERNAL_STORAGE", "/sdcard"});
    // Everything but the storage, /tmp and the clock is read-only, the sandbox's root included.
    a.insert(a.end(), {"--remount-ro", "/"});
    // Without a terminal the command gets a session of its own (no TIOCSTI into ours).
    if (!interactive) a.push_back("--new-session");
    a.insert(a.end(), {"--chdir", "/"});
    // The first word that is not an option starts the command. With {"-c", "ls"} busybox runs
    // /bin/sh -l -c ls and the other flavours run /bin/sh -c ls.
    a.insert(a.end(), shell.begin(), shell.end());
    a.insert(a.end(), shell_args.begin(), shell_args.end());
    return {a};
}

}  // namespace kestrova::sim::detail
