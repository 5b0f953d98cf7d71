// avnode: the output node program.
#include "avnode_main.h"

int main(int argc, char** argv) {
    return AvnodeMain(argc, argv);
}
