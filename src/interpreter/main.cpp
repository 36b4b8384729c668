/*
 * Hands the process arguments to strelkit_main and returns its result.
 */
#include "interpreter/interpreter.h"

int main(int argc, char **argv) { return strelkit_main(argc, argv); }
