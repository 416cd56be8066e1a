/*
 * Answers the Setup page's bridge calls. dispatch_installer_command claims only the six listed
 * commands and rejects them unless they come from the main window at the page's own origin. It
 * then reads typed arguments with text_arg or bool_arg and answers through the call's responder.
 * perform_install hands the long install to a detached thread that resolves or rejects on its own,
 * while the other commands answer before returning.
 */
#include "installer/src/installer_commands.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.hpp"
#include "installer/src/command_line.hpp"
#include "installer/src/folder_rules.hpp"
#include "installer/src/install_engine.hpp"
#include "installer/src/launch.hpp"
#include "installer/src/records.hpp"

namespace zarvel::installer {

namespace {

using Json = json::Json;

// Only these names are claimed; for any other command, dispatch returns false and leaves the call
// unanswered.
constexpr std::string_view kCommands[] = {"launch_app",         "detect_existing", "perform_install",
                                          "embedded_version",   "uninstall_existing", "default_install_dir"};

// The bridge's argument errors.
Result<std::string> text_arg(const shell::InvokeCall& call, const char* key) {
    const Json* args = call.args();
    const Json* v = args ? json::member(*args, key) : nullptr;
    // A missing args object and a missing key both give the same needs-the-argument message.
    if (!v) return fail(call.command + " needs the argument \"" + key + "\"");
    if (!v->is_string()) return fail("The argument \"" + std::string(key) + "\" of " + call.command + " must be a text");
    return v->get<std::string>();
}

Result<bool> bool_arg(const shell::InvokeCall& call, const char* key) {
    const Json* args = call.args();
    const Json* v = args ? json::member(*args, key) : nullptr;
    if (!v) return fail(call.command + " needs the argument \"" + key + "\"");
    if (!v->is_boolean()) return fail("The argument \"" + std::string(key) + "\" of " + call.command + " must be a boolean");
    return v->get<bool>();
}

void answer(const shell::InvokeCall& call, const Status& st) {
    // Success resolves with null; failure rejects with the error text.
    if (st)
        call.responder.resolve(nullptr);
    else
        call.responder.reject(st.error());
}

Status uninstall_existing(std::string_view argument) {
    auto found = detect_existing();
    if (!found) return fail("Zarvel's install record couldn't be found. Run Repair first.");
    // The page must send back the exact uninstall text it was shown; a record that has changed
    // since then is refused rather than run.
    if (found->uninstall != argument) return fail("The install record changed. Reopen Setup and try again.");
    auto items = parse_uninstall_command(found->uninstall);
    if (!items) return fail(items.error());
    if (items->empty()) return fail("No uninstaller is registered.");
    const std::string& program = items->front();
    // The uninstaller must be an absolute path to an existing regular file before it is started.
    if (program.empty() || program.front() != '/' || !is_regular_file(program))
        return fail("The uninstaller is missing. Reinstall Zarvel in the same folder to repair it.");
    // Every item after the program path is passed on as the uninstaller's arguments.
    std::vector<std::string> args(items->begin() + 1, items->end());
    if (auto st = start_detached(program, args); !st) return fail("Couldn't start the uninstaller: " + st.error());
    return {};
}

void perform_install(shell::InvokeCall& call) {
    auto dir = text_arg(call, "dir");
    // The arguments are checked in order, and the first bad one rejects the call.
    if (!dir) return call.responder.reject(dir.error());
    auto desktop = bool_arg(call, "desktopShortcut");
    if (!desktop) return call.responder.reject(desktop.error());
    auto startup = bool_arg(call, "launchAtStartup");
    if (!startup) return call.responder.reject(startup.error());
    auto update = bool_arg(call, "isUpdate");
    if (!update) return call.responder.reject(update.error());
    static std::atomic<unsigned> tasks{0};
    // The task number labels the failure messages, so concurrent installs can be told apart.
    const unsigned task = ++tasks;
    // The window stays responsive: the install runs on a worker of its own and answers from there.
    std::thread([responder = call.responder, folder = *dir, d = *desktop, s = *startup, u = *update, task] {
        try {
            auto st = run_install(folder, d, s, u);
            if (st)
                responder.resolve(nullptr);
            else
                responder.reject(st.error());
        } catch (const std::exception& e) {
            // An exception thrown by the install becomes a rejection carrying its message, so the
            // page still gets an answer.
            responder.reject("task " + std::to_string(task) + " panicked with message \"" + e.what() + "\"");
        } catch (...) {
            responder.reject("task " + std::to_string(task) + " panicked");
        }
    }).detach();
}

}  // namespace

bool dispatch_installer_command(shell::InvokeCall& call) {
    bool ours = false;
    for (auto name : kCommands)
        if (call.command == name) ours = true;
    if (!ours) return false;
    // Claimed commands from another window or origin are rejected but still reported as handled.
    if (call.window != "main" || call.origin != shell::kOwnPageOrigin) {
        call.responder.reject("Setup commands are only available in the Setup window.");
        return true;
    }
    if (call.command == "launch_app") {
        auto dir = text_arg(call, "dir");
        // The comma expression rejects the call and then returns true, marking it as handled.
        if (!dir) return call.responder.reject(dir.error()), true;
        answer(call, launch_app(*dir));
    } else if (call.command == "detect_existing") {
        call.responder.resolve(to_json(detect_existing()));
    } else if (call.command == "perform_install") {
        perform_install(call);
    } else if (call.command == "embedded_version") {
        // Answers with the carried version as a text.
        call.responder.resolve(Json(std::string(kCarriedVersion)));
    } else if (call.command == "uninstall_existing") {
        auto text = text_arg(call, "uninstallString");
        if (!text) return call.responder.reject(text.error()), true;
        answer(call, uninstall_existing(*text));
    } else if (call.command == "default_install_dir") {
        call.responder.resolve(Json(default_install_dir()));
    }
    return true;
}

}  // namespace zarvel::installer
