#pragma once

#include <cstddef>
#include <string>

// What a run keeps on disk only while it runs: the temporary copy of an
// install, the lock file of the library being built, and the mark that a
// reused work directory is being built in. Whatever ends the run early (a
// report through die, or a signal that ends it) removes them; the code that
// made one removes it itself on the way to success and then forgets it. The
// mark is forgotten as make starts: from then on only a make that ends on
// its own lets it go. They are remembered and forgotten through endings.h,
// which also makes the signals that end the run remove them.
enum class leftover { install_temporary, destination_lock, work_directory_mark };
// How many kinds there are: one more than the last.
constexpr size_t LEFTOVER_KINDS = static_cast<size_t>(leftover::work_directory_mark) + 1;

// Keeps `path` as the leftover of this kind, in place of any earlier one, and
// for the destination's lock `fd`, which its removal empties first (-1:
// left as it is). Called with every signal blocked, so that no handler sees
// it half done.
void keep_leftover(leftover kind, const std::string& path, int fd);

// Lets the leftover of this kind go without touching it; called likewise.
void drop_leftover(leftover kind);

// Lets every leftover go without touching it, in a child of the run: they
// are the run's to remove, also when a report ends the child.
void drop_leftovers();

// Whether any leftover is kept.
bool any_leftover_kept();

// Removes every remembered leftover and forgets it. Safe in a signal handler.
void remove_leftovers();
