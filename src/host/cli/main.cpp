// zarnovm: the Zarno application host.
#include "host/cli/cli.h"

int main(int argc, char **argv) {
    return zarnovm_main(argc, argv);
}
