/*
 * Hands the process to KORU_Main and exits with its result.
 */
#include "service/koru_lifecycle.h"

int main(int argc, char** argv) { return KORU_Main(argc, argv); }
