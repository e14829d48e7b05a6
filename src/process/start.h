#pragma once

// What the process sets up first, before it reads its command line.

// Opens /dev/null on each of standard input, output and error that is
// closed, so that no file opened later takes its number and receives what is
// meant for the terminal.
void open_closed_standard_descriptors();
