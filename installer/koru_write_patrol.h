// The write patrol: a bounded pass over the passive partition on a POSIX
// thread of its own, "KORUWritePatrol".
#pragma once

// Starts the write patrol thread. 0 when it was created, 1 when it could not
// be. The framework thread calls it once per process, at the first clock
// notification, and ignores the result.
int StartWritePatrolThread();
