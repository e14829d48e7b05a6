#pragma once

// The whole run: parse, validate, open the log, build one library or every
// standard library. Returns the exit status of a run that got to its end.
int run_rtsmith(int argc, char** argv);
