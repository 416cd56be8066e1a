#include <cstdio>

namespace zarvel::installer {

// The setup window is not part of this build yet.
int run_window_mode(int, char**) {
    std::fprintf(stderr, "[installer] the setup window is not available in this build\n");
    return 101;
}

}  // namespace zarvel::installer
