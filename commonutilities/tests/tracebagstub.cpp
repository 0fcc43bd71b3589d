// Stands in for the diagnostics reporter: records its arguments and working
// folder in $VANTOR_TEST_HOME/tracebag-args.txt, one per line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *home = getenv("VANTOR_TEST_HOME");
    if (!home)
        return 1;
    const std::string path = std::string(home) + "/tracebag-args.txt";
    const std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return 1;
    char cwd[4096] = {};
    fprintf(f, "%s\n", getcwd(cwd, sizeof cwd) ? cwd : "");
    for (int i = 1; i < argc; ++i)
        fprintf(f, "%s\n", argv[i]);
    fclose(f);
    return rename(tmp.c_str(), path.c_str()) == 0 ? 0 : 1;
}
