#pragma once

#include <string>

// The names of the hidden files that a run makes beside a library and in a
// work directory. Each is ".rtsmith-" and what tells it from the others: a
// lock file's 16 hex digits and ".lock", an install temporary's six letters
// or digits, the mark's "building". Each is short and of a fixed length, so
// that any name the file system takes for a library leaves room for it.

// The lock file of the library `library_name`: a digest of the name keeps it
// short whatever the library's.
std::string lock_file_name(const std::string& library_name);

// The template that mkostemp turns into the name of a new install temporary.
std::string install_temporary_template();

// Whether `name` is one that mkostemp makes of install_temporary_template.
bool is_install_temporary_name(const std::string& name);

// The mark of a build in a reused work directory.
std::string in_use_mark_name();
