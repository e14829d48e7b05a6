#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes the make command file at `path`: the host programs, the extra
// options, the directories, the predicates of `library_pattern` and the two
// optional settings. The sh found is named "/bin/sh" when it is that file,
// so that make runs simple recipe lines without a shell. A "$" in a path
// value is doubled and a "#" escaped, so that make reads the path literally.
// A file that already holds this text keeps its time stamp, so that make of
// a reused work directory rebuilds nothing for it; any other text replaces
// what is there whole, newer than everything built from the old one. Ends
// the run on any failure.
void write_command_file(const std::string& path, const std::string& source_directory,
                        const std::string& object_directory, const std::string& built_library,
                        const std::string& library_pattern);

// The configuration of a build: everything that its command file holds but
// the paths of its own work directory, that is the command file's text with
// the object directory and the built library left empty.
std::string build_configuration_or_die(const std::string& source_directory,
                                       const std::string& library_pattern);

// Looks up the host programs of the command file as writing it would.
void find_host_programs_or_die();

// The make command line as it is echoed.
std::string compose_make_command(const std::string& make_program, int32_t jobs, bool quiet_make,
                                 const std::string& command_file);

// The argument vector with which make really runs: the echoed command line
// word for word, but with the command file path as make must receive it.
std::vector<std::string> make_arguments(const std::string& make_program, int32_t jobs,
                                        bool quiet_make, const std::string& command_file);
