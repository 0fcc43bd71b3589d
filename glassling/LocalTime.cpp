// The C library's local-time functions, routed through the engine: inside
// its sandbox a render process cannot read the time zone itself, so the
// engine answers for it (and calls the C library's own functions elsewhere).
// Qt's own sub-process program does the same. No <ctime> here: these
// definitions replace the library's declarations.
struct tm;

namespace sandbox {
struct tm *localtime_override(const long *timep);
struct tm *localtime_r_override(const long *timep, struct tm *result);
} // namespace sandbox

extern "C" {

__attribute__((visibility("default"))) struct tm *localtime(const long *timep)
{
    return sandbox::localtime_override(timep);
}

__attribute__((visibility("default"))) struct tm *localtime_r(const long *timep, struct tm *result)
{
    return sandbox::localtime_r_override(timep, result);
}

} // extern "C"
