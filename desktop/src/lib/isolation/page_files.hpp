#pragma once
// The isolation page's files (frontend/isolation), embedded at build time; the filter carries the
// command set made from the command table.
#include <string_view>

namespace zarvel::isolation::page_files {

extern const std::string_view
    kIndexHtml;  // with @ZARVEL_NONCE@, @ZARVEL_ISOLATION_SCRIPT@, @ZARVEL_FILTER_SCRIPT@
extern const std::string_view kIsolationScript;  // with @ZARVEL_MAIN_ORIGIN@, @ZARVEL_CALL_KEY@
extern const std::string_view kMainFrameScript;  // with @ZARVEL_ISOLATION_ORIGIN@
extern const std::string_view kFilterScript;     // ready to run

}  // namespace zarvel::isolation::page_files
