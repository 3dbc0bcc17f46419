// KAPLOP: packs the unsent netmail of each domain's netmail area into the outbound.
#include "kaplop.h"

int main(int argc, char** argv) { return kaplop_main(argc, argv); }
