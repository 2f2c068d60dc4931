// The untilt command; everything but the streams lives in untilt_cli.
#include <unistd.h>

#include <iostream>

#include "untilt/cli.h"

int main(int argc, char** argv) {
    return untilt::cli::run(
        argc, argv,
        {std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0, ::isatty(STDOUT_FILENO) != 0});
}
