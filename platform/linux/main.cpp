// The entry of the grabvar executable on Linux: the program's own.
#include "platform/dos.h"

int main(int argc, char **argv) { return dos::main(argc, argv); }
