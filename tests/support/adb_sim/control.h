#pragma once

// Control channel of a running simulator, for tests that run adb-sim as a child process
// (adb-sim --control SOCKET ...). One JSON object per line in each direction over a Unix
// stream socket; every request gets one reply {"ok":true,...} or {"ok":false,"error":"..."}.
//
// Requests ("serial" names the device; kinds are any|shell|pull|push|stat|list):
//   {"op":"list"}                                   -> "devices":[{serial,kind,transport_id,attached,storage}]
//   {"op":"add","kind":"orvane|e2","serial":S,"storage":DIR,"packages":[...],"tools":"toybox|busybox|gnu",
//        "vfat_card":B}   (packages, tools and vfat_card optional)
//   {"op":"attach","serial":S}  {"op":"detach","serial":S}  {"op":"remove","serial":S}
//   {"op":"set_serial","serial":S,"new_serial":T}
//   {"op":"set_state","serial":S,"state":"device|offline|unauthorized"}
//   {"op":"set_packages","serial":S,"packages":[...]}
//   {"op":"fault","serial":S,"kind":K,"pattern":RE,"action":"fail|hang|disconnect|cut",
//        "exit_status":N,"message":M,"after_bytes":N,"detach":B,"count":N}   (all but serial optional)
//   {"op":"clear_faults","serial":S}  {"op":"release_hangs","serial":S}
//   {"op":"throughput","serial":S,"bytes_per_second":N}
//   {"op":"commands","serial":S}                    -> "commands":[{kind,text,transport_id,exit_status}]
//   {"op":"set_clock","serial":S,"epoch":SECONDS}   {"op":"clock","serial":S} -> "epoch"
//   {"op":"set_mount"|"set_dmesg"|"set_usb_state","serial":S,"text":T}
//   {"op":"set_previous_shutdown","serial":S,"text":T|null}
//   {"op":"set_processes","serial":S,"processes":{NAME:"PID ..."}}
//   {"op":"set_rtc","serial":S,"present":B}  {"op":"set_dmesg_permitted","serial":S,"permitted":B}
//   {"op":"set_sync_delay","serial":S,"ms":N}  {"op":"set_shell_v2","serial":S,"enabled":B}
//   {"op":"quit"}                                   stops adb-sim
//
// From a shell: adb-sim ctl SOCKET OP [KEY=VALUE ...] sends {"op":OP,KEY:VALUE,...}
// (a VALUE that parses as JSON is sent as that JSON, otherwise as a string) and prints the reply.

#include <filesystem>
#include <string>

#include "base/json_text.h"

namespace kestrova::sim {

// Sends one request and returns the reply. Throws std::runtime_error when the socket
// cannot be reached or the reply is not JSON.
Json control_request(const std::filesystem::path& socket_path, const Json& request);

}  // namespace kestrova::sim
