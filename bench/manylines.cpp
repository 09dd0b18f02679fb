// Writes N numbered lines to standard output, each with a write(2) of its own: the many
// events and labels that timeline's picture has to lay out.
//
//   manylines 20000
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    char line[64];
    for (long i = 0; i < n; ++i) {
        const int length = std::snprintf(line, sizeof line, "line %ld of %ld\n", i + 1, n);
        if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length)
            return 1;
    }
    return 0;
}
