/*
 * Process entry: hands the arguments to installer_main and returns its exit code.
 */
#include "installer/src/modes.hpp"

int main(int argc, char** argv) { return zarvel::installer::installer_main(argc, argv); }
