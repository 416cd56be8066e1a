// Stands in for the downloaded installer: writes its arguments, one a line, to the file named by
// ZARVEL_FAKE_INSTALLER_OUT.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* out = std::getenv("ZARVEL_FAKE_INSTALLER_OUT");
    if (!out) return 2;
    const std::string tmp = std::string(out) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 3;
    for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    return std::rename(tmp.c_str(), out) == 0 ? 0 : 4;
}
