#pragma once
// The media programs that one media program starts from its own folder. Each gets a pipe as standard
// input (its end means "stop"), dies with its parent, and is ended when the record is released.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace zarvel::media {

class Siblings {
public:
    Siblings() = default;
    Siblings(const Siblings&) = delete;
    Siblings& operator=(const Siblings&) = delete;
    // Stops every started program (stop()).
    ~Siblings();

    // Starts the program of that name from this program's own folder (opened without following links).
    Status start(std::string_view name);
    // Closes their inputs, gives them up to 2 s to end, then kills the rest.
    void stop();
    std::vector<platform::Pid> pids() const;

private:
    struct Entry {
        std::string name;
        platform::Child child;
        files::Fd input;
    };
    std::vector<Entry> started_;
};

// Blocks until standard input ends (the parent closed it or ended); what arrives is discarded.
void wait_for_input_end();

}  // namespace zarvel::media
