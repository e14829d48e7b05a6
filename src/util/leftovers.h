#pragma once

#include <string>

// What a run keeps on disk only while it runs: the temporary copy of an
// install, the lock file of the library being built, and the mark that a
// reused work directory is being built in. Whatever ends the run early (a
// report through die, or a signal that ends it) removes them; the code that
// made one removes it itself on the way to success and then forgets it.
enum class leftover { install_temporary, destination_lock, work_directory_mark };

// Remembers `path` as the leftover of this kind, in place of any earlier one.
// From the first leftover remembered to the last one forgotten, a signal that
// ends the run removes them first (signals.h).
void remember_leftover(leftover kind, const std::string& path);

// Forgets the leftover of this kind without touching it.
void forget_leftover(leftover kind);

// Removes every remembered leftover and forgets it. Safe in a signal handler.
void remove_leftovers();
