#pragma once

// Turns what the user gave into settings a build can use: finds libc.a when
// --index is missing, refuses combinations that cannot be built, makes the
// paths absolute (the build changes directory) and picks the scratch root.
// Everything is checked before the log exists, so every refusal goes to
// standard error alone. Only argv[0] is used: libc.a may lie beside us.
void sanity_checks(int argc, char** argv);
