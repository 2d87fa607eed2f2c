// zarnovm: the Zarno application host.
#include "cli/cli.h"

int main(int argc, char **argv) {
    return zarnovm_main(argc, argv);
}
