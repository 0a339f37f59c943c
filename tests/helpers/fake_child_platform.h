#pragma once
// What fake_child.cpp needs of the operating system, for POSIX systems and
// Windows.

namespace fake_child {

// First in main: on Windows the arguments as UTF-8 (as on other systems)
// and standard output and error in binary mode, so that "\n" stays "\n".
void init(int &argc, char **&argv);

// Ends the process by a crash: abort() (SIGABRT) on POSIX systems, an access
// violation (0xC0000005) on Windows.
[[noreturn]] void crash();
// Ends the process by signal `number` (POSIX systems); exits with 70 on Windows.
void end_by_signal(int number);
// Writes what the process inherited (fake_child.cpp names the lines).
void report();
// Leaves a process behind that floods the inherited standard output.
void flood_from_grandchild(const char *pid_file);
bool exists(const char *file);
// Closes the pipe on descriptor fd (1 or 2); the null device takes the number.
void close_pipe(int fd);
// False in the child, which is to end; true in the process it leaves
// behind, once the child has been reaped (POSIX systems; false on Windows).
bool stay_behind();
bool remove_file(const char *file);
// Runs program with args (nullptr-ended, args[0] the program) with this
// process's standard channels, waits for it and returns its exit code.
int run(const char *program, char **args);

} // namespace fake_child
