// The executable's entry: everything happens in `run`.
#include "lib.h"

int main() { return morva::run(); }
