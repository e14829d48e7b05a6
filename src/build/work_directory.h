#pragma once

#include "process/fd.h"

#include <string>

// Where one build works: a new directory under the scratch root, or, with a
// user-chosen root, the fixed directory named after the library, reused by
// later runs. Such a fixed directory is locked for as long as the build and
// every process it started run; a unique one holds no lock.
struct work_directory {
    std::string path;
    owned_fd lock;
};

// The name of a unique work directory, whose "X"s the system replaces; a dry
// run shows it as it stands.
extern const char* const WORK_DIRECTORY_TEMPLATE;

// Makes (or, for a user-chosen root, makes or reuses) the work directory for
// building `library_file` under `tmpdir`. It does more than make one: it
// checks the scratch root first and ends the run when another user could
// rearrange it; a user-chosen root that is missing is made with its parents
// and checked again; a fixed work directory must be the user's own, and its
// lock is taken, waiting for the run that holds it.
work_directory make_temp_directory_or_die(const std::string& tmpdir, bool user_defined_tmpdir,
                                          const std::string& library_file);

// Marks the reused work directory `work` as being built in, until
// clear_in_use_mark removes the mark once make has ended on its own; an
// ending that the run sees before make starts removes it too (a leftover),
// any other ending leaves it. Answers whether an earlier run left its mark
// there: that run ended while make built, and what it left may be objects
// cut short but newer than their sources, which make would take as done.
bool mark_in_use_or_die(const work_directory& work);

// Removes the mark once make has ended on its own.
void clear_in_use_mark(const work_directory& work);

// Gives up our part of the work directory's lock, once the build is over.
// make and its children hold their own part until they end.
void release_work_directory(work_directory& work);
