// tesmora: the task on the embedded kernel.
#include "host/frontend.h"

int main(int argc, char** argv) { return frontend_main(argc, argv); }
