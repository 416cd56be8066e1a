#pragma once
// Seams that exist only in the test build of the program (zarvel-desktop-testing); the program
// itself links test_seams_off.cpp, where they do nothing.
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace zarvel::lib {

// A failure to inject into the configuration build (ZARVEL_TEST_CONFIG_FAULT), or nothing.
std::optional<std::string> test_config_fault();

// Adds the page probe to a window definition (ZARVEL_TEST_PROBE): after each page load a line
// "[test-probe] {…}" on stderr tells what the page looks like.
void install_test_probe(shell::WindowDefinition& definition);

// With ZARVEL_TEST_PROBE, every call that reaches the command handler is logged as
// "[test-probe] invoke <window> <command>" (names only, never arguments).
shell::InvokeHandler wrap_invoke_handler(shell::InvokeHandler handler);

// With ZARVEL_TEST_PROBE, every call the access rules decide is logged as
// "[test-probe] gate <window> <command> passed|refused" (names only, never arguments).
shell::AccessGate wrap_access_gate(shell::AccessGate gate);

// With ZARVEL_TEST_PROBE, after each page load of a window: the script driver of
// ZARVEL_TEST_PROBE_DRIVER starts (once), and with ZARVEL_TEST_PROBE_CONSOLE the window's web view
// writes its pages' console messages to the program's output.
void on_probe_page_load(shell::App& app, const std::string& label);

}  // namespace zarvel::lib
