#pragma once

#include <optional>
#include <string>
#include <vector>

// Runs the program `arguments[0]` with `arguments`, no command interpreter in
// between, and waits for it and for everything it started. The program runs
// under a keeper, a child of ours that adopts every process the program
// leaves behind, ends them once the program has ended, and ends the program
// when we are gone, even killed outright; the keeper, the program and its
// jobs stay in our process group, so that the terminal's signals and job
// control reach them all. The build never outlives its keeper: the program
// hears SIGTERM when the keeper is gone, and we adopt and kill what a keeper
// that was killed leaves; a keeper that is stopped alone is continued after
// a moment. The program starts with default signal handling
// and no signal blocked, except that a signal that whoever started us ignores
// stays ignored; SIGCHLD alone is at its default even then. A signal that
// ends a run and comes meanwhile is passed on to the program, also one that
// comes before it has started; once the program and its jobs have ended,
// this process removes its leftovers and ends by that signal, as it does
// when the program itself ended by one of the SHARED_ENDINGS (endings.h).
// Returns the program's wait status otherwise; a program that cannot be
// started gives exit status 127. Returns none when the keeper was killed, or
// ended by a signal that did not come through us: the program was ended with
// it, and its end says nothing of the program. A failed call that prepares
// the start, a fork among them, ends the run with its report.
std::optional<int> run_program(const std::vector<std::string>& arguments);

// For the tests: when set, run_program calls it once it has taken over the
// signals and before it starts the program, where a signal may come at any
// moment.
extern void (*run_program_seam)();
