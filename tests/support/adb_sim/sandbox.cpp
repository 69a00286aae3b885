// The device shell's world: a bubblewrap sandbox in which the device's storage is the
// only writable place, and small stand-ins for the commands that only exist on devices.

#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include "internal.h"

namespace kestrova::sim::detail {

namespace {

// Each stand-in reads what tests configured from /sim/state (read-only) and keeps what
// the device itself changes (its clock) in /sim/rw.

constexpr const char* DATE = R"SH(#!/bin/sh
# date on the device's simulated clock: the offset from the PC's clock lives in
# /sim/rw/clock_offset, so -s changes the device and never the PC.
offset=$(cat /sim/rw/clock_offset 2>/dev/null)
case $offset in ''|*[!0-9-]*) offset=0 ;; esac
set_to= ; setting= ; given= ; utc=
n=$#
while [ "$n" -gt 0 ]; do
  a=$1; shift; n=$((n - 1))
  case $a in
    -s|--set) setting=1; set_to=$1; shift; n=$((n - 1)) ;;
    --set=*) setting=1; set_to=${a#--set=} ;;
    -d|--date) given=1; set -- "$@" "$a" "$1"; shift; n=$((n - 1)) ;;
    --date=*|-d?*) given=1; set -- "$@" "$a" ;;
    -u|--utc|--universal) utc=1; set -- "$@" "$a" ;;
    *) set -- "$@" "$a" ;;
  esac
done
if [ -n "$setting" ]; then
  new=$(/usr/bin/date ${utc:+-u} -d "$set_to" +%s) || exit 1
  host=$(/usr/bin/date +%s)
  printf '%s\n' "$((new - host))" > /sim/rw/clock_offset || exit 1
  exec /usr/bin/date "$@" -d "@$new"
fi
if [ -n "$given" ] || [ "$offset" = 0 ]; then
  exec /usr/bin/date "$@"
fi
exec /usr/bin/date -d "@$(($(/usr/bin/date +%s) + offset))" "$@"
)SH";

constexpr const char* HWCLOCK = R"SH(#!/bin/sh
# hwclock: the device's hardware clock follows its simulated system clock.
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
case $mode in
  write) echo w >> /sim/rw/hwclock_writes || exit 1 ;;
  read) ;;
  show) date ;;
esac
)SH";

constexpr const char* MOUNT = R"SH(#!/bin/sh
# mount: lists the mounts configured for this device; it never mounts anything.
if [ $# -gt 0 ]; then echo "mount: permission denied (are you root?)" >&2; exit 1; fi
cat /sim/state/mount
)SH";

constexpr const char* DMESG = R"SH(#!/bin/sh
# dmesg: the kernel lines configured for this device.
cat /sim/state/dmesg
)SH";

constexpr const char* PIDOF = R"SH(#!/bin/sh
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

constexpr const char* SYNC = R"SH(#!/bin/sh
# sync: the PC's own sync would flush every disk of the PC; the storage needs nothing more.
exit 0
)SH";

constexpr const char* PM = R"SH(#!/bin/sh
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

void write_script(const fs::path& path, const char* text) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("adb simulator: cannot write " + path.string());
    }
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

bool is_symlink(const char* path) {
    std::error_code ec;
    return fs::is_symlink(path, ec);
}

}  // namespace

void write_stand_ins(const fs::path& bin, DeviceKind kind) {
    fs::create_directories(bin);
    fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    write_script(bin / "date", DATE);
    write_script(bin / "hwclock", HWCLOCK);
    write_script(bin / "mount", MOUNT);
    write_script(bin / "dmesg", DMESG);
    write_script(bin / "pidof", PIDOF);
    write_script(bin / "sync", SYNC);
    if (kind == DeviceKind::orvane) write_script(bin / "pm", PM);
}

SandboxCommand sandbox_command(const DeviceImpl& device, const std::vector<std::string>& shell_args,
                               const std::string& term, bool interactive) {
    const fs::path& private_dir = device.server->private_dir;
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
    if (::geteuid() == 0) a.insert(a.end(), {"--cap-drop", "ALL"});
    // Merged-/usr systems have links; others get their own copies bound read-only.
    for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        std::error_code ec;
        if (is_symlink(top)) {
            a.insert(a.end(), {"--symlink", fs::read_symlink(top, ec).string(), top});
        } else if (fs::is_directory(top, ec)) {
            a.insert(a.end(), {"--ro-bind", top, top});
        }
    }
    // Commands such as awk are links through /etc/alternatives on Debian.
    a.insert(a.end(), {"--ro-bind-try", "/etc/alternatives", "/etc/alternatives"});
    a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
    std::string bin = (private_dir / (device.kind == DeviceKind::orvane ? "bin-orvane" : "bin-e2")).string();
    a.insert(a.end(), {"--ro-bind", bin, "/sim/bin", "--ro-bind", device.state_dir.string(), "/sim/state", "--bind",
                       device.rw_dir.string(), "/sim/rw"});
    a.insert(a.end(), {"--bind", device.storage.string(), device.device_root()});
    if (device.kind == DeviceKind::e2) {
        a.insert(a.end(), {"--ro-bind", (device.state_dir / "extcon_state").string(), "/sys/class/extcon/extcon0/state"});
        std::error_code ec;
        if (fs::exists(device.state_dir / "previous_shutdown", ec))
            a.insert(a.end(),
                     {"--ro-bind", (device.state_dir / "previous_shutdown").string(), "/tmp/e2-previous-shutdown.txt"});
    }
    a.insert(a.end(), {"--clearenv", "--setenv", "PATH", "/sim/bin:/usr/bin:/bin", "--setenv", "HOME", "/",
                       "--setenv", "SHELL", "/bin/sh", "--setenv", "USER", "shell", "--setenv", "LANG", "C.UTF-8"});
    if (!term.empty()) a.insert(a.end(), {"--setenv", "TERM", term});
    if (device.kind == DeviceKind::orvane) a.insert(a.end(), {"--setenv", "EXTERNAL_STORAGE", "/sdcard"});
    // Everything but the storage, /tmp and the clock is read-only, the sandbox's root included.
    a.insert(a.end(), {"--remount-ro", "/"});
    // Without a terminal the command gets a session of its own (no TIOCSTI into ours).
    if (!interactive) a.push_back("--new-session");
    a.insert(a.end(), {"--chdir", "/", "/bin/sh"});
    a.insert(a.end(), shell_args.begin(), shell_args.end());
    return {a};
}

}  // namespace kestrova::sim::detail
