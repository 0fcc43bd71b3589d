// Stands in for a program that runs but never answers: it waits until it is
// ended. Tests copy it under the broker's name.
#include <unistd.h>

int main()
{
    for (;;)
        pause();
}
