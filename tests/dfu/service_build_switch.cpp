// The command-line unit once more, compiled as a service build would compile
// it. It replaces the whole unit of the frame library in this test, so the
// product's own build switch stays a build-time constant.
#undef LUMETRA_SERVICE_BUILD
#define LUMETRA_SERVICE_BUILD 1
#include "frame/command_line.cpp"
