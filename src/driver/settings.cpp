/*
 * Defines the run's settings with their starting values, which stand for each option that
 * process_args does not meet; sanity_checks later fills in some that are still empty.
 */
#include "driver/settings.h"

std::string pattern;
std::string index_library_path;
std::string name;
bool all = false;
std::string options;
std::string extra_options;
std::string internal_options;
std::string install_to;
std::string compiler_bin_dir;
std::string logfile_name;
std::string tmpdir;
bool user_defined_tmpdir = false;
std::string gmake = "gmake";
int32_t parallel = 0;
bool quiet = false;
bool dryrun = false;
bool verbose = false;
bool keep_scratch_dir = false;

const char* const isa = "VX9";
const char* const version = "unknowable";
const int32_t buildmodel = 2011;
const char* const c_dir_name = "VX9_C_DIR";
