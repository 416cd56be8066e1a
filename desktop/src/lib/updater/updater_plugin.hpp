#pragma once
// The updater plug-in: the pages' operations on the updater.
//   "updater|check"                 → null, or {"version", "currentVersion", "date", "body"}
//   "updater|download"              → null once the newer release's package is kept and verified
//   "updater|install"               → null once the verified installer was started with "/UPDATE";
//                                     the program then exits so that it can be replaced
//   "updater|download_and_install"  → both in one step
// The work (network, disk, the signature check) runs on the blocking pool; each call is answered
// through its responder. A check must come before a download.
#include "common/json.hpp"

#include "desktop/src/lib/updater/updater.hpp"
#include "shell/app.hpp"

namespace zarvel::updater {

// settings: {"endpoints": […], "pubkey": "…"}. With settings that cannot be read the operations exist
// and answer that updates are not available.
shell::Plugin updater_plugin(json::Json settings);
// The same in a given environment (an empty current_version is the application's version).
shell::Plugin updater_plugin(json::Json settings, UpdaterEnvironment env);

}  // namespace zarvel::updater
