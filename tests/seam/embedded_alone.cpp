// Links with the embedded kernel's own libraries alone: its object table
// load must need nothing of the task's exchange, start-up or state.
#include "embedded/embedded.h"

int main(int argc, char** argv) {
    EmbeddedKernel kernel;
    return argc > 1 && kernel.load_object_table(argv[1]) != 0 ? 1 : 0;
}
