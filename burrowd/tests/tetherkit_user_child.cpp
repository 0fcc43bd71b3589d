// Test child: loads tetherkit by name and makes the calling user's context once.

#include "Tetherkit.h"

#include <cstdio>

int main()
{
    burrowd::Tetherkit tk;
    if (!tk.Load())
        return 2;
    static TetherkitCallbacks table{};
    table.version = TETHERKIT_CALLBACKS_VERSION;
    if (tk.InitializeDll(0, &table) != 0)
        return 3;
    std::printf("%s\n", tk.InitializeUserContext(0) != 0 ? "context" : "none");
    return 0;
}
