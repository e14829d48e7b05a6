#pragma once

#include <cstdint>
#include <string>

// What the user asked for, as plain data: the driver fills it in while it
// reads and checks the command line, and the build only reads it. An empty
// text is an option that was not given; `gmake` starts as "gmake".
extern std::string pattern;
extern std::string index_library_path;
extern std::string name;
extern bool all;
extern std::string options;
extern std::string extra_options;
extern std::string internal_options;
extern std::string install_to;
extern std::string compiler_bin_dir;
extern std::string logfile_name;
extern std::string tmpdir;
extern bool user_defined_tmpdir;
extern std::string gmake;
extern int32_t parallel;
extern bool quiet;
extern bool dryrun;
extern bool verbose;
extern bool keep_scratch_dir;

// What the tool is, for the help text and the linker's --buildmodel probe.
extern const char* const isa;
extern const char* const version;
extern const int32_t buildmodel;
// The environment variable searched first for the index library.
extern const char* const c_dir_name;
