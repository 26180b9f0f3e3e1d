// Process entry of tessaline-watch.
#include "program/dispatch.h"

int main(int argc, char** argv) { return tess::dispatch_command(argc, argv); }
