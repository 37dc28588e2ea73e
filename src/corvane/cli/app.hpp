// The `corvane` command line.
#pragma once

namespace corvane::cli {

// Parses the arguments and runs the chosen command; returns the process exit status.
int run(int argc, char** argv);

}  // namespace corvane::cli
