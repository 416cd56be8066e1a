/*
 * Program entry: all the work runs inside zarvel::lib::run, and main then returns 0.
 */
#include "desktop/src/lib/lib.hpp"

int main() {
    zarvel::lib::run();
}
