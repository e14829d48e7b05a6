#pragma once

#include <initializer_list>
#include <string_view>

// Announces one build step, the line made of `pieces` in their order: it
// goes to standard output in a dry or verbose run and to the log when one is
// open, in one write to each, so that the lines of runs that share a stream
// never mix. A line that cannot be written to the log ends the run.
void echo_command(std::initializer_list<std::string_view> pieces);
