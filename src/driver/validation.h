#pragma once

// Finds the index library when --index is absent, rejects incomplete or
// contradictory options, makes the path settings absolute and settles the
// scratch root. Of the arguments only argv[0] is used. Every violation ends the
// process with a report on standard error.
void sanity_checks(int argc, char** argv);
