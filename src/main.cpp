/*
 * Passes the process arguments on and exits with the status they produce.
 */
#include "corvane/cli/app.hpp"

int main(int argc, char** argv) { return corvane::cli::run(argc, argv); }
