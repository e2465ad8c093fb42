// TEMPORARY until the write patrol lands.
__attribute__((weak)) int StopWritePatrolThread() { return 0; }
