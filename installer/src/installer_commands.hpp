#pragma once
// The six commands of the installer's page.
#include "shell/invoke.hpp"

namespace zarvel::installer {

// Handles launch_app, detect_existing, perform_install, embedded_version, uninstall_existing and
// default_install_dir from the own page of the window `main` (answering each exactly once); false
// for any other name, which the bridge then refuses as no command of this program.
bool dispatch_installer_command(shell::InvokeCall& call);

}  // namespace zarvel::installer
