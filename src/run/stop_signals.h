// Ending the run on an operator's Ctrl-C or a script's timeout.
#pragma once

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
// thread it starts afterwards, and starts a thread that answers them by
// ending every child and exiting with 128 + the signal number. Call before
// the first task starts.
void WatchStopSignals();
