// The process as the run finds it: signals and the standard descriptors.
#pragma once

#include <sys/stat.h>

// Ignores SIGPIPE and SIGXFSZ, and fills descriptors 0-2 that were closed at
// start, or ends the run with status 1. A reader of standard output that has
// gone away must not kill the run at the final flush, after the source has
// been emptied: a status of 141 would invite a retry that empties the
// archive. A file size limit must show as a failed write with its message,
// not as a silent death. And with 0, 1 or 2 closed, SRC or DST would get that
// number and a message would be written into it.
void prepare_process();

// Whether st is what a closed standard descriptor was filled with: a path
// such as /dev/stdout that leads there names a descriptor the caller closed,
// and data sent there would be lost.
bool is_closed_standard(const struct stat &st);
