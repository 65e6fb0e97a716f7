// Entry point of the HTTP cache. Until the process root exists it only names itself.
#include <cstdio>

int main()
{
    std::printf("httpcache %s\n", HTTPCACHE_VERSION);
    return 0;
}
