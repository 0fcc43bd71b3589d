/*
 * Each UTF-16 unit is tested alone against 0x21 to 0x7e; empty text passes.
 */
#include "AuthCookieJar.h"

bool AuthCookieJar::isCookieValue(const QString &value)
{
    for (const QChar c : value) {
        const ushort u = c.unicode();
        if (u < 0x21 || u > 0x7e || u == '"' || u == ',' || u == ';' || u == '\\')
            return false;
    }
    return true;
}
