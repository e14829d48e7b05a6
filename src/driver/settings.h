#pragma once

#include <cstdint>
#include <string>

// The run settings: written while the command line is parsed, validated and
// completed, read-only during the builds. An empty text means the option was
// not given (except `gmake`, which starts as "gmake").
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

// What the tool is; nothing changes these.
extern const char* const isa;
extern const char* const version;
extern const int32_t buildmodel;
// The environment variable searched first for the index library.
extern const char* const c_dir_name;
