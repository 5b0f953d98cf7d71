// capnode: the encoder-node program.
#include "capnode_main.h"

int main(int argc, char** argv) {
    return capnode::CapnodeMain(argc, argv);
}
