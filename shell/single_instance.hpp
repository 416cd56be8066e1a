#pragma once
// At most one running instance per application identifier. The first start holds a lock file and
// listens on an AF_UNIX socket, both in a private (0700) per-user folder named after the identifier;
// a later start finds the lock taken, hands its arguments and working folder over the socket and is
// then told to end. Each side checks that the other runs as the same user (SO_PEERCRED).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace zarvel::shell {

class App;

namespace single_instance {

namespace fs = std::filesystem;

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// Called on the listener thread for each later start.
using Callback = std::function<void(Handover)>;

// The primary instance: holds the lock and answers later starts until it is destroyed.
class Guard {
public:
    virtual ~Guard() = default;
};

// This start handed over to the running instance and should end now.
struct HandedOver {};

// $XDG_RUNTIME_DIR/<identifier>, else /tmp/<identifier>-<uid>; created 0700, owned by this user.
// Characters other than letters, digits, '.', '-' and '_' in the identifier become '_'.
Result<fs::path> runtime_folder(const std::string& identifier);

// Becomes the primary instance, or hands `mine` to the running one. Fails when the running instance
// cannot be reached within a few seconds (it holds the lock but does not answer: stopped, hung, or
// its queue of waiting starts full) or the folder cannot be used. A lock and socket left behind by an
// instance that was killed are taken over.
Result<std::variant<std::unique_ptr<Guard>, HandedOver>> acquire(const fs::path& folder, Handover mine,
                                                                 Callback callback);

// This process's arguments (argv, program name first) and working folder.
Handover current_process();

}  // namespace single_instance

}  // namespace zarvel::shell
