// dhpeer: a process of the server family that produces the Diffie-Hellman sets of one folder,
// for the tests of two processes making the same missing file.
//
//   dhpeer <folder>   prints "bits <512> <1024> <2048>" (0 for a size that failed), exit 0
#include "util/tls/SSLDHParams.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: dhpeer <folder>\n");
        return 2;
    }
    SSLDHParams params{ArString(argv[1])};
    params.start(true);
    std::printf("bits %d %d %d\n", SSLDHParams::bitsOf(params.get(512)), SSLDHParams::bitsOf(params.get(1024)),
                SSLDHParams::bitsOf(params.get(2048)));
    return 0;
}
