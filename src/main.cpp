/*
 * Hands the command line on and returns the run's status.
 */
#include "driver/entry.h"

int main(int argc, char** argv) {
    return run_rtsmith(argc, argv);
}
