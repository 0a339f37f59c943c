#pragma once
// The three standard descriptors of a program that may have been started
// with some of them closed ("2>&-"): the next descriptor the program opens
// would take the number, and whatever writes to standard output would then
// write into it (a socket, the display connection, a file being written).

namespace standard_streams {

// The first call of main: every standard descriptor that is closed is opened
// on the null device, before anything else opens a descriptor.
void guard();

} // namespace standard_streams
